#pragma once
#include "base/server_credentials.h"

namespace brenmoor::metadata {

//! One database server's connection record, as the catalogue returns it.
using ServerCredentials = base::ServerCredentials;

}  // namespace brenmoor::metadata
