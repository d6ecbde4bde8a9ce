#pragma once
// The settings page's integration tests: mail, Gotify, alert webhook, database server, repository
// and the PostgreSQL client tools; and the deletion of a database server. They store nothing.
// A stored secret is used only for the host (and login) it was stored for.
#include "app/core/web.h"

namespace brenmoor::app::settings {

core::Response test_email(core::Request& req);
core::Response api_test_gotify(core::Request& req);
core::Response api_test_webhook(core::Request& req);
core::Response test_server(core::Request& req);
core::Response delete_server_route(core::Request& req);
core::Response test_repo(core::Request& req);
core::Response api_pg_clients(core::Request& req);
core::Response api_pg_tool_probe(core::Request& req);

//! Seconds per step of the outgoing tests.
inline constexpr long kSmtpTestTimeout = 10;
inline constexpr long kGotifyTestTimeout = 10;
inline constexpr long kWebhookTestTimeout = 8;

void register_test_routes(core::RouteTable& routes);

}  // namespace brenmoor::app::settings
