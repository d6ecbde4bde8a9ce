#pragma once
// The plans page's add route: a plan from plain form fields, beside the wizard's JSON routes. It
// refuses what the wizard refuses, and a schedule it takes is one the scheduler runs the plan on.
#include <optional>
#include <string>

#include "app/core/web.h"

namespace brenmoor::app::plans {

enum class PlanAdd { added, refused, bad_id, denied, unknown_reference, too_long, failed };

struct PlanAddResult {
  PlanAdd outcome = PlanAdd::failed;
  std::string words;       // why it was refused, in the page's language; empty when added
  bool scheduled = false;  // added with a schedule the scheduler starts it on
};

//! A form schedule read as the scheduler reads it: the plan's schedule type and its stored text
//! (none for "manual"), or the refusal's text key when the scheduler could never run it.
struct FormSchedule {
  std::string type = "manual";
  std::optional<std::string> cron;
  bool readable = true;
};
//! Empty: manual. "INTERVAL:<1..1440>" in any letter case: every so many minutes. Five fields
//! "minute hour day-of-month * weekday" with a fixed minute and hour, at most one of day and weekday
//! (0 is Monday): daily, weekly or monthly, stored in the scheduler's own spelling. Anything else
//! is not readable.
FormSchedule read_form_schedule(const std::string& text);

//! Adds one plan from the form fields of `req` (bound parameters, one transaction); nothing is
//! written unless the outcome is `added`. Never throws.
PlanAddResult add_plan_from_form(core::Request& req);

//! The HTTP status a refused add is answered with (400, 403 or 500).
int plan_add_status(PlanAdd outcome);

}  // namespace brenmoor::app::plans
