#pragma once
// What a route suite's web application shares with the panel: the source tree's pages and assets,
// and the panel's text table for every page and answer.
#include <string>
#include <string_view>

#include "app/core/web.h"
#include "base/translations.h"
#include "support/test_env.h"

namespace brenmoor::testing {

//! Web settings signing sessions with `session_key`, over the source tree's templates/, static/
//! and node_modules/.
inline app::core::WebConfig source_web_config(const std::string& session_key) {
  app::core::WebConfig cfg;
  cfg.session_key = session_key;
  cfg.templates_dir = source_dir() / "templates";
  cfg.static_dir = source_dir() / "static";
  cfg.vendor_dir = source_dir() / "node_modules";
  return cfg;
}

//! `app` translates through the panel's texts; a value that is not a string is given as its JSON.
inline void use_panel_texts(app::core::WebApp& app) {
  app.set_translator([](std::string_view lang, std::string_view key, const app::core::Json& values) {
    base::TextValues v;
    if (values.is_object())
      for (auto it = values.begin(); it != values.end(); ++it)
        v[it.key()] = it->is_string() ? it->get<std::string>() : it->dump();
    return base::get_text(lang, key, v);
  });
}

}  // namespace brenmoor::testing
