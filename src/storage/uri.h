#pragma once
// Percent-encoding for the URLs the SMB and S3 drivers build.
#include <string>
#include <string_view>

#include "util/text.h"

namespace brenmoor::storage {

using util::percent_encode;

}  // namespace brenmoor::storage
