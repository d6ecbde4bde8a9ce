#pragma once
// The settings area's save endpoints: application settings, user role, backup file-name preview,
// TLS certificates and report branding.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "app/core/web.h"

namespace brenmoor::app::settings {

//! POST /settings_update: every value is checked before any is written; a refused save writes
//! nothing and names the field in the notice. Always a redirect.
core::Response settings_update(core::Request& req);
//! POST /api/change_role (JSON or form: user_id, role).
core::Response api_change_role(core::Request& req);
//! GET /api/backup_name_preview?pattern=&database=&server_id=
core::Response api_backup_name_preview(core::Request& req);
//! POST /upload_certificates (multipart: cert_mode, pfx_file, pfx_password, cert_file, key_file).
core::Response upload_certificates(core::Request& req);
//! POST /upload_report_branding (multipart: header, colour, language, logo, layout switches).
core::Response upload_report_branding(core::Request& req);

//! Where the uploaded certificate pair and the report logos are kept (below the program folder).
std::filesystem::path certificate_folder();
std::filesystem::path report_logo_folder();

//! Largest logo accepted, in bytes.
inline constexpr std::uintmax_t kMaxLogoBytes = 2 * 1024 * 1024;
//! Largest certificate, key or PKCS#12 file accepted, in bytes.
inline constexpr std::uintmax_t kMaxCertificateBytes = 256 * 1024;
//! Largest whole request of the certificate and branding uploads (their files and fields together).
inline constexpr std::uintmax_t kSettingsUploadLimit = 6 * 1024 * 1024;

//! ".png" or ".jpg" when the bytes are a PNG or JPEG image that decodes whole (at most 8000
//! pixels a side), else nullopt. The file name plays no part.
std::optional<std::string> logo_extension_by_content(const std::string& data);

void register_save_routes(core::RouteTable& routes);

}  // namespace brenmoor::app::settings
