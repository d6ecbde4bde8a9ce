// S3 requests checked against a scripted loopback server: it records every request and answers
// what a locked or versioned bucket would answer (s3rver enforces neither).
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "storage/repo_s3.h"
#include "support/http_listen.h"
#include "util/crypto.h"
#include "util/files.h"

namespace brenmoor::storage {
namespace {

// A copy of one request, so that it outlives the handler. Bodies of 4096 bytes or more are left
// out of body, while body_size still tells their length, so a test can check an 8 MiB part without
// keeping its bytes.
struct Seen {
  std::string method, path;
  std::multimap<std::string, std::string> params;
  std::map<std::string, std::string> headers;
  std::size_t body_size = 0;
  std::string body;
};

// Fixture with a loopback HTTP server on a thread of its own. A request is recorded in seen_ and
// then passed to the current answer_; with none set it gets an empty 200. A test scripts the
// server with answer(), makes the storage call, and then checks what seen() returns.
class Scripted : public ::testing::Test {
 protected:
  using Answer = std::function<void(const Seen&, httplib::Response&)>;
  void SetUp() override {
    auto handler = [this](const httplib::Request& rq, httplib::Response& res) {
      Seen s{rq.method, rq.path, {}, {}, rq.body.size(), rq.body.size() < 4096 ? rq.body : ""};
      for (const auto& [k, v] : rq.params) s.params.emplace(k, v);
      for (const auto& [k, v] : rq.headers) {
        // HTTP header names ignore case, so they are stored in lower case and tests look them up
        // in one spelling.
        std::string lk = k;
        for (auto& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        s.headers[lk] = v;
      }
      Answer a;
      {
        std::lock_guard<std::mutex> g(mu_);
        seen_.push_back(s);
        // The answer is copied under the lock but runs after it is released: an answer that called
        // seen() or answer() would otherwise deadlock, as std::mutex is not recursive.
        a = answer_;
      }
      res.status = 200;
      if (a) a(s, res);
    };
    // cpp-httplib also sends HEAD requests to the Get handlers, which is how the bucket check in
    // the access test gets recorded.
    server_.Get(".*", handler);
    server_.Put(".*", handler);
    server_.Post(".*", handler);
    server_.Delete(".*", handler);
    server_.set_payload_max_length(64u << 20);
    // The system picks a free port, so runs side by side do not collide. The bind must come before
    // the listening thread starts, and the endpoint below needs the port it returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = brenmoor::testing::listen_in_background(server_);
    cfg_.present = true;
    cfg_.endpoint = "http://127.0.0.1:" + std::to_string(port_);
    cfg_.bucket = "locked";
  }
  void TearDown() override {
    // stop() has to come first, as join() waits for the listening loop to return.
    server_.stop();
    thread_.join();
    // The threshold is not part of the fixture, so it outlives a test. Setting it here keeps the 1
    // MiB of the multipart test from reaching later ones.
    set_multipart_threshold(8 << 20);
  }
  void answer(Answer a) {
    std::lock_guard<std::mutex> g(mu_);
    answer_ = std::move(a);
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(mu_);
    return seen_;
  }
  // Fills in the XML error body S3 sends; the client takes the code and message from it.
  static void error(httplib::Response& res, int status, const std::string& code, const std::string& msg) {
    res.status = status;
    res.set_content("<?xml version=\"1.0\"?><Error><Code>" + code + "</Code><Message>" + msg + "</Message></Error>",
                    "application/xml");
  }
  // Writes `size` times the letter x, so the content, and with it the MD5, follows from the size
  // alone. The same size gives the same path again.
  std::string file_of(std::size_t size) {
    auto p = dir_.path() / ("f" + std::to_string(size));
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p.string();
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Seen> seen_;
  Answer answer_;
  S3Config cfg_;
  util::ScopedTempPath dir_ = util::ScopedTempPath::folder();
};

// Reads the time as UTC through timegm; mktime would shift it by the machine's time zone. What
// follows the seconds, such as a "Z", is not looked at.
std::time_t parse_iso(const std::string& s) {
  std::tm tm{};
  strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  return timegm(&tm);
}

TEST_F(Scripted, LockedUploadCarriesModeRetainUntilAndContentMd5) {
  cfg_.object_lock_days = 30;
  cfg_.object_lock_mode = "COMPLIANCE";
  // Taken before the upload; a second reading follows it. The retain date must lie between the two
  // plus 30 days (2592000 seconds), so the test needs no fixed clock.
  const auto before = std::time(nullptr);
  put_file(cfg_, "AK", "SK", file_of(1000), "server_1/db/a.kvz");
  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].method, "PUT");
  EXPECT_EQ(s[0].path, "/locked/server_1/db/a.kvz");
  EXPECT_EQ(s[0].headers["x-amz-object-lock-mode"], "COMPLIANCE");
  const auto until = parse_iso(s[0].headers["x-amz-object-lock-retain-until-date"]);
  EXPECT_GE(until, before + 30 * 86400);
  EXPECT_LE(until, std::time(nullptr) + 30 * 86400);
  // Content-MD5 carries the base64 form of the 16 raw digest bytes, not of their hex text.
  EXPECT_EQ(s[0].headers["content-md5"], util::base64_encode(std::string(
                                             "\x39\x85\x33\xd4\x81\x11\xe9\xf6\x64\xb1\xf6\x4c\xb1\x0c\x4b\x63", 16)))
      << "MD5 of 1000 'x'";
  EXPECT_NE(s[0].headers["authorization"].find("AWS4-HMAC-SHA256 Credential=AK/"), std::string::npos);
  // A SigV4 authorization header lists the names of the headers it signs, so finding the name
  // there shows that the lock mode is covered by the signature.
  EXPECT_NE(s[0].headers["authorization"].find("x-amz-object-lock-mode"), std::string::npos) << "signed";
}

TEST_F(Scripted, UnlockedUploadHasNoLockHeaders) {
  // This config goes through the parser, which turns -3 days into 0, and 0 days means no lock. The
  // raw string is split around the endpoint because the port is known only at run time.
  auto cfg = parse_s3_config(std::optional<std::string>(
      R"({"endpoint":")" + cfg_.endpoint + R"(","bucket":"locked","object_lock_days":-3})"));
  put_file(cfg, "AK", "SK", file_of(10), "k");
  auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].headers.count("x-amz-object-lock-mode"), 0u);
  EXPECT_EQ(s[0].headers.count("x-amz-object-lock-retain-until-date"), 0u);
}

TEST_F(Scripted, MultipartUploadLocksAtStartAndAbortsOnFailure) {
  cfg_.object_lock_days = 1;
  set_multipart_threshold(1 << 20);
  // Five bytes over 8 MiB, the smallest part size, which gives one full part and one of 5 bytes.
  // With the start and the completing request that makes the four requests expected below.
  const std::size_t size = (8u << 20) + 5;
  answer([](const Seen& s, httplib::Response& res) {
    if (s.method == "POST" && s.params.count("uploads"))
      res.set_content("<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>",
                      "application/xml");
    // The ETag is made from the part number, so the completing request can be checked for pairing
    // part 2 with "e2".
    if (s.method == "PUT") res.set_header("ETag", "\"e" + s.params.find("partNumber")->second + "\"");
  });
  put_file(cfg_, "AK", "SK", file_of(size), "big.kvz");
  auto s = seen();
  ASSERT_EQ(s.size(), 4u);
  // The lock headers belong on the request that starts the upload. The mode was not set here, so
  // the default appears.
  EXPECT_EQ(s[0].headers["x-amz-object-lock-mode"], "GOVERNANCE");
  EXPECT_FALSE(s[0].headers["x-amz-object-lock-retain-until-date"].empty());
  EXPECT_EQ(s[1].body_size, 8u << 20);
  EXPECT_EQ(s[2].body_size, 5u);
  EXPECT_FALSE(s[1].headers["content-md5"].empty());
  EXPECT_EQ(s[3].method, "POST");
  EXPECT_EQ(s[3].params.find("uploadId")->second, "U1");
  EXPECT_NE(s[3].body.find("<PartNumber>2</PartNumber><ETag>\"e2\"</ETag>"), std::string::npos);

  seen_.clear();
  answer([](const Seen& s, httplib::Response& res) {
    if (s.method == "POST")
      res.set_content("<InitiateMultipartUploadResult><UploadId>U2</UploadId></InitiateMultipartUploadResult>",
                      "application/xml");
    // Every part now fails. The upload has already started, so it must be aborted by its id, or S3
    // would keep it open along with any stored parts. Only the last request is checked, so
    // repeated tries of a part would not matter.
    if (s.method == "PUT") error(res, 500, "InternalError", "disk full");
  });
  EXPECT_THROW(put_file(cfg_, "AK", "SK", file_of(size), "big.kvz"), S3Error);
  s = seen();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back().method, "DELETE");
  EXPECT_EQ(s.back().params.find("uploadId")->second, "U2");
}

TEST_F(Scripted, DeleteRefusalsAreClassifiedByCode) {
  struct Case {
    int status;
    std::string code, message;
    bool prefixed;
  };
  // A refusal gets the prefix through its code or its message: in the third row only "WorM" in the
  // message, in mixed case, points to a lock. The code itself is matched by exact case, so
  // "accessdenied" stays plain, and its 400-letter message is cut to 300 characters in all.
  const Case cases[] = {
      {403, "AccessDenied", "Access Denied because object protected by object lock", true},
      {400, "ObjectLocked", "locked", true},
      {400, "InvalidRequest", "WorM protected", true},
      {400, "accessdenied", std::string(400, 'z'), false},
  };
  for (const auto& c : cases) {
    answer([&](const Seen&, httplib::Response& res) { error(res, c.status, c.code, c.message); });
    auto [ok, msg] = delete_key(cfg_, "AK", "SK", "a.kvz");
    EXPECT_FALSE(ok) << c.code;
    if (c.prefixed) {
      EXPECT_EQ(msg.rfind("Object Lock / access denied: " + c.code, 0), 0u) << msg;
    } else {
      EXPECT_EQ(msg.size(), 300u);
      EXPECT_EQ(msg.rfind("accessdenied", 0), 0u);
    }
  }
  answer([](const Seen&, httplib::Response& res) { res.status = 204; });
  EXPECT_EQ(delete_key(cfg_, "AK", "SK", "a.kvz"), std::make_pair(true, std::string("OK")));
  EXPECT_EQ(seen().back().params.count("versionId"), 0u);
}

TEST_F(Scripted, VersionedDeleteIsReportedHonestly) {
  // The plain delete only adds a marker; the versions below it are locked.
  bool unlocked = false;
  // The 204 with a delete-marker header makes the client list the versions and delete them by id.
  // The 403 for v1 must then turn the whole result into a failure, although the first delete
  // succeeded. The listing also holds a longer key, as a prefix search can return.
  answer([&](const Seen& s, httplib::Response& res) {
    if (s.method == "DELETE" && !s.params.count("versionId")) {
      res.status = 204;
      res.set_header("x-amz-delete-marker", "true");
    } else if (s.method == "GET" && s.params.count("versions")) {
      res.set_content(unlocked ? "<ListVersionsResult><IsTruncated>false</IsTruncated></ListVersionsResult>"
                               : "<ListVersionsResult><IsTruncated>false</IsTruncated>"
                                 "<Version><Key>a.kvz</Key><VersionId>v1</VersionId></Version>"
                                 "<Version><Key>a.kvz.other</Key><VersionId>x9</VersionId></Version>"
                                 "<DeleteMarker><Key>a.kvz</Key><VersionId>m1</VersionId></DeleteMarker>"
                                 "</ListVersionsResult>",
                      "application/xml");
    } else if (s.method == "DELETE") {
      if (s.params.find("versionId")->second == "v1" && !unlocked)
        error(res, 403, "AccessDenied", "object is WORM protected");
      else
        res.status = 204;
    }
  });
  auto [ok, msg] = delete_key(cfg_, "AK", "SK", "a.kvz");
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg.rfind("Object Lock / access denied: AccessDenied", 0), 0u) << msg;

  seen_.clear();
  answer([&](const Seen& s, httplib::Response& res) {
    if (s.method == "DELETE" && !s.params.count("versionId")) {
      res.status = 204;
      res.set_header("x-amz-delete-marker", "true");
    } else if (s.method == "GET") {
      // The first listing shows v1 and m1, later ones are empty, as if both had been removed. Here
      // unlocked only remembers that a listing was already served.
      const bool first = !unlocked;
      unlocked = true;
      res.set_content(first ? "<ListVersionsResult><Version><Key>a.kvz</Key><VersionId>v1</VersionId></Version>"
                              "<DeleteMarker><Key>a.kvz</Key><VersionId>m1</VersionId></DeleteMarker>"
                              "</ListVersionsResult>"
                            : "<ListVersionsResult></ListVersionsResult>",
                      "application/xml");
    } else {
      res.status = 204;
    }
  });
  EXPECT_EQ(delete_key(cfg_, "AK", "SK", "a.kvz"), std::make_pair(true, std::string("OK")));
  std::vector<std::string> removed;
  for (const auto& s : seen())
    if (s.method == "DELETE" && s.params.count("versionId")) removed.push_back(s.params.find("versionId")->second);
  // Comparing whole vectors also checks the order and that nothing else was deleted by version.
  EXPECT_EQ(removed, (std::vector<std::string>{"v1", "m1"}));
}

TEST_F(Scripted, ListingFollowsTokensAndStopsOnATruncatedPageWithoutOne) {
  answer([](const Seen& s, httplib::Response& res) {
    auto tok = s.params.find("continuation-token");
    std::string t = tok == s.params.end() ? "" : tok->second;
    std::string page = t.empty() ? "1" : t == "T2" ? "2" : "3";
    std::string next = page == "1" ? "<NextContinuationToken>T2</NextContinuationToken>"
                       : page == "2" ? "<NextContinuationToken>T3</NextContinuationToken>"
                                     : "";  // truncated, but no token: must not start over
    res.set_content("<ListBucketResult><IsTruncated>true</IsTruncated>" + next + "<Contents><Key>site/f" + page +
                        "</Key><Size>" + page + "</Size></Contents><Contents><Key>site/</Key></Contents>"
                        "</ListBucketResult>",
                    "application/xml");
  });
  // "site" is sent as "site/", so that a neighbour such as "site2" does not match. Each of the
  // three pages also lists the key "site/" itself, which is left out, so three entries remain of
  // six.
  auto entries = list_keys(cfg_, "AK", "SK", "site");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "f1");
  EXPECT_EQ(entries[2].key, "site/f3");
  EXPECT_EQ(entries[2].size, 3);
  auto s = seen();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].params.find("prefix")->second, "site/");
  EXPECT_EQ(s[0].params.find("delimiter")->second, "/");
  EXPECT_EQ(s[0].params.count("continuation-token"), 0u);
  EXPECT_EQ(s[1].params.find("continuation-token")->second, "T2");
  EXPECT_EQ(s[2].params.find("continuation-token")->second, "T3");
  EXPECT_EQ(s[0].params.count("max-keys"), 0u);
}

TEST_F(Scripted, AccessTestChecksBeforeSendingAndCutsErrors) {
  S3Config none;
  // The bucket is checked before the keys, and a secret of spaces counts as missing. These
  // refusals must come without any request being sent.
  EXPECT_EQ(test_s3_access(none, std::string(""), std::string("")),
            std::make_pair(false, std::string("S3 bucket is required.")));
  EXPECT_EQ(test_s3_access(cfg_, std::string("AK"), std::string("   ")),
            std::make_pair(false, std::string("S3 access key and secret key are required.")));
  EXPECT_TRUE(seen().empty());
  cfg_.prefix = "site/daily";
  EXPECT_EQ(test_s3_access(cfg_, std::string(" AK "), std::string(" SK ")), std::make_pair(true, std::string("OK")));
  auto s = seen();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].method, "HEAD");
  EXPECT_EQ(s[1].params.find("prefix")->second, "site/daily/");
  EXPECT_EQ(s[1].params.find("max-keys")->second, "1");
  EXPECT_NE(s[1].headers["authorization"].find("Credential=AK/"), std::string::npos) << "keys trimmed";
  answer([](const Seen& s, httplib::Response& res) {
    // The HEAD still gets its 200, so the failure comes from the listing alone.
    if (s.method == "GET") error(res, 500, "InternalError", std::string(500, 'm'));
  });
  auto [ok, msg] = test_s3_access(cfg_, std::string("AK"), std::string("SK"));
  EXPECT_FALSE(ok);
  EXPECT_EQ(msg.size(), 300u);
}

}  // namespace
}  // namespace brenmoor::storage
