#pragma once
// The charts page (from the chart cache), the on-demand chart data and the cache refresh route.
#include <string>

#include "app/core/web.h"

namespace brenmoor::app::dashboard {

//! The drop threshold handed to the page: `chart_anomaly_drop_percent` trimmed, 50 when empty or
//! not a whole number (not clamped).
long long _chart_anomaly_drop_percent();
//! `chart_anomaly_highlight` lower-cased (not trimmed) is true/1/yes/on; true when unset or empty.
bool _chart_anomaly_highlight();

core::Response charts(core::Request& req);
core::Response charts_data(core::Request& req);
core::Response api_charts_refresh_cache(core::Request& req);

}  // namespace brenmoor::app::dashboard
