// The certificate and report branding uploads over HTTP: real PKCS#12 and PEM files made with the
// openssl program, real PNG and JPEG images, and files that only pretend to be images.
#include <cairo.h>
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>

#include "app/settings/save_settings.h"
#include "metadata/settings_store.h"
#include "settings_panel.h"
#include "util/files.h"

using namespace brenmoor::settings_testing;
namespace fs = std::filesystem;
namespace settings = brenmoor::app::settings;
using brenmoor::util::read_file;

namespace {

// Key pairs, certificates and PKCS#12 bundles made once per test in a temporary folder.
class CertificateFiles {
 public:
  CertificateFiles() : dir_(brenmoor::util::ScopedTempPath::folder({}, "certs-")) {
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=ca");
    run("openssl req -newkey rsa:2048 -nodes -keyout rsa.key -out rsa.csr -subj /CN=panel.example.test");
    run("openssl x509 -req -in rsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out rsa.pem -days 2");
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=other");
    run("cat ca.pem other.pem > chain.pem");
    run("openssl pkcs12 -export -inkey rsa.key -in rsa.pem -certfile chain.pem -passout pass:Sekret -out rsa.p12");
    run("openssl ecparam -name prime256v1 -genkey -noout -out ec.key");
    run("openssl req -x509 -key ec.key -out ec.pem -days 2 -subj /CN=ec");
    run("openssl pkcs12 -export -inkey ec.key -in ec.pem -passout pass: -out ec.p12");
    run("openssl pkcs12 -export -nokeys -in rsa.pem -passout pass:x -out certs-only.p12");
  }
  std::string bytes(const std::string& name) const { return read_file(dir_.path() / name); }

 private:
  void run(const std::string& cmd) {
    const std::string line = "cd '" + dir_.path().string() + "' && { " + cmd + "; } >out.txt 2>&1";
    ASSERT_EQ(std::system(line.c_str()), 0) << cmd << "\n" << read_file(dir_.path() / "out.txt");
  }
  brenmoor::util::ScopedTempPath dir_;
};

class CertificateUpload : public Panel {
 protected:
  fs::path cert() { return base() / "certs" / "uploaded" / "uploaded_cert.pem"; }
  fs::path key() { return base() / "certs" / "uploaded" / "uploaded_key.pem"; }
  Answer upload(const std::vector<Part>& parts) { return post_multipart("/upload_certificates", admin(), parts); }
  static int count(const std::string& text, const std::string& part) {
    int n = 0;
    for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
    return n;
  }
};

TEST_F(CertificateUpload, PkcsTwelveBecomesAPemPairWithOneCertificate) {
  CertificateFiles f;
  auto a = upload({{"cert_mode", " PFX "}, {"pfx_file", f.bytes("rsa.p12"), "site.pfx", "application/x-pkcs12"},
                   {"pfx_password", "Sekret"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.as_json(), (json{{"status", "OK"}, {"message", "Certificate settings saved."}}));
  EXPECT_EQ(count(read_file(cert()), "BEGIN CERTIFICATE"), 1);
  EXPECT_EQ(read_file(key()).rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(brenmoor::util::file_mode(key()), 0600);
  EXPECT_EQ(brenmoor::util::file_mode(cert()), 0600);
  EXPECT_EQ(setting("cert_mode"), "pfx");
  EXPECT_EQ(setting("cert_pem_path"), cert().string());
  EXPECT_EQ(setting("key_pem_path"), key().string());

  // An EC bundle without a password: the key in its SEC 1 form.
  a = upload({{"cert_mode", "pfx"}, {"pfx_file", f.bytes("ec.p12"), "ec.p12", ""}, {"pfx_password", ""}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(read_file(key()).rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
  for (const auto& e : fs::directory_iterator(cert().parent_path()))
    EXPECT_EQ(e.path().extension(), ".pem") << "left behind: " << e.path();
}

TEST_F(CertificateUpload, RefusalsLeaveThePreviousPairInPlace) {
  CertificateFiles f;
  ASSERT_EQ(upload({{"cert_mode", "pem"}, {"cert_file", f.bytes("rsa.pem"), "c.crt", ""},
                    {"key_file", f.bytes("rsa.key"), "c.key", ""}})
                .status,
            200);
  const std::string cert_before = read_file(cert()), key_before = read_file(key());
  EXPECT_EQ(cert_before, f.bytes("rsa.pem"));  // a checked PEM pair is kept as uploaded
  struct Case {
    const char* name;
    std::vector<Part> parts;
    int status;
    std::string message;  // prefix
  };
  const Case cases[] = {
      {"no pfx file", {{"cert_mode", "pfx"}}, 400, "No PFX/P12 file was sent."},
      {"wrong password", {{"cert_mode", "pfx"}, {"pfx_file", f.bytes("rsa.p12"), "a.p12", ""}, {"pfx_password", "bad"}},
       500, "Importing the certificates failed: "},
      {"not pkcs12", {{"cert_mode", "pfx"}, {"pfx_file", "hello", "a.p12", ""}}, 500, "Importing the certificates failed: "},
      {"certificates only", {{"cert_mode", "pfx"}, {"pfx_file", f.bytes("certs-only.p12"), "a.p12", ""}, {"pfx_password", "x"}},
       400, "The certificate could not be read from the PFX/P12 file"},
      {"only a certificate", {{"cert_mode", "pem"}, {"cert_file", f.bytes("rsa.pem"), "c.crt", ""}}, 400,
       "The CRT/KEY mode needs both files."},
      {"key of another certificate", {{"cert_mode", "pem"}, {"cert_file", f.bytes("rsa.pem"), "c.crt", ""},
                                       {"key_file", f.bytes("other.key"), "o.key", ""}},
       400, "The private key does not match the certificate"},
      {"bytes that are no certificate", {{"cert_mode", "pem"}, {"cert_file", "garbage", "c.crt", ""},
                                          {"key_file", f.bytes("rsa.key"), "c.key", ""}},
       400, "The certificate (PEM) could not be read"},
      {"bytes that are no key", {{"cert_mode", "pem"}, {"cert_file", f.bytes("rsa.pem"), "c.crt", ""},
                                  {"key_file", "garbage", "c.key", ""}},
       400, "The private key (PEM, without a password) could not be read"},
      {"too big", {{"cert_mode", "pem"}, {"cert_file", std::string(settings::kMaxCertificateBytes + 1, 'x'), "c.crt", ""},
                   {"key_file", f.bytes("rsa.key"), "c.key", ""}},
       400, "The certificate file is too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = upload(c.parts);
    EXPECT_EQ(a.status, c.status) << a.body;
    const auto j = a.as_json();
    EXPECT_EQ(j["status"], "ERROR");
    EXPECT_EQ(j["message"].get<std::string>().rfind(c.message, 0), 0u) << j["message"];
    EXPECT_EQ(read_file(cert()), cert_before);
    EXPECT_EQ(read_file(key()), key_before);
    EXPECT_EQ(setting("cert_mode"), "pem");
  }
  // A PKCS#12 password never reaches the answer.
  EXPECT_EQ(upload(cases[1].parts).body.find("bad\""), std::string::npos);
}

TEST_F(CertificateUpload, OtherModesStoreTheModeOnly) {
  CertificateFiles f;
  ASSERT_EQ(upload({{"cert_mode", "pfx"}, {"pfx_file", f.bytes("rsa.p12"), "a.p12", ""}, {"pfx_password", "Sekret"}})
                .status,
            200);
  // Each mode starts from "pem" stored; the paths and files of the upload stay whatever follows.
  struct Case {
    std::optional<std::string> mode;  // nothing: the field is not sent
    std::string stored;
  };
  const Case cases[] = {{std::nullopt, "internal"}, {"", "internal"}, {" Internal ", "internal"},
                        {"legacy", "legacy"},       {"   ", "pem"},   {" LEGACY ", "legacy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.value_or("<not sent>"));
    brenmoor::metadata::set_setting("app", "cert_mode", "pem");
    auto a = c.mode ? upload({{"cert_mode", *c.mode}}) : upload({});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(setting("cert_mode"), c.stored);
    EXPECT_EQ(setting("cert_pem_path"), cert().string());  // a blank value is never written
    EXPECT_TRUE(fs::exists(key()));
  }
}

TEST_F(CertificateUpload, RefusedCallersCreateNothing) {
  EXPECT_EQ(post_multipart("/upload_certificates", nobody(), {{"cert_mode", "pem"}}).status, 401);
  auto a = post_multipart("/upload_certificates", jan(), {{"cert_mode", "pem"}});
  EXPECT_EQ(a.status, 403);
  // Refused from the headers by the route's rule, before the body: the shared denial answer.
  EXPECT_EQ(a.as_json(), (json{{"error", "Access denied."}}));
  EXPECT_FALSE(fs::exists(base() / "certs"));
}

// ---- images ----

cairo_status_t append_png(void* out, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(out)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

std::string png_image(int w = 20, int h = 10) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.2, 0.4, 0.8);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string out;
  cairo_surface_write_to_png_stream(s, append_png, &out);
  cairo_surface_destroy(s);
  return out;
}

std::string jpeg_image(int w = 16, int h = 8) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buf, &size);
  info.image_width = static_cast<JDIMENSION>(w);
  info.image_height = static_cast<JDIMENSION>(h);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(w) * 3, 128);
  while (info.next_scanline < info.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&info);
  std::free(buf);
  return out;
}

TEST(LogoContent, DecidedByTheBytesNeverByTheName) {
  const std::string png = png_image(), jpeg = jpeg_image();
  struct Case {
    const char* name;
    std::string data;
    std::optional<std::string> ext;
  };
  std::string huge_png = png;
  huge_png[16] = 0x7f;  // IHDR width claims about two billion pixels
  const Case cases[] = {
      {"png", png, ".png"},
      {"jpeg", jpeg, ".jpg"},
      {"text", "<script>alert(1)</script>", std::nullopt},
      {"gif", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", std::nullopt},
      {"cut png", png.substr(0, png.size() / 2), std::nullopt},
      {"cut jpeg", jpeg.substr(0, 40), std::nullopt},
      {"png signature only", png.substr(0, 8), std::nullopt},
      {"huge canvas", huge_png, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(settings::logo_extension_by_content(c.data), c.ext) << c.name;
}

class BrandingUpload : public Panel {
 protected:
  Answer upload(std::vector<Part> parts) { return post_multipart("/upload_report_branding", admin(), parts); }
  std::vector<fs::path> logos() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base() / "static" / "uploaded", ec)) out.push_back(e.path());
    return out;
  }
};

TEST_F(BrandingUpload, TextSettingsAreNormalised) {
  struct Case {
    const char* colour;
    std::string stored;
  };
  const Case colours[] = {{"#ABC", "#aabbcc"}, {"abc", "#aabbcc"}, {"#A1B2C3", "#a1b2c3"}, {" #1a4d8c ", "#1a4d8c"},
                          {"#12345", "#1a4d8c"}, {"red", "#1a4d8c"}, {"##abc", "#1a4d8c"}};
  for (const auto& c : colours) {
    auto a = upload({{"report_accent_color", c.colour}});
    EXPECT_EQ(a.status, 200) << c.colour;
    EXPECT_EQ(setting("report_accent_color"), c.stored) << c.colour;
  }
  upload({{"report_language", "EN "}, {"report_header_text", " Kopie firmy "}});
  EXPECT_EQ(setting("report_language"), "en");
  EXPECT_EQ(setting("report_header_text"), "Kopie firmy");
  auto a = upload({{"report_language", "de"}, {"report_header_text", "  "}});
  EXPECT_EQ(a.as_json(), (json{{"status", "OK"}, {"message", "Report settings saved."}}));
  EXPECT_EQ(setting("report_language"), "en");
  EXPECT_EQ(setting("report_header_text"), "Kopie firmy");
}

TEST_F(BrandingUpload, LogoIsCheckedByContent) {
  const std::string png = png_image(), jpeg = jpeg_image();
  auto a = upload({{"report_logo_file", png, "Logo.PNG", "image/png"}});
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string first = setting("report_logo_path");
  EXPECT_TRUE(std::regex_match(fs::path(first).filename().string(), std::regex("report_logo_[0-9a-f]{32}\\.png")))
      << first;
  EXPECT_EQ(read_file(first), png);
  // A JPEG named .gif is a JPEG; the same image twice gives two files.
  ASSERT_EQ(upload({{"report_logo_file", jpeg, "logo.gif", "image/gif"}}).status, 200);
  EXPECT_EQ(fs::path(setting("report_logo_path")).extension(), ".jpg");
  ASSERT_EQ(upload({{"report_logo_file", jpeg, "logo.jpg", "image/jpeg"}}).status, 200);
  EXPECT_EQ(logos().size(), 3u);

  const std::string layout = setting("report_content_json");
  struct Case {
    const char* name;
    std::string data;
    std::string filename;
    std::string message;
  };
  const Case refused[] = {
      {"renamed text", "<svg onload=alert(1)>", "logo.png", "Logo formats allowed: PNG/JPG/JPEG."},
      {"cut png", png.substr(0, 30), "logo.png", "Logo formats allowed: PNG/JPG/JPEG."},
      {"too big", png + std::string(settings::kMaxLogoBytes, '\0'), "big.png", "The logo is too large (2 MB at most)."},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    a = upload({{"report_header_text", std::string("Nagłówek ") + c.name},
                {"report_logo_file", c.data, c.filename, "image/png"},
                {"rl_backup_file", "1"}});
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.as_json(), (json{{"status", "ERROR"}, {"message", c.message}}));
    EXPECT_EQ(setting("report_header_text"), std::string("Nagłówek ") + c.name);  // stored before the logo
    EXPECT_EQ(setting("report_content_json"), layout);
    EXPECT_EQ(logos().size(), 3u);
  }
  // A file field without a file name is no logo.
  EXPECT_EQ(upload({{"report_logo_file", "", "", "application/octet-stream"}}).status, 200);
}

TEST_F(BrandingUpload, LayoutSwitchesAreOnOnlyForOne) {
  ASSERT_EQ(upload({}).status, 200);
  auto none = json::parse(setting("report_content_json"));
  for (const auto& [k, v] : none["common"].items()) EXPECT_FALSE(v.get<bool>()) << k;
  EXPECT_TRUE(none["backup"]["database"].get<bool>());
  EXPECT_FALSE(none["backup"]["file"].get<bool>());
  EXPECT_TRUE(none["decrypt"]["database"].get<bool>());

  std::vector<Part> all;
  for (const auto& [type, cols] : none.items())
    for (const auto& [col, v] : cols.items()) all.push_back({"rl_" + type + "_" + col, "1", "", ""});
  all.push_back({"rl_restore_size", "on", "", ""});  // the first value of a field counts
  ASSERT_EQ(upload(all).status, 200);
  auto every = json::parse(setting("report_content_json"));
  for (const auto& [type, cols] : every.items())
    for (const auto& [col, v] : cols.items()) EXPECT_TRUE(v.get<bool>()) << type << "." << col;

  ASSERT_EQ(upload({{"rl_common_show_logo", "on"}, {"rl_restore_file", "1 "}}).status, 200);
  auto words = json::parse(setting("report_content_json"));
  EXPECT_FALSE(words["common"]["show_logo"].get<bool>());
  EXPECT_FALSE(words["restore"]["file"].get<bool>());
}

}  // namespace
