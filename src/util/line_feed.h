#pragma once
// Whole lines out of a script read in blocks of any size.

#include <string>
#include <string_view>

namespace brenmoor::util {

//! Cuts the blocks fed to it into lines, each with its '\n'; a line that spans blocks is carried
//! over and handed on whole.
class LineFeed {
 public:
  //! The next block, in order; `on_line` gets every line it completes.
  template <class OnLine>
  void feed(std::string_view block, OnLine&& on_line) {
    while (!block.empty()) {
      const auto nl = block.find('\n');
      if (nl == std::string_view::npos) {
        carry_.append(block);
        return;
      }
      if (carry_.empty()) {
        on_line(block.substr(0, nl + 1));
      } else {
        carry_.append(block.substr(0, nl + 1));
        const std::string whole = std::move(carry_);
        carry_.clear();
        on_line(std::string_view(whole));
      }
      block.remove_prefix(nl + 1);
    }
  }

  //! The end: a last line without '\n' goes to `on_line`.
  template <class OnLine>
  void finish(OnLine&& on_line) {
    if (carry_.empty()) return;
    const std::string last = std::move(carry_);
    carry_.clear();
    on_line(std::string_view(last));
  }

 private:
  std::string carry_;
};

}  // namespace brenmoor::util
