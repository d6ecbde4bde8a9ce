/*
 * Hands the engine layer's texts and their language source to the base layer and keeps no state
 * here.
 */
#include "db_engines/engine_text.h"

#include "base/served_text.h"

namespace brenmoor::db_engines {

void set_engine_text_language(std::function<std::string()> source) {
  base::set_served_language_source(std::move(source));
}

std::string etext(std::string_view key, const base::TextValues& values) { return base::served_text(key, values); }

}  // namespace brenmoor::db_engines
