#pragma once
// The plans page's short add form: a plan from plain form fields, beside the wizard's JSON routes.
#include <string>

#include "app/core/web.h"

namespace brenmoor::app::plans {

enum class PlanAdd { added, bad_id, denied, unknown_reference, too_long, failed };

//! Adds one plan from the form fields of `req` (bound parameters, one transaction); nothing is
//! written unless the outcome is `added`. Never throws.
PlanAdd add_plan_from_form(core::Request& req);

//! The plans page's notice key for an outcome ("added", "add_bad_id", ...).
std::string plan_add_notice(PlanAdd outcome);

}  // namespace brenmoor::app::plans
