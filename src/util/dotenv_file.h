#pragma once
// The one editor of a compose install's .env: sets single KEY=value lines and leaves every other
// byte of the text alone. One process-wide lock serialises the edits, the file is replaced
// atomically (owner and mode kept), values are written so that compose reads them back unchanged,
// and the panel database password and the master key can never be changed this way.
#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brenmoor::util {

inline constexpr std::array<std::string_view, 2> ENV_PROTECTED_KEYS = {"KELTO_PG_PASSWORD",
                                                                       "KELTO_FERNET_KEY"};

//! A refused .env edit: the message and a translation key of the reason ("" when none).
class DotenvError : public std::runtime_error {
 public:
  DotenvError(const std::string& message, std::string reason_key = {})
      : std::runtime_error(message), reason_key_(std::move(reason_key)) {}
  const std::string& reason_key() const { return reason_key_; }

 private:
  std::string reason_key_;
};

//! The value as it is written after "KEY=": bare when it holds only plain characters, else in
//! single quotes (compose takes those literally). Throws DotenvError for a control character (a
//! line break would add lines) or a quote next to characters that need quoting.
std::string dotenv_value_field(std::string_view value);

//! `text` (LF line breaks) with the first assignment line of `key` replaced by KEY=field, its
//! indentation kept; without one, the line is appended (a missing final line break added first).
std::string set_dotenv_text(std::string_view text, std::string_view key, std::string_view field);

//! Sets KEY=value in the .env file at `env_path`. Throws DotenvError "empty env key", "Refusing to
//! change protected key KEY during update." (reason `update_env_protected`), "missing .env: PATH" and
//! the refusals of dotenv_value_field, all before the file is touched; read and write failures as
//! std::runtime_error. A leading byte-order mark is dropped and CR LF becomes LF.
void set_dotenv_value(const std::filesystem::path& env_path, std::string_view key, std::string_view value);

//! Puts back the whole text of a .env as it was read before an edit, atomically, owner and mode
//! kept (an edit that must not outlive a rolled-back change). Throws std::runtime_error.
void restore_dotenv_text(const std::filesystem::path& env_path, std::string_view text);

}  // namespace brenmoor::util
