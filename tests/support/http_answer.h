#pragma once
// An Answer read from a cpp-httplib result, and the session an answer's cookie leaves behind.
#include <httplib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "app/core/web.h"
#include "support/answer.h"

namespace brenmoor::testing {

//! Status, the headers tests look at and the body of `r`; status 0 when no answer came.
inline Answer answer_of(const httplib::Result& r) {
  Answer a;
  if (!r) return a;
  a.status = r->status;
  a.location = r->get_header_value("Location");
  a.content_type = r->get_header_value("Content-Type");
  a.cache_control = r->get_header_value("Cache-Control");
  a.disposition = r->get_header_value("Content-Disposition");
  a.body = r->body;
  return a;
}

//! The session after `r`: the one its Set-Cookie carries (signed with `key`), else `sent`.
inline nlohmann::json session_after(const httplib::Result& r, const nlohmann::json& sent, const std::string& key) {
  nlohmann::json session = sent;
  if (!r) return session;
  for (auto [it, end] = r->headers.equal_range("Set-Cookie"); it != end; ++it) {
    const auto& v = it->second;
    if (v.rfind("session=", 0) != 0) continue;
    session = app::core::decode_session(v.substr(8, v.find(';') - 8), key);
  }
  return session;
}

}  // namespace brenmoor::testing
