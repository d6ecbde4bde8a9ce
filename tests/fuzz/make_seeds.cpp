// Writes small valid inputs for the fuzz targets:
//   fuzz_seeds DIR   -> DIR/kvz/* (archives of every layout and payload kind), DIR/config/* and one
//   folder a target of the others (DIR/migration_package/*: packages made by the package writer)
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "archive/kvz_archive.h"
#include "archive/kvz_detail.h"
#include "archive/xz_engine.h"
#include "fuzz_key.h"
#include "installation_migration/installation_migration.h"
#include "installation_migration/internal.h"
#include "util/crypto.h"

namespace fs = std::filesystem;
using namespace brenmoor::archive;

namespace {

// The bytes go out unchanged, since binary mode keeps newlines and zero bytes as they are, and
// trunc replaces the file of an earlier run. An ofstream creates the file but not its folder, so
// main must have made the parent before it calls this.
void put(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The text is the same on every run: a 36-byte CREATE line, ten rows of 35 bytes and thirty of 37,
// so 36 + 350 + 1110 = 1496 bytes. The record counts and halves further down follow from that
// size. The near-identical rows also give both compressors something to shrink.
std::string sql_text() {
  std::string s = "CREATE TABLE t (id int, name text);\n";
  for (int i = 0; i < 40; ++i)
    s += "INSERT INTO t VALUES (" + std::to_string(i) + ", 'row " + std::to_string(i) + "');\n";
  return s;
}

// Compresses the whole input in one deflate call and returns one complete gzip member, which
// callers may join with another.
std::string gzip_of(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // zlib wrapper.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound reads the stream's settings, so it comes after deflateInit2. It gives the most
  // the output can take, wrapper included, which is what lets a single call finish the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(in.size())), '\0');
  // next_in is a non-const pointer in zlib's default interface, hence the const_cast; deflate only
  // reads through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH says that no more input follows. With all the input and enough room given at once,
  // the call ends the stream and no loop is needed.
  deflate(&zs, Z_FINISH);
  // The string still has the length of the bound, so it is cut to the bytes really written;
  // otherwise zero bytes would trail the gzip member.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Seals a payload by hand: any flags, records of `record` bytes when chunked.
std::string seal(const std::string& payload, std::uint8_t flags, std::size_t record) {
  // One cipher object serves all pieces of the archive; begin_encrypt restarts it with a new nonce
  // for each.
  detail::Gcm gcm(brenmoor::fuzz::archive_key());
  // The header is MAGIC, a version byte and a flags byte, in the clear and alike for both layouts.
  // The archive fuzz target looks at the first four bytes to tell a finished archive from a
  // payload it has to seal itself.
  std::string out(MAGIC);
  out.push_back(static_cast<char>(VERSION));
  out.push_back(static_cast<char>(flags));
  // Turns one piece into nonce, ciphertext and tag, in that order. Both layouts use it: the single
  // block is one such piece, and a record is one with a length in front.
  auto seal_piece = [&](std::string_view piece) {
    // A GCM nonce must not repeat under the same key, and here every piece shares one key, so each
    // draws its own. It also means that the sealed seeds differ in their bytes from run to run,
    // though they hold the same payload.
    std::string nonce = brenmoor::util::random_bytes(NONCE_SIZE);
    gcm.begin_encrypt(nonce);
    // GCM does not pad, so the ciphertext is exactly as long as the piece.
    std::string ct(piece.size(), '\0');
    gcm.encrypt(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size(),
                reinterpret_cast<std::uint8_t*>(ct.data()));
    // The tag covers all the bytes encrypted since begin_encrypt, so it can be taken only after
    // the last of them.
    auto tag = gcm.finish_encrypt();
    return nonce + ct + std::string(tag.begin(), tag.end());
  };
  // Without the chunked flag `record` is not looked at, and callers pass 0. With the flag it must
  // be above 0 for a non-empty payload, because the loop below advances by it.
  if (!(flags & FLAG_CHUNKED)) return out + seal_piece(payload);
  // An empty payload gives no turn at all, so a chunked archive of it is the header alone. The
  // last record is shorter when the payload does not divide evenly: 1496 bytes in records of 113
  // make 13 full ones and one of 27.
  for (std::size_t pos = 0; pos < payload.size(); pos += record) {
    std::string_view piece = std::string_view(payload).substr(pos, record);
    // The length counts ciphertext and tag but not the nonce, which follows it. A piece of 97
    // bytes is announced as 97 + TAG_SIZE.
    const std::uint32_t L = static_cast<std::uint32_t>(piece.size() + TAG_SIZE);
    // Four bytes, highest first: a length of 300 is written as 00 00 01 2C. Each cast keeps the
    // low eight bits of the shifted value.
    out += std::string{static_cast<char>(L >> 24), static_cast<char>(L >> 16), static_cast<char>(L >> 8),
                       static_cast<char>(L)};
    out += seal_piece(piece);
  }
  return out;
}

namespace im = brenmoor::installation_migration;

// Packages as an export writes them (one deflated package.json), so that mutations start past the
// ZIP reader: a whole one, the smallest one that loads, and ones each check refuses.
std::vector<std::pair<std::string, std::string>> migration_packages() {
  using im::Json;
  // The explicit length, 8 + 3 + 12 = 23, carries the text past its zero byte, where a plain
  // literal would end. The same wrapped value serves below as password, setting and proof.
  const Json b64 = {{"__b64__", *im::_b64(std::string("gAAAAABk\x00\x01\xff proof bytes", 23))}};
  Json tables = Json::object();
  // Json::array states that this is a list; from bare braces nlohmann would pick array or object
  // by the shape of the elements. The two rows cover both forms of the optional fields: port and
  // password filled in, and both null.
  tables["db_servers"] = Json::array({{{"id", 1},
                                       {"name", "Main PG"},
                                       {"engine", "postgres"},
                                       {"host", "db.example"},
                                       {"port", 5432},
                                       {"username", "postgres"},
                                       {"password", b64}},
                                      {{"id", 2},
                                       {"name", "Maria"},
                                       {"engine", "mysql"},
                                       {"host", "10.0.0.5"},
                                       {"port", nullptr},
                                       {"username", "root"},
                                       {"password", nullptr}}});
  tables["repositories"] = Json::array({{{"id", 1},
                                         {"name", "nas"},
                                         {"path", "\\\\nas\\backups"},
                                         {"username", "u"},
                                         {"password", b64},
                                         {"storage_type", "smb"},
                                         {"config_json", nullptr}}});
  tables["settings"] = Json::array({{{"category", "backup"}, {"key", "backup_dir"}, {"value", b64}}});
  // The permissions are an object under a "__json__" key, the second kind of wrapped value in the
  // package next to "__b64__".
  tables["users"] = Json::array({{{"id", 1},
                                  {"username", "ola"},
                                  {"role", "admin"},
                                  {"permissions", {{"__json__", {{"can_backup_restore", true}}}}}}});
  // A table that is present but has no rows, unlike in the smallest package, which has no "tables"
  // at all.
  tables["password_reset_tokens"] = Json::array();
  Json whole = {{"format", im::PACKAGE_FORMAT},
                {"package_version", im::PACKAGE_VERSION},
                {"exported_at", "2026-06-05T14:30:45Z"},
                {"source", {{"distribution", "debian"}, {"app_version", "1.4.0"}}},
                {"fernet_proof", b64},
                {"tables", tables}};
  // The base of the variants below. Each copies it and changes one field, so that field alone sets
  // it apart from a package that loads.
  const Json smallest = {{"format", im::PACKAGE_FORMAT}, {"package_version", im::PACKAGE_VERSION}};
  Json newer = smallest, version_text = smallest, version_fraction = smallest, other_format = smallest;
  // One above the known version, so the seed stays a newer one when PACKAGE_VERSION is raised.
  newer["package_version"] = im::PACKAGE_VERSION + 1;
  // The right number with the wrong type: a JSON string instead of an integer.
  version_text["package_version"] = std::to_string(im::PACKAGE_VERSION);
  // Still a JSON number, but not a whole one, so a check for "is a number" alone would let it
  // through.
  version_fraction["package_version"] = 1.5;
  other_format["format"] = "another.format";
  // Every package gets the same last argument, so they differ only in member name and text.
  auto zip = [](const std::string& member, const std::string& text) {
    return im::zip_single_member(member, text, 1780670000);
  };
  // The later entries fail at different depths: a wrong format field, a top level that is an
  // array, text that stops inside an object, and a good package text under another member name.
  return {
      {"whole.zip", zip(im::PACKAGE_MEMBER, im::package_json_text(whole))},
      {"smallest.zip", zip(im::PACKAGE_MEMBER, im::package_json_text(smallest))},
      {"newer.zip", zip(im::PACKAGE_MEMBER, im::package_json_text(newer))},
      {"version-text.zip", zip(im::PACKAGE_MEMBER, im::package_json_text(version_text))},
      {"version-fraction.zip", zip(im::PACKAGE_MEMBER, im::package_json_text(version_fraction))},
      {"other-format.zip", zip(im::PACKAGE_MEMBER, im::package_json_text(other_format))},
      {"no-object.zip", zip(im::PACKAGE_MEMBER, "[1, 2]")},
      {"not-json.zip", zip(im::PACKAGE_MEMBER, "{\"format\": ")},
      {"other-member.zip", zip("data.json", im::package_json_text(smallest))},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  // Only these two folders are made up front. Those of the other targets are made in the loop over
  // `texts`.
  const fs::path dir = argv[1], kvz = dir / "kvz", config = dir / "config";
  fs::create_directories(kvz);
  fs::create_directories(config);
  // Set before create_archive runs, so that the archive code already has DIR as its staging
  // folder.
  set_staging_folder(dir);

  const std::string sql = sql_text();
  // create_archive reads its input from a path, so the SQL has to be on disk for a moment. It is
  // removed afterwards, leaving only the targets' folders as seeds.
  put(dir / "seed.sql", sql);
  // The one seed that comes from the real archive writer; the other .kvz files are put together by
  // seal() under the same key.
  create_archive((dir / "seed.sql").string(), (kvz / "created.kvz").string(),
                 KeyBytes{brenmoor::fuzz::archive_key()}, 1);
  fs::remove(dir / "seed.sql");

  std::string xz;
  {
    // Each half, 748 bytes, is compressed by its own call and the results are joined, so a reader
    // has to go on after the first part ends to get the whole text.
    auto [i, one] = _compress_chunk(sql.substr(0, sql.size() / 2), 0, 1);
    auto [j, two] = _compress_chunk(sql.substr(sql.size() / 2), 1, 1);
    xz = one + two;
  }
  const std::string gz = gzip_of(sql);
  // The flags are 3 for XZ, 1 for gzip and 0 for stored, with 4 added when the payload is cut into
  // records: 3 + 4 = 7, 1 + 4 = 5, 0 + 4 = 4.
  put(kvz / "xz-single.kvz", seal(xz, 3, 0));
  // Records are cut by size alone, without regard to where a compressed part ends, so the decoder
  // must carry its state from one record to the next.
  put(kvz / "xz-chunked.kvz", seal(xz, 7, 97));
  // The XZ format allows zero bytes after a stream in multiples of four, so this is the shortest
  // padding there can be.
  put(kvz / "xz-padded.kvz", seal(xz + std::string(4, '\0'), 3, 0));
  // Two gzip members back to back, which the format allows. Decoded in full they give the SQL
  // twice, 2992 bytes.
  put(kvz / "gzip-single.kvz", seal(gz + gz, 1, 0));
  put(kvz / "gzip-chunked.kvz", seal(gz, 5, 61));
  put(kvz / "stored-single.kvz", seal(sql, 0, 0));
  put(kvz / "stored-chunked.kvz", seal(sql, 4, 113));
  // Nothing follows the header here, as seal() writes no record for an empty payload; the 16 has
  // no effect.
  put(kvz / "empty-chunked.kvz", seal("", 7, 16));

  // Flags and payload, for the fuzz target to seal.
  put(kvz / "raw-xz.bin", std::string(1, '\x03') + xz);
  // Flags 7 make the fuzz target cut this into its own records of 61 bytes. The padding is part of
  // the payload, so it is sealed along with it.
  put(kvz / "raw-xz-chunked.bin", std::string(1, '\x07') + xz + std::string(4, '\0'));
  put(kvz / "raw-gzip.bin", std::string(1, '\x01') + gz);
  // The count-and-character constructor is needed for the zero flags byte: a literal "\x00" would
  // convert to an empty string, and the first SQL byte would then be read as the flags.
  put(kvz / "raw-stored.bin", std::string(1, '\x00') + sql.substr(0, 200));

  // The texts are plain C strings and end at a zero byte. Python escapes are therefore written
  // with a doubled backslash: b'\\x00' reaches the file as the four characters of the escape, not
  // as a zero.
  const std::vector<std::pair<const char*, const char*>> configs = {
      {"wizard.py",
       "# -*- coding: utf-8 -*-\n\"\"\"Written by the setup wizard.\"\"\"\nSERVER = 'localhost'\nPG_PORT = "
       "5432\n"
       "PGPASSWORD = 'p\\u0105ss\\n'\nPG_ADMIN_USER = \"postgres\"\nFERNET_KEY = r'abc\\def'\n"},
      {"literals.py",
       "A = 0x1F; B = 0o17; C = 0b101; D = 1_000; E = 1.5e-3; F = -9223372036854775808\n"
       "G = (1, 'x', b'\\x00', None, True); H = [1, [2, {3: 4}]]\nI = {'k': 1, 'k': 2}; J = {1, 1.0, True}\n"
       "K = set(); L = 1, 2,\nM = '''multi\nline''' 'joined'\nN = \\\n  7\nO = A\n"},
      {"refused.py", "A = 1\nimport os\n"},
  };
  for (const auto& [name, text] : configs) put(config / name, text);

  // One folder a target, named as the target without "fuzz_".
  const std::vector<std::tuple<const char*, const char*, std::string>> texts = {
      {"sqlcmd_check", "export.sql",
       "SET NOCOUNT ON;\nGO\nCREATE TABLE [dbo].[t] ([id] int, [ed] int);\nINSERT INTO [dbo].[t] VALUES (1, "
       "2);\nGO\n"},
      {"sqlcmd_check", "refused.sql", "SELECT 1\n:r /etc/passwd\nGO 5\n"},
      {"multipart", "form.txt",
       std::string("\x05") +
           "XyZ\n--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n--XyZ\r\n"
           "Content-Disposition: form-data; name=\"f\"; filename=\"b.kvz\"\r\nContent-Type: "
           "application/octet-stream"
           "\r\n\r\nBYTES\r\n--XyZ--\r\n"},
      {"json_body", "object.json",
       "{\"server_id\": 3, \"databases\": [\"shop\", \"crm\"], \"x\": {\"y\": null}}"},
      {"json_body", "deep.json", std::string(70, '[') + std::string(70, ']')},
      {"schedule", "cron.txt", "30 2 * * 1-5"},
      {"schedule", "interval.txt", "interval:90"},
      {"migration_package", "not-a-zip.bin", "PK\x03\x04 not really"},
      {"sql_executor_scan", "dump.sql",
       "\\restrict aB3\nSET standard_conforming_strings = on;\nCOPY public.t (a, b) FROM "
       "stdin;\n1\t\\N\n\\.\n"
       "CREATE FUNCTION f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; END;\n\\unrestrict aB3\n"},
      {"sql_executor_scan", "strings.sql",
       "SET standard_conforming_strings = off;\nINSERT INTO t VALUES ('a\\'', E'\n\\x', $q$\n\\d$q$);\n"
       "COPY t FROM stdin;\n\\.x\n\\.\n/* \n\\! */ SELECT '\x01';\n"},
      {"sql_executor_scan", "refused.sql", "\xEF\xBB\xBFSELECT 1;\nDROP DATABASE other;\n\\! id\n"},
      {"mysql_script_check", "dump.sql",
       "/*M!999999\\- enable the sandbox mode */ \n-- MariaDB dump 10.19  Distrib 10.11.19-MariaDB\n--\n"
       "-- Host: 127.0.0.1    Database: shop\n-- ----\n"
       "/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;\n/*!40101 SET NAMES utf8mb4 */;\n"
       "/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n"
       "CREATE TABLE `shop` (`id` int, `t` varchar(9) DEFAULT 'shop.t');\n"
       "INSERT INTO `shop` VALUES (1,'shop\\'s'),(2,_utf8mb4'a\\\\');\n"
       "CREATE VIEW v AS SELECT `shop`.`shop`.`id` AS `id`, `shop`.`concat`(1) AS c FROM `shop`, shop.u;\n"
       "/*!50003 SET @saved_sql_mode       = @@sql_mode */ ;\n"
       "/*!50003 SET sql_mode              = 'NO_BACKSLASH_ESCAPES' */ ;\nDELIMITER ;;\n"
       "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`%`*/ /*!50003 TRIGGER tr BEFORE INSERT ON shop FOR EACH "
       "ROW "
       "SET NEW.t = 'C:\\' */;;\nCREATE PROCEDURE p() BEGIN -- c\n SELECT 1; IF 1 THEN CREATE DATABASE x; "
       "END IF; "
       "SELECT * FROM shop.shop; END ;;\nDELIMITER ;\n/*!50003 SET sql_mode              = @saved_sql_mode "
       "*/ ;\n"
       "/*!40101 SET SQL_MODE=@OLD_SQL_MODE */;\n"},
      {"mysql_script_check", "databases.sql",
       "/*!40000 DROP DATABASE IF EXISTS `a`*/;\nCREATE DATABASE /*!32312 IF NOT EXISTS*/ `a`;\nUSE `a`;\n"
       "SET sql_mode='ANSI_QUOTES';\nSELECT \"a\".\"t\".x FROM \"a\".t;\nDELIMITERx //\nSELECT a.f(1)//\n"
       "delimiter ;\nALTER DATABASE `a` CHARACTER SET latin1 ;\n"},
      {"mysql_script_check", "refused.sql", "SET NAMES gbk;\nSELECT '\xbf\\'; USE other; -- ';\n"},
      // A data block's rows before any structure block: the planner once counted them into no block.
      {"mysql_dump_layout", "rows-before-any-block.sql",
       "/*M!999999\\- eatin1_sw */;\n"
       "--\n"
       "-- Dumping data for table `a`\n"
       "--\n"
       "\n"
       "LOCK TABLES `a` WRITE/*!40000 ),\n"
       "(3,'z'); INSERT INTO `a` VALUES (7,'extra'),(8,'extra'0000 ALTER TABLE `a` ENAav6-12-30  1:21:51\n"
       "-3\n"
       "-30  1:21:51\n"},
      {"mysql_dump_layout", "dump.sql",
       "/*M!999999\\- enable the sandbox mode */ \n/*!40101 SET @OLD_SQL_MODE=@@SQL_MODE, "
       "SQL_MODE='NO_AUTO_VALUE_ON_ZERO' */;\n/*!40014 SET FOREIGN_KEY_CHECKS=0 */;\n"
       "--\n-- Table structure for table `t`\n--\n\nDROP TABLE IF EXISTS `t`;\nCREATE TABLE `t` (\n  `id` "
       "int "
       "NOT NULL AUTO_INCREMENT,\n  `ts` timestamp NOT NULL DEFAULT current_timestamp(),\n  `v` varchar(9) "
       "DEFAULT "
       "'a,b',\n  PRIMARY KEY (`id`)\n) ENGINE=InnoDB;\n\n--\n-- Dumping data for table `t`\n--\n\nLOCK "
       "TABLES "
       "`t` WRITE;\n/*!40000 ALTER TABLE `t` DISABLE KEYS */;\nINSERT INTO `t` VALUES (1,'2020-01-01 "
       "00:00:00','x'),(NULL,NULL,'y');\nINSERT INTO `t` (`v`) VALUES ('z') ON DUPLICATE KEY UPDATE "
       "`v`='w';\n"
       "/*!40000 ALTER TABLE `t` ENABLE KEYS */;\nUNLOCK TABLES;\n\n--\n-- Table structure for table "
       "`c`\n--\n\n"
       "CREATE TABLE `c` LIKE `t`;\n/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;\n"},
      {"mysql_session_effects", "block.sql",
       "\x01SET @s = @@time_zone;\nSET time_zone = '+05:00', @v = @w;\n/*!40101 SET sql_mode = @s */\n"
       "SET time_zone = @s;\nSET @@SESSION.sql_mode := IFNULL(@x, 'a');\nSET NAMES utf8mb4;\n"},
      {"pg_dump_scan", "dump.sql",
       "\\restrict aB3\nSET standard_conforming_strings = on;\nSELECT pg_catalog.set_config('search_path', "
       "'', "
       "false);\n\n--\n-- Name: t; Type: TABLE; Schema: public; Owner: u\n--\n\nCREATE TABLE public.t (id "
       "serial, v text);\n\n--\n-- Data for Name: t; Type: TABLE DATA; Schema: public; Owner: u\n--\n\n"
       "COPY public.t (id, v) FROM stdin;\n1\ta\n2\t\\N\n3\tc\n\\.\n\n--\n-- Data for Name: u; Type: TABLE "
       "DATA; Schema: public; Owner: u\n--\n\nINSERT INTO public.u VALUES (1, 'x''y', E'\\\\'), (2, "
       "now());\n\n"
       "--\n-- Name: t t_pkey; Type: CONSTRAINT; Schema: public; Owner: u\n--\n\nALTER TABLE ONLY public.t\n "
       "   "
       "ADD CONSTRAINT t_pkey PRIMARY KEY (id);\n\n\\unrestrict aB3\n"},
  };
  // A target may appear several times; create_directories accepts a folder that is already there.
  for (const auto& [target, name, text] : texts) {
    fs::create_directories(dir / target);
    put(dir / target / name, text);
  }
  // This makes no folder of its own. It relies on the loop above, where the "not-a-zip.bin" entry
  // has created migration_package; without such an entry the folder would have to be made here.
  for (const auto& [name, bytes] : migration_packages()) put(dir / "migration_package" / name, bytes);
  return 0;
}
