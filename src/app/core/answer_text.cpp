/*
 * Translates through the request current on this thread; without one, the key itself serves as the
 * English text.
 */
#include "app/core/answer_text.h"

#include "app/core/web.h"

namespace brenmoor::app::core {

std::string ui_text(std::string_view key) {
  if (const Request* req = current_request()) return req->t(key);
  return std::string(key);
}

std::string ui_text(std::string_view key, const nlohmann::json& values) {
  if (const Request* req = current_request()) return req->t(key, values);
  std::string out(key);  // no request: English, filled here
  for (const auto& [name, value] : values.items()) {
    const std::string field = "{" + name + "}";
    // dump() would put quotes around a string; 5 becomes "5".
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    // Searching on after the inserted text keeps a value that contains its own {name} from looping
    // forever.
    for (auto at = out.find(field); at != std::string::npos; at = out.find(field, at + text.size()))
      out.replace(at, field.size(), text);
  }
  return out;
}

}  // namespace brenmoor::app::core
