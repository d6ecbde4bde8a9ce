/*
 * Pins how submitted permission fields become the JSON text that is stored. One table covers the
 * rule for a single flag; the other sends whole field sets through build_permissions_from_fields
 * and then serialize_permissions, comparing the text byte for byte, so key order, spacing and
 * escaping all count.
 */
#include <gtest/gtest.h>

#include "app/auth/permission_edit.h"

namespace auth = brenmoor::app::auth;
using nlohmann::json;

namespace {
// Has no braces, so a row can append its list after the flags. Every flag is written even when the
// form sends none of them.
const std::string kNoFlags =
    "\"can_dashboard\": false, \"can_backup_restore\": false, \"can_history\": false, \"can_reports\": "
    "false, "
    "\"can_charts\": false, \"can_connections\": false, \"can_plans\": false, \"can_settings\": false, "
    "\"can_logs\": false";
}

TEST(AuthPermissionEdit, FlagRule) {
  // Text must match exactly, with no trimming or case folding: "yes" grants, "Yes" and " on" do
  // not. Of the numbers here, 1 grants and 2 does not.
  struct Case {
    json v;
    bool expected;
  } cases[] = {{true, true},  {1, true},        {"on", true},   {"true", true}, {"1", true},
               {"yes", true}, {"True", false},  {"Yes", false}, {" on", false}, {false, false},
               {0, false},    {nullptr, false}, {"off", false}, {2, false}};
  for (const auto& c : cases) EXPECT_EQ(auth::permission_flag_value(c.v), c.expected) << c.v.dump();
}

TEST(AuthPermissionEdit, StoredJsonTable) {
  // An absent or null list leaves its key out, while blank server text stores an empty list.
  // Server text drops parts that are no id as long as one remains: "3, x, 4" gives [3, 4], but "x,
  // -1" leaves nothing and is refused. A real array turns "2" into 2 and keeps "x", whereas a list
  // sent as JSON text keeps its strings.
  struct Case {
    const char* name;
    json fields;
    std::string stored;  // empty: refused
  } cases[] = {
      {"only can_history",
       {{"user_id", "3"}, {"can_history", "on"}},
       "{\"can_dashboard\": false, \"can_backup_restore\": false, \"can_history\": true, \"can_reports\": "
       "false, "
       "\"can_charts\": false, \"can_connections\": false, \"can_plans\": false, \"can_settings\": false, "
       "\"can_logs\": false}"},
      {"database text split",
       {{"allowed_databases", " a ,b,, c "}},
       "{" + kNoFlags + ", \"allowed_databases\": [\"a\", \"b\", \"c\"]}"},
      {"database digits text",
       {{"allowed_databases", "123"}},
       "{" + kNoFlags + ", \"allowed_databases\": [\"123\"]}"},
      {"database JSON list text",
       {{"allowed_databases", "[\"x\", \"3:y\"]"}},
       "{" + kNoFlags + ", \"allowed_databases\": [\"x\", \"3:y\"]}"},
      {"database non-ASCII escaped",
       {{"allowed_databases", json::array({"zażółć"})}},
       "{" + kNoFlags + ", \"allowed_databases\": [\"za\\u017c\\u00f3\\u0142\\u0107\"]}"},
      {"server text", {{"allowed_servers", "3, x, 4"}}, "{" + kNoFlags + ", \"allowed_servers\": [3, 4]}"},
      {"server list",
       {{"allowed_servers", json::array({1, "2", "x"})}},
       "{" + kNoFlags + ", \"allowed_servers\": [1, 2, \"x\"]}"},
      {"server JSON list text kept",
       {{"allowed_servers", "[\"1\", \"2\"]"}},
       "{" + kNoFlags + ", \"allowed_servers\": [\"1\", \"2\"]}"},
      {"server blank text clears",
       {{"allowed_servers", "  "}},
       "{" + kNoFlags + ", \"allowed_servers\": []}"},
      {"server null omitted", {{"allowed_servers", nullptr}}, "{" + kNoFlags + "}"},
      {"server text without id", {{"allowed_servers", "x, -1"}}, ""},
      {"server ids on lines", {{"allowed_servers", "1\n2"}}, ""},
      {"server number", {{"allowed_servers", 3}}, ""},
      {"database number", {{"allowed_databases", 3}}, ""},
  };
  for (const auto& c : cases) {
    auto r = auth::build_permissions_from_fields(c.fields);
    // Empty can stand for a refusal because an accepted row always stores at least the flags.
    if (c.stored.empty()) {
      EXPECT_FALSE(r.error.empty()) << c.name;
    } else {
      EXPECT_TRUE(r.error.empty()) << c.name << ": " << r.error;
      EXPECT_EQ(auth::serialize_permissions(r.permissions), c.stored) << c.name;
    }
  }
}
