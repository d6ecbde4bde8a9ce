// The two uploads of the settings page: the TLS certificate pair and the report branding.
#include <cairo.h>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <jpeglib.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "app/settings/save_access.h"
#include "app/core/answer_text.h"
#include "app/settings/save_settings.h"
#include "metadata/runtime_settings.h"
#include "metadata/settings_store.h"
#include "reports/report_layout.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/text.h"

namespace brenmoor::app::settings {

namespace fs = std::filesystem;

namespace {

// A refusal of the upload with its 400 text; anything else thrown is a 500.
struct UploadRefused {
  // Shown to the user through core::ui_text. The struct does not derive from std::exception, so it
  // needs its own catch clause: upload_certificates has one, upload_report_branding does not and
  // therefore must not call read_upload.
  std::string message;
};

// Takes the oldest entry of OpenSSL's per-thread error queue and empties the rest, so that a later
// failure on this thread does not report a stale reason. The fallback is used when the queue holds
// nothing.
std::string openssl_error_text(const char* fallback) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The BIO reads straight from the string's buffer without copying it, so the string must outlive
// the BIO. The cast to int holds because the callers pass at most kMaxCertificateBytes (262144).
BioPtr memory_bio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

// The pointer belongs to the BIO, so the bytes are copied out before the caller's BioPtr frees it.
std::string bio_text(BIO* bio) {
  char* p = nullptr;
  const long n = BIO_get_mem_data(bio, &p);
  return std::string(p, static_cast<std::size_t>(n));
}

// A browser sends a file field left blank as a part with an empty file name, so that counts as no
// file at all.
const core::UploadedFile* given_file(core::Request& req, const char* field) {
  const auto* f = req.file(field);
  return f && !f->filename.empty() ? f : nullptr;
}

// The size is compared before the file is read, so an oversized upload is not loaded into memory.
// The cap itself is still accepted.
std::string read_upload(const core::UploadedFile& f, std::uintmax_t cap, const std::string& too_big) {
  if (f.size > cap) throw UploadRefused{too_big};
  return util::read_file(f.path);
}

struct CertificatePair {
  std::string cert_pem, key_pem;
};

// A mismatch leaves entries in OpenSSL's error queue; they are cleared because the refusal carries
// its own text.
void require_matching(X509* cert, EVP_PKEY* key) {
  if (X509_check_private_key(cert, key) != 1) {
    ERR_clear_error();
    throw UploadRefused{"The private key does not match the certificate"};
  }
}

// Unpacks the PKCS#12 container and re-encodes its key and certificate as PEM, so that both upload
// modes hand write_pair the same kind of data.
CertificatePair pair_from_pkcs12(const std::string& data, const std::optional<std::string>& password) {
  auto in = memory_bio(data);
  PKCS12* p12 = d2i_PKCS12_bio(in.get(), nullptr);
  if (!p12) throw std::runtime_error(openssl_error_text("not a PKCS#12 file"));
  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const int ok = PKCS12_parse(p12, password ? password->c_str() : nullptr, &raw_key, &raw_cert, &chain);
  PKCS12_free(p12);
  // Both raw pointers get an owner before the result is tested, so each throw below frees them.
  // The extra certificates of the chain are dropped: only the key's own certificate is stored.
  PkeyPtr key(raw_key);
  X509Ptr cert(raw_cert);
  sk_X509_pop_free(chain, X509_free);
  if (!ok) throw std::runtime_error(openssl_error_text("PKCS#12 read failed (wrong password?)"));
  // A PKCS#12 file may parse well and yet hold no key or no certificate; the pointer is then null,
  // and require_matching must not be reached with it.
  if (!key || !cert) throw UploadRefused{"The certificate could not be read from the PFX/P12 file"};
  require_matching(cert.get(), key.get());
  BioPtr cert_out(BIO_new(BIO_s_mem())), key_out(BIO_new(BIO_s_mem()));
  // The null cipher and password arguments write the key as PEM without encryption, so it can be
  // loaded with no passphrase. write_pair stores it with mode 0600.
  if (PEM_write_bio_X509(cert_out.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey_traditional(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw std::runtime_error(openssl_error_text("PEM encoding failed"));
  return {bio_text(cert_out.get()), bio_text(key_out.get())};
}

// A PEM pair is kept as uploaded, once OpenSSL has read both and they belong together.
void check_pem_pair(const std::string& cert_pem, const std::string& key_pem) {
  auto cin = memory_bio(cert_pem);
  // This reads the first certificate block, which is the one the key has to match. Further blocks,
  // such as intermediates, are not parsed here but stay in the stored text.
  X509Ptr cert(PEM_read_bio_X509(cin.get(), nullptr, nullptr, nullptr));
  if (!cert) {
    ERR_clear_error();
    throw UploadRefused{"The certificate (PEM) could not be read"};
  }
  auto kin = memory_bio(key_pem);
  // No passphrase callback: an encrypted key cannot serve the proxy unattended.
  PkeyPtr key(PEM_read_bio_PrivateKey(kin.get(), nullptr, [](char*, int, int, void*) { return 0; }, nullptr));
  // For an encrypted key the callback returns a length of 0, the read fails, and the key ends up
  // here as null, just like one that is malformed.
  if (!key) {
    ERR_clear_error();
    throw UploadRefused{"The private key (PEM, without a password) could not be read"};
  }
  require_matching(cert.get(), key.get());
}

// Both files land under a temporary name first, so a failed write never leaves a mixed pair.
void write_pair(const fs::path& cert_path, const fs::path& key_path, const CertificatePair& pair) {
  const fs::path cert_new = cert_path.string() + ".new", key_new = key_path.string() + ".new";
  try {
    util::atomic_write(cert_new, pair.cert_pem, 0600);
    util::atomic_write(key_new, pair.key_pem, 0600);
    // Neither commit starts before both temporary files are written, so running out of disk space
    // while writing the key leaves the previous pair in use.
    util::commit_file(cert_new, cert_path, 0600);
    util::commit_file(key_new, key_path, 0600);
  } catch (...) {
    std::error_code ec;
    // The error_code overloads do not throw when a file is already gone, so the exception being
    // handled is the one that reaches the caller.
    fs::remove(cert_new, ec);
    fs::remove(key_new, ec);
    throw;
  }
}

void store(const std::string& key, const std::string& value) {
  try {
    metadata::set_setting("app", key, value);
  } catch (const std::exception&) {
    // logged by the store
  }
}

// Called after the store calls so that the running program picks up the new values. A failure is
// logged and does not change the answer, since the rows are already written.
void reload() {
  try {
    metadata::load_runtime_settings();
  } catch (const std::exception& e) {
    spdlog::error("load_runtime_settings: {}", e.what());
  }
}

// --- images ---------------------------------------------------------------------------------

constexpr long kMaxLogoSide = 8000;

// Read position over the caller's bytes. It only views them, so the string has to live until cairo
// has finished.
struct PngReader {
  std::string_view data;
  std::size_t pos = 0;
};

// Cairo calls this repeatedly for the next piece of the stream. When take_bytes returns false, the
// read error makes cairo give up, and decodes_as_png then sees a failed surface.
cairo_status_t png_read(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  return util::take_bytes(r->data, r->pos, out, length) ? CAIRO_STATUS_SUCCESS : CAIRO_STATUS_READ_ERROR;
}

// Reads four bytes, most significant first: 00 00 1F 40 gives 8000. Each goes through unsigned
// char because a plain char may be signed, and 0x80 would otherwise spread its sign over the upper
// bits. The caller must make sure that at + 3 is inside the string.
unsigned long be32(const std::string& d, std::size_t at) {
  return (static_cast<unsigned long>(static_cast<unsigned char>(d[at])) << 24) |
         (static_cast<unsigned long>(static_cast<unsigned char>(d[at + 1])) << 16) |
         (static_cast<unsigned long>(static_cast<unsigned char>(d[at + 2])) << 8) |
         static_cast<unsigned long>(static_cast<unsigned char>(d[at + 3]));
}

bool decodes_as_png(const std::string& d) {
  // The header's size is checked before decoding, so a small file cannot claim a huge canvas.
  if (d.size() < 33 || d.compare(12, 4, "IHDR") != 0) return false;
  // A PNG starts with 8 signature bytes, then the IHDR chunk: 4 bytes of length, 4 of type, 13 of
  // data and 4 of checksum, 33 in total. Width therefore starts at byte 16 and height at byte 20.
  const unsigned long w = be32(d, 16), h = be32(d, 20);
  if (w == 0 || h == 0 || w > kMaxLogoSide || h > kMaxLogoSide) return false;
  PngReader reader{d};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(png_read, &reader);
  // Cairo returns a surface object even on failure, never null, so the status tells the outcome
  // and the surface is destroyed either way.
  const bool ok = cairo_surface_status(s) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// mgr must stay the first member: libjpeg knows only the address of mgr, and jpeg_fail casts that
// address back to the whole struct to find the jump buffer.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Replaces libjpeg's default error handler, which ends the process. That handler may not return,
// hence the jump back into decodes_as_jpeg.
void jpeg_fail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
// Keeps libjpeg's warnings and trace messages off stderr.
void jpeg_quiet(j_common_ptr, int) {}

// Full decode of every scanline; only plain C objects live between setjmp and longjmp.
bool decodes_as_jpeg(const std::string& d) {
  jpeg_decompress_struct info;
  JpegError err;
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  JSAMPARRAY row = nullptr;
  // Armed before the first libjpeg call that can fail. A fatal error in any call below lands here
  // with a non-zero value, and the destroy call releases what the decoder had allocated.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(d.data()), static_cast<unsigned long>(d.size()));
  // The header gives the dimensions before any pixel is decoded, so an oversized image is turned
  // away before the costly part.
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || info.image_width > kMaxLogoSide ||
      info.image_height > kMaxLogoSide) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_start_decompress(&info);
  // The output dimensions are valid only after jpeg_start_decompress. One row is enough because
  // the pixels are thrown away; 8000 pixels of three components need 24000 bytes. The row comes
  // from the decoder's image pool, so nothing here frees it.
  row = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                  info.output_width * info.output_components, 1);
  while (info.output_scanline < info.output_height) jpeg_read_scanlines(&info, row, 1);
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

}  // namespace

//! ".png" or ".jpg" when the bytes are an image of that kind that decodes whole, else nullopt.
std::optional<std::string> logo_extension_by_content(const std::string& data) {
  static const std::string png_sig("\x89PNG\r\n\x1a\n", 8);
  // Data shorter than the signature simply compares unequal. Once the signature matches, the PNG
  // decoder has the last word and the JPEG test is not tried.
  if (data.compare(0, png_sig.size(), png_sig) == 0) return decodes_as_png(data) ? std::optional<std::string>(".png") : std::nullopt;
  if (data.size() > 3 && static_cast<unsigned char>(data[0]) == 0xFF && static_cast<unsigned char>(data[1]) == 0xD8 &&
      static_cast<unsigned char>(data[2]) == 0xFF)
    return decodes_as_jpeg(data) ? std::optional<std::string>(".jpg") : std::nullopt;
  return std::nullopt;
}

// Checks and writes the pair first and stores the settings last, so a refused upload or a failed
// write leaves the stored mode and paths as they were.
core::Response upload_certificates(core::Request& req) {
  if (auto denied = settings_json_denial(req)) return *denied;
  try {
    // Missing or empty means "internal"; blanks alone are empty only once trimmed (nothing stored).
    std::string posted = req.form("cert_mode").value_or("");
    if (posted.empty()) posted = "internal";
    const std::string mode = util::lower_ascii(util::trim(posted));
    const fs::path folder = certificate_folder();
    fs::create_directories(folder);
    // Replaces the permissions on every call, also for a folder that already existed, so that only
    // the owner can enter it.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    std::string cert_path, key_path;
    if (mode == "pfx" || mode == "pem") {
      CertificatePair pair;
      const std::string too_big = "The certificate file is too large";
      if (mode == "pfx") {
        const auto* pfx = given_file(req, "pfx_file");
        if (!pfx) return status_answer(400, "ERROR", core::ui_text("No PFX/P12 file was sent."));
        const std::string data = read_upload(*pfx, kMaxCertificateBytes, too_big);
        auto password = req.form("pfx_password");
        // A password field left blank is sent as an empty string; it is turned into "no password"
        // before parsing.
        if (password && password->empty()) password.reset();
        pair = pair_from_pkcs12(data, password);
      } else {
        const auto* cert = given_file(req, "cert_file");
        const auto* key = given_file(req, "key_file");
        if (!cert || !key) return status_answer(400, "ERROR", core::ui_text("The CRT/KEY mode needs both files."));
        pair.cert_pem = read_upload(*cert, kMaxCertificateBytes, too_big);
        pair.key_pem = read_upload(*key, kMaxCertificateBytes, too_big);
        check_pem_pair(pair.cert_pem, pair.key_pem);
      }
      // The names are fixed, so a new upload takes the place of the previous pair.
      cert_path = (folder / "uploaded_cert.pem").string();
      key_path = (folder / "uploaded_key.pem").string();
      write_pair(cert_path, key_path, pair);
    }
    // In a mode without files both paths are still empty here, which clears the paths of an
    // earlier pair. The files themselves stay in the folder.
    store("cert_mode", mode);
    store("cert_pem_path", cert_path);
    store("key_pem_path", key_path);
    reload();
    return status_answer(200, "OK", core::ui_text("Certificate settings saved."));
  } catch (const UploadRefused& r) {
    return status_answer(400, "ERROR", core::ui_text(r.message));  // the refusals are table keys
  } catch (const std::exception& e) {
    spdlog::error("upload_certificates: {}", e.what());
    return status_answer(500, "ERROR", core::ui_text("Importing the certificates failed: ") + e.what());
  }
}

core::Response upload_report_branding(core::Request& req) {
  if (auto denied = settings_json_denial(req)) return *denied;
  try {
    if (auto header = util::trim(req.form("report_header_text").value_or("")); !header.empty())
      store("report_header_text", header);

    if (std::string colour = util::trim(req.form("report_accent_color").value_or("")); !colour.empty()) {
      if (colour[0] != '#') colour = "#" + colour;
      static const std::regex pattern("#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})");
      std::smatch m;
      if (std::regex_match(colour, m, pattern)) {
        std::string digits = m[1].str();
        // The short form doubles each digit: "1aF" becomes "11aaFF" and is stored as "#11aaff". A
        // value that does not match the pattern is skipped and the stored colour stays.
        if (digits.size() == 3) digits = {digits[0], digits[0], digits[1], digits[1], digits[2], digits[2]};
        store("report_accent_color", "#" + util::lower_ascii(digits));
      }
    }

    if (auto lang = util::lower_ascii(util::trim(req.form("report_language").value_or("")));
        lang == "pl" || lang == "en")
      store("report_language", lang);

    if (const auto* logo = given_file(req, "report_logo_file")) {
      if (logo->size > kMaxLogoBytes) return status_answer(400, "ERROR", core::ui_text("The logo is too large (2 MB at most)."));
      const std::string data = util::read_file(logo->path);
      // The name says nothing: the bytes decide what the file is.
      const auto ext = logo_extension_by_content(data);
      if (!ext) return status_answer(400, "ERROR", core::ui_text("Logo formats allowed: PNG/JPG/JPEG."));
      std::string uuid = util::random_bytes(16);
      // Sets the marks of a random (version 4) UUID: the high half of byte 6 becomes 4, so AB
      // turns into 4B, and the top two bits of byte 8 become 10, so FF turns into BF.
      uuid[6] = static_cast<char>((uuid[6] & 0x0f) | 0x40);
      uuid[8] = static_cast<char>((uuid[8] & 0x3f) | 0x80);
      const fs::path folder = report_logo_folder();
      fs::create_directories(folder);
      const fs::path target = folder / ("report_logo_" + util::hex_encode(uuid) + *ext);
      util::atomic_write(target, data, 0644);
      // The path is stored only after the file has been written, so the setting does not point to
      // a logo that failed to save. The random name keeps an earlier logo from being overwritten.
      store("report_logo_path", target.string());
    }

    // The layout is rebuilt from this request alone: a box that is not ticked is not posted, so a
    // missing field means off. The loops follow the report tables, so posted names unknown to them
    // are ignored.
    nlohmann::ordered_json layout = nlohmann::ordered_json::object();
    layout["common"] = nlohmann::ordered_json::object();
    for (const auto& [flag, dflt] : reports::COMMON_DEFAULTS) {
      (void)dflt;
      const std::string key(flag);
      layout["common"][key] = req.form("rl_common_" + key).value_or("") == "1";
    }
    for (const auto& op : reports::REPORT_COLUMNS) {
      const std::string type(op.operation_type);
      layout[type] = nlohmann::ordered_json::object();
      for (const auto& col : op.columns) {
        const std::string key(col.key);
        layout[type][key] = req.form("rl_" + type + "_" + key).value_or("") == "1";
      }
    }
    store("report_content_json", reports::normalize_report_layout(layout).dump());
    reload();
    return status_answer(200, "OK", core::ui_text("Report settings saved."));
  } catch (const std::exception& e) {
    spdlog::error("upload_report_branding: {}", e.what());
    return status_answer(500, "ERROR", core::ui_text("Saving the report branding failed: ") + e.what());
  }
}

}  // namespace brenmoor::app::settings
