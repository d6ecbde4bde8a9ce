#pragma once
// The template sources of one templates folder, read on first use and kept for the process.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/core/template_expand.h"

namespace brenmoor::app::core {

class TemplateCache {
 public:
  using Partials = std::map<std::string, std::string>;
  explicit TemplateCache(std::filesystem::path dir);
  //! The source of templates/<name>; throws std::runtime_error when it is missing or the name is bad.
  std::shared_ptr<const std::string> page(std::string_view name);
  //! templates/partials/*.html by stem.
  std::shared_ptr<const Partials> partials();
  //! templates/<name> with its partials written in and, for `lang` "en" or "pl", its {{#trans}}
  //! sections as `trans` gives them; made once per page and language (the texts never change).
  //! Null when it must render as written. Throws as page() does.
  std::shared_ptr<const ExpandedSource> expanded(std::string_view name, std::string_view lang,
                                                 const SectionText& trans);
  //! Forgets the written-in pages (the translator changed).
  void forget_expanded();

 private:
  std::filesystem::path dir_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> pages_;
  std::shared_ptr<const Partials> partials_;
  std::map<std::string, std::shared_ptr<const ExpandedSource>, std::less<>> expanded_;
};

}  // namespace brenmoor::app::core
