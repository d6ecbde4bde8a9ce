#pragma once
// Alert webhooks: one JSON POST to the configured endpoint, with a quiet hour after a delivered
// alert unless the level rises. The repeat check and the state update run under one lock.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brenmoor::app::reporting {

//! Severity of a level: low/info 1, medium/warning 2, high/critical 3; other levels 1 for a new
//! alert (`stored` false) and 0 for a stored one.
int _alert_severity(const std::string& level, bool stored);

//! UTC time (seconds since the epoch) as "YYYY-MM-DDTHH:MM:SS[.ffffff]" without a zone.
std::string _iso_utc(double epoch_seconds);
//! Reads a date-time without a zone; nothing for other text (a zone suffix included).
std::optional<double> _parse_iso_naive_utc(const std::string& text);

//! Builds the request body from (format setting text, lower-cased level, timestamp ISO + "Z").
using WebhookBodyBuilder =
    std::function<nlohmann::ordered_json(const std::string& format, const std::string& level, const std::string& timestamp)>;

//! The whole send for one alert whose body `build` makes: switch, address, repeat rule, POST,
//! state update. True when delivered (status below 300). Never throws; never logs the address.
bool _send_webhook_alert_body(const std::string& level, const WebhookBodyBuilder& build);

}  // namespace brenmoor::app::reporting
