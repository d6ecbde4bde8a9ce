#include "db_engines/mariadb/mysql_parallel_import.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "db_engines/mariadb/mysql.h"
#include "db_engines/safe_clients.h"
#include "util/cpu_count.h"
#include "util/line_feed.h"
#include "util/subprocess.h"
#include "util/side_by_side.h"
#include "util/stage_clock.h"
#include "util/text.h"

namespace brenmoor::db_engines {

namespace fs = std::filesystem;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

constexpr auto chomp = util::without_line_end;

bool starts_with_word_ci(std::string_view s, std::string_view word) {
  if (s.size() <= word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != word[i]) return false;
  return s[word.size()] == ' ' || s[word.size()] == '\t';
}

//! Reads a mysqldump script line by line as the mysql client splits it into statements (quotes,
//! comments, executable comments, DELIMITER) and notes where its sections begin.
class MyDumpScan {
 public:
  void feed(std::string_view block) {
    lines_.feed(block, [this](std::string_view l) { line(l); });
  }

  //! Where the rest begins (the footer or what follows the structures), when the script is whole.
  std::optional<std::uint64_t> finish_rest() {
    lines_.finish([this](std::string_view l) { line(l); });
    if (bad_ || state_ != State::code || pending_ || delimiter_ != ";") return std::nullopt;
    return rest_begin_.value_or(size_);
  }

  std::optional<MysqlDumpLayout> finish(std::uint64_t min_data_bytes, std::uint64_t piece_bytes) {
    lines_.finish([this](std::string_view l) { line(l); });
    if (bad_ || state_ != State::code || pending_ || delimiter_ != ";") return std::nullopt;
    close_block(size_);
    MysqlDumpLayout out;
    out.size = size_;
    out.rest_begin = rest_begin_.value_or(size_);
    out.header_end = blocks_.empty() ? 0 : blocks_.front().range.first;
    out.structures_apart = foreign_keys_off_ && !sequence_;
    std::uint64_t total = 0;
    for (const auto& b : blocks_)
      if (b.data) total += b.range.second - b.range.first;
    if (piece_bytes == 0) {
      // Four pieces a client keep them all busy to the end.
      const auto clients = static_cast<std::uint64_t>(std::clamp(util::usable_cores(), 2, 8));
      piece_bytes = std::clamp<std::uint64_t>(total / (clients * 4), 1ull << 20, 64ull << 20);
    }
    // Each block's place in the order: whole blocks above a piece's size first, largest first;
    // a split table's pieces spread over the load by their share of it, so the clients write
    // different tables at once instead of queuing on one table's index; small whole blocks last.
    std::vector<std::pair<double, std::uint64_t>> keys;  // (place, -size) of each data range
    // Each table's structure by its name, when no other structure has that name.
    std::map<std::string, std::size_t> structure_of;
    std::set<std::string> named_twice;
    std::size_t structures = 0;
    std::set<std::string> data_named;
    for (const auto& b : blocks_) {
      if (b.data && !data_named.insert(b.name).second) named_twice.insert(b.name);
      if (b.data) continue;
      if (!b.name.empty() && !structure_of.emplace(b.name, structures).second) named_twice.insert(b.name);
      ++structures;
    }
    if (foreign_data_ || references_) structure_of.clear();
    std::vector<std::size_t> structure_index;  // of each data range
    auto add = [&](ByteRange r, double place, std::size_t structure = MysqlDumpLayout::kNone) {
      structure_index.push_back(structure);
      out.data.push_back(r);
      out.data_bytes += r.second - r.first;
      keys.emplace_back(place, r.second - r.first);
    };
    for (const auto& b : blocks_) {
      if (!b.data) {
        out.structures.push_back(b.range);
        out.structure_drops.push_back(b.drop);
        continue;
      }
      using S = Block::Shape;
      const bool splits = (b.shape == S::inserts || b.shape == S::after) && b.inserts.size() > 1 &&
                          b.inserts_end - b.inserts.front() > piece_bytes;
      if (!splits) {
        const auto own = structure_of.find(b.name);
        add(b.range, b.range.second - b.range.first > piece_bytes ? -1.0 : 2.0,
            own == structure_of.end() || named_twice.contains(b.name) ? MysqlDumpLayout::kNone : own->second);
        continue;
      }
      // A large table's INSERTs go in pieces to several clients at once, without its LOCK TABLES
      // (which would hold the others off); what follows them (its triggers) runs once all are in.
      // Its first INSERT runs before, alone: with the header's checks off MariaDB locks the whole
      // of an empty table for the first insert, and two clients starting on it would deadlock.
      out.first_inserts.push_back({b.inserts[0], b.inserts[1]});
      std::vector<ByteRange> pieces;
      std::uint64_t begin = b.inserts[1];
      for (std::size_t i = 2; i <= b.inserts.size(); ++i) {
        const std::uint64_t cut = i < b.inserts.size() ? b.inserts[i] : b.inserts_end;
        if (cut - begin >= piece_bytes || i == b.inserts.size()) {
          pieces.emplace_back(begin, cut);
          begin = cut;
        }
      }
      for (std::size_t i = 0; i < pieces.size(); ++i)
        add(pieces[i], (static_cast<double>(i) + 0.5) / static_cast<double>(pieces.size()));
      if (b.inserts_end < b.range.second) out.after_data.push_back({b.inserts_end, b.range.second});
    }
    if (out.data.size() < 2 || out.data_bytes < min_data_bytes) return std::nullopt;
    if (exact_) {
      out.table_rows.emplace();
      for (const auto& b : blocks_)
        if (b.data && !b.table.empty()) out.table_rows->emplace_back(b.table, b.rows);
    }
    std::vector<std::size_t> order(out.data.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return keys[a].first != keys[b].first ? keys[a].first < keys[b].first : keys[a].second > keys[b].second;
    });
    std::vector<ByteRange> sorted;
    for (std::size_t i : order) {
      sorted.push_back(out.data[i]);
      out.data_structure.push_back(structure_index[i]);
    }
    out.data = std::move(sorted);
    return out;
  }

 private:
  enum class State { code, single_quote, double_quote, backtick, comment };
  struct Block {
    bool data = false;
    ByteRange range;
    // The INSERTs of a data block, when it reads LOCK TABLES, DISABLE KEYS, INSERTs, then the rest.
    enum class Shape { head, inserts, after, other } shape = Shape::head;
    std::vector<std::uint64_t> inserts;  // where each begins
    std::uint64_t inserts_end = 0;
    std::string name;        // as its heading names it, quotes and all
    int statements = 0;
    ByteRange drop{0, 0};    // a structure's first statement when it drops its own table
    std::string table;       // the table its INSERTs name
    std::uint64_t rows = 0;  // the rows they carry
  };

  void line(std::string_view l) {
    const std::uint64_t at = size_;
    size_ += l.size();
    if (state_ == State::code && !pending_ && top_line(chomp(l), at)) return;
    lex(l);
  }

  // A line where no statement is under way. True when it is a client command, not SQL.
  bool top_line(std::string_view l, std::uint64_t at) {
    if (l == "/*M!999999\\- enable the sandbox mode */" || l == "/*M!999999\\- enable the sandbox mode */ ") {
      if (!blocks_.empty() || at != 0) bad_ = true;
      return true;  // the client's own command, on the first line only
    }
    if (starts_with_word_ci(l, "delimiter")) {
      std::string_view d = l.substr(10);
      while (!d.empty() && (d.front() == ' ' || d.front() == '\t')) d.remove_prefix(1);
      while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.remove_suffix(1);
      if (d.empty() || blocks_.empty()) bad_ = true;  // the header holds settings only
      delimiter_ = std::string(d);
      return true;
    }
    const bool blank = l.empty() || l == "--" || starts_with(l, "-- ") || l.front() == '#' ||
                       l.find_first_not_of(" \t") == std::string_view::npos;
    if (rest_begin_) {
      if (!blank) statement_head(l);
      return false;
    }
    if (starts_with(l, "-- ")) {
      if (starts_with(l, "-- Table structure for table `") || starts_with(l, "-- Temporary table structure for view `") ||
          starts_with(l, "-- Sequence structure for `")) {
        sequence_ = sequence_ || starts_with(l, "-- Sequence structure for `");
        open_block(false, at, l);
      }
      else if (starts_with(l, "-- Dumping data for table `"))
        open_block(true, at, l);
      else if (!blocks_.empty())
        begin_rest(at);
      return false;
    }
    if (blank) return false;
    statement_head(l);
    if (open_ && !blocks_.back().data && blocks_.back().statements++ == 0 && !blocks_.back().name.empty() &&
        l == "DROP TABLE IF EXISTS " + blocks_.back().name + ";")
      blocks_.back().drop = {at, at + l.size()};
    if (open_ && blocks_.back().data) data_statement(blocks_.back(), l, at);
    if (blocks_.empty()) {
      // Session settings in executable comments, and the sandbox line; a USE or a CREATE DATABASE
      // would point the clients elsewhere.
      const bool setting = starts_with(l, "/*!") && l.find(" SET ") != std::string_view::npos;
      if (!setting) bad_ = true;
      // The last word on the checks in the header holds for every client.
      constexpr std::string_view kChecks = "FOREIGN_KEY_CHECKS=";
      if (const auto at = l.rfind(kChecks); setting && at != std::string_view::npos && at + kChecks.size() < l.size())
        foreign_keys_off_ = l[at + kChecks.size()] == '0';
    } else if (starts_with(l, "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;")) {
      begin_rest(at);  // the footer: what follows runs after every block, as in the script
    }
    return false;
  }

  // A statement begins with line `l`: whether it is one mysqldump writes that adds or removes no
  // rows but a plain INSERT's own (counted as it is read).
  void statement_head(std::string_view l) {
    counting_ = creating_ = setting_ = false;
    depth_ = opens_ = head_opens_ = 0;
    const bool data = open_ && blocks_.back().data;
    if (known_statement(l, data)) return;
    exact_ = false;
    // A data block's statement that may touch another table: every structure is made first.
    if (data) foreign_data_ = true;
  }

  bool known_statement(std::string_view l, bool data) {
    if (data && starts_with(l, "INSERT INTO `")) {
      Block& b = blocks_.back();
      std::string name;
      std::size_t i = 13;
      for (; i < l.size(); ++i) {
        if (l[i] == '`' && i + 1 < l.size() && l[i + 1] == '`') {
          name += '`';
          ++i;
        } else if (l[i] == '`') {
          break;
        } else {
          name += l[i];
        }
      }
      const std::string_view after = i < l.size() ? l.substr(i + 1) : std::string_view();
      const bool columns = starts_with(after, " (");
      const bool values = after == " VALUES" || starts_with(after, " VALUES (");
      if (name.empty() || (!b.table.empty() && b.table != name) || (!columns && !values)) {
        return false;
      }
      b.table = name;
      counting_ = true;
      head_opens_ = columns ? 1 : 0;
      return true;
    }
    // A version comment's text is read as code: its statement is judged by its words.
    std::string_view words = l;
    if (starts_with(words, "/*!") || starts_with(words, "/*M!")) {
      words.remove_prefix(words[2] == '!' ? 3 : 4);
      while (!words.empty() && std::isdigit(static_cast<unsigned char>(words.front()))) words.remove_prefix(1);
      while (!words.empty() && words.front() == ' ') words.remove_prefix(1);
    }
    auto is = [&words](std::string_view w) { return starts_with_word_ci(words, w); };
    if (starts_with(words, "CREATE*/") || starts_with(words, "CREATE TABLE `") || starts_with(words, "CREATE VIEW ") ||
        starts_with(words, "CREATE ALGORITHM") || starts_with(words, "VIEW `") || starts_with(words, "TRIGGER ")) {
      // A table's structure never reads rows; one that does (CREATE ... SELECT) fills the table.
      creating_ = starts_with(words, "CREATE TABLE `");
      // An event runs on its own schedule, the moment it is made if it says so.
      if (starts_with(words, "CREATE*/") && l.find(" EVENT ") != std::string_view::npos) exact_ = false;
      return true;
    }
    if (starts_with(words, "CREATE DEFINER") || starts_with(words, "CREATE FUNCTION ") ||
        starts_with(words, "CREATE PROCEDURE "))
      return true;
    if (starts_with(words, "CREATE EVENT ")) {
      exact_ = false;
      return true;
    }
    if (is("set")) {
      setting_ = true;
      return true;
    }
    if (starts_with(words, "DROP TABLE IF EXISTS `") || starts_with(words, "DROP VIEW IF EXISTS `") ||
        starts_with(words, "DROP TRIGGER ") || starts_with(words, "DROP EVENT ") || starts_with(words, "DROP FUNCTION ") ||
        starts_with(words, "DROP PROCEDURE ") || starts_with(words, "ALTER DATABASE ") ||
        starts_with(words, "ALTER EVENT "))
      return true;
    if (data && (starts_with(words, "LOCK TABLES `") || starts_with(words, "UNLOCK TABLES") ||
                 (starts_with(words, "ALTER TABLE `") &&
                  (l.find("` DISABLE KEYS */;") != std::string_view::npos ||
                   l.find("` ENABLE KEYS */;") != std::string_view::npos))))
      return true;
    return false;
  }

  // The statement under way may run code that reaches any table: no tally, and in a data block
  // every structure is made first.
  void calls_code() {
    exact_ = false;
    if (open_ && blocks_.back().data) foreign_data_ = true;
  }

  // The word that ends just before `l[i]` (spaces between), in lower case.
  static std::string lower_word_before(std::string_view l, std::size_t i) {
    std::size_t end = i;
    while (end > 0 && l[end - 1] == ' ') --end;
    std::size_t begin = end;
    while (begin > 0 && (std::isalnum(static_cast<unsigned char>(l[begin - 1])) || l[begin - 1] == '_')) --begin;
    std::string w(l.substr(begin, end - begin));
    for (auto& ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return w;
  }

  // A character of code (not quoted, not a comment) of the statement under way.
  void code_char(std::string_view l, std::size_t i) {
    const char c = l[i];
    auto word_char = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '$'; };
    const auto word_at = [&](std::string_view w) {
      if ((i > 0 && word_char(l[i - 1])) || i + w.size() > l.size()) return false;
      for (std::size_t k = 0; k < w.size(); ++k)
        if (std::tolower(static_cast<unsigned char>(l[i + k])) != w[k]) return false;
      return i + w.size() == l.size() || !word_char(l[i + w.size()]);
    };
    if (creating_ && (c == 'S' || c == 's') && word_at("select")) exact_ = false;
    // A key naming another table: a load under LOCK TABLES locks the tables its keys name as they
    // stand, so a table made beside it meanwhile is refused. Every structure is then made first.
    if ((c == 'R' || c == 'r') && word_at("references")) references_ = true;
    // A value that calls something (a stored function may change rows, of any table): mysqldump
    // writes literals alone, and only IFNULL in its settings.
    if ((setting_ && c == '(' && lower_word_before(l, i) != "ifnull") || (counting_ && c == '(' && depth_ > 0))
      calls_code();
    if (!counting_) return;
    if (c == '(') {
      if (depth_ == 0) ++opens_;
      ++depth_;
    } else if (c == ')') {
      --depth_;
      if (depth_ == 0 && opens_ > head_opens_) ++blocks_.back().rows;
    } else if (depth_ == 0 && opens_ > head_opens_ && c != ',' && !std::isspace(static_cast<unsigned char>(c))) {
      exact_ = false;  // ON DUPLICATE KEY UPDATE, RETURNING, ...: not rows alone
    }
  }

  // A statement of a data block begins at `at`.
  static void data_statement(Block& b, std::string_view l, std::uint64_t at) {
    using S = Block::Shape;
    const bool insert = starts_with(l, "INSERT INTO `");
    if (b.shape == S::head) {
      if (insert)
        b.shape = S::inserts;
      else if (!starts_with(l, "LOCK TABLES `") && !starts_with(l, "/*!40000 ALTER TABLE `"))
        b.shape = S::other;
    } else if (b.shape == S::inserts && !insert) {
      b.shape = S::after;
      b.inserts_end = at;
    } else if (b.shape == S::after && insert) {
      b.shape = S::other;
    }
    if (insert && b.shape == S::inserts) b.inserts.push_back(at);
  }

  void open_block(bool data, std::uint64_t at, std::string_view heading) {
    if (delimiter_ != ";") bad_ = true;
    close_block(at);
    blocks_.push_back({data, {at, at}});
    if (const auto q = heading.find(" `"); q != std::string_view::npos) blocks_.back().name = heading.substr(q + 1);
    open_ = true;
  }

  void close_block(std::uint64_t at) {
    if (open_) {
      auto& b = blocks_.back();
      b.range.second = at;
      if (b.shape == Block::Shape::inserts) b.inserts_end = at;
    }
    open_ = false;
  }

  void begin_rest(std::uint64_t at) {
    if (delimiter_ != ";") bad_ = true;
    close_block(at);
    rest_begin_ = at;
  }

  void lex(std::string_view l) {
    // Inside a quoted value only the quote and the backslash matter: the value is skipped to the
    // next of them, each found once per line (values are most of a dump's bytes).
    const std::size_t none = std::string_view::npos;
    std::size_t slash_at = none, quote_at = none;
    char quote_of = 0;
    auto next_of = [&l](char ch, std::size_t from) {
      const void* p = std::memchr(l.data() + from, ch, l.size() - from);
      return p ? static_cast<std::size_t>(static_cast<const char*>(p) - l.data()) : l.size();
    };
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (state_ == State::single_quote || state_ == State::double_quote) {
        const char q = state_ == State::single_quote ? '\'' : '"';
        if (slash_at == none || slash_at < i) slash_at = next_of('\\', i);
        if (quote_of != q || quote_at == none || quote_at < i) {
          quote_at = next_of(q, i);
          quote_of = q;
        }
        i = std::min(slash_at, quote_at);
        if (i >= l.size()) break;
        if (l[i] == '\\') {
          ++i;
        } else if (i + 1 < l.size() && l[i + 1] == q) {
          ++i;
        } else {
          state_ = State::code;
        }
        continue;
      }
      const char c = l[i];
      const char n = i + 1 < l.size() ? l[i + 1] : '\0';
      switch (state_) {
        case State::single_quote:
        case State::double_quote:
          break;
        case State::backtick:
          if (c == '`') {
            if (n == '`')
              ++i;
            else
              state_ = State::code;
          }
          break;
        case State::comment:
          if (c == '*' && n == '/') {
            state_ = State::code;
            ++i;
          }
          break;
        case State::code:
          if (c == '#' || (c == '-' && n == '-' && (i + 2 >= l.size() || std::isspace(static_cast<unsigned char>(l[i + 2])))))
            return;  // to the end of the line
          if (c == '/' && n == '*') {
            const bool executable = i + 2 < l.size() && (l[i + 2] == '!' || l[i + 2] == 'M');
            if (!executable) {
              state_ = State::comment;
              ++i;
              break;
            }
          }
          if (l.compare(i, delimiter_.size(), delimiter_) == 0) {
            pending_ = false;
            if (counting_ && depth_ != 0) exact_ = false;
            counting_ = creating_ = setting_ = false;
            i += delimiter_.size() - 1;
            break;
          }
          code_char(l, i);
          if (std::isspace(static_cast<unsigned char>(c))) break;
          pending_ = true;
          if (c == '\'') state_ = State::single_quote;
          if (c == '"') state_ = State::double_quote;
          if (c == '`') state_ = State::backtick;
          break;
      }
    }
  }

  State state_ = State::code;
  bool pending_ = false;  // statement text since the last delimiter
  std::string delimiter_ = ";";
  std::vector<Block> blocks_;
  bool open_ = false;
  std::optional<std::uint64_t> rest_begin_;
  bool bad_ = false;
  bool foreign_keys_off_ = false;  // the header's settings turn the checks off
  bool sequence_ = false;          // a sequence is among the structures
  // The rows of the data blocks are exactly what their INSERTs carry (see statement_head).
  bool exact_ = true;
  bool references_ = false;  // a statement names a key's other table
  bool foreign_data_ = false;  // a data block holds a statement mysqldump does not write there
  bool counting_ = false;  // in a counted INSERT
  bool creating_ = false;  // in a CREATE TABLE
  bool setting_ = false;   // in a SET
  int depth_ = 0;          // parentheses open in the counted INSERT
  int opens_ = 0;          // its parentheses opened at depth 0
  int head_opens_ = 0;     // of those, its column list's
  util::LineFeed lines_;
  std::uint64_t size_ = 0;
};

}  // namespace

namespace {

void scan_file(const fs::path& script, MyDumpScan& scan) {
  std::ifstream in(script, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open SQL script: " + script.string());
  std::vector<char> buf(4u << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    scan.feed(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  if (in.bad()) throw std::runtime_error("Cannot read SQL script: " + script.string());
}

}  // namespace

std::optional<MysqlDumpLayout> plan_mysqldump_import(const fs::path& script, std::uint64_t min_data_bytes,
                                                     std::uint64_t piece_bytes) {
  MyDumpScan scan;
  scan_file(script, scan);
  return scan.finish(min_data_bytes, piece_bytes);
}

std::optional<std::uint64_t> mysqldump_data_place(const fs::path& script) {
  MyDumpScan scan;
  scan_file(script, scan);
  return scan.finish_rest();
}

// ---- running ----------------------------------------------------------------------------------------

namespace {

using Item = std::vector<ByteRange>;

class Clients {
 public:
  Clients(const fs::path& script, const MysqlDumpLayout& layout, const MysqlImportOptions& o)
      : script_(script), layout_(layout), o_(o), cmd_(mysql_script_command(resolve_mysql_client(), o.creds, o.database)) {}

  //! `ranges` after the header on `workers` clients, each taking the next range in order. False
  //! after a stop or a failure.
  bool phase(const std::vector<ByteRange>& ranges, int workers, bool counts) {
    std::vector<Item> items;
    items.reserve(ranges.size());
    for (const auto& r : ranges) items.push_back({r});
    return phase(items, workers, counts);
  }
  //! The same with items of several ranges, each item's on one client in its order.
  bool phase(const std::vector<Item>& ranges, int workers, bool counts) {
    if (counts)
      for (const auto& item : ranges)
        for (const auto& r : item) counted_total_ += r.second - r.first;
    std::atomic<std::size_t> next{0};
    bool ended = false;
    std::uint64_t seen = sent_.load();
    auto moved = std::chrono::steady_clock::now();
    util::run_side_by_side(
        workers,
        [&](int) {
          try {
            client(ranges, next, counts);
          } catch (const std::exception& e) {
            fail(e.what());
          }
        },
        std::chrono::milliseconds(50),
        [&] {
          if (o_.stop && o_.stop()) stopped_ = true;
          const auto now = std::chrono::steady_clock::now();
          if (const auto sent = sent_.load(); sent != seen) {
            seen = sent;
            moved = now;
          } else if (o_.stall_limit && now - moved >= *o_.stall_limit && !stopped_ && !failed_) {
            fail("mysql took nothing more of the script for " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*o_.stall_limit).count()) +
                 " s and was stopped (stalled)");
          }
          if (o_.on_progress && counts && counted_total_ > 0)
            o_.on_progress(static_cast<double>(loaded_.load()) / static_cast<double>(counted_total_));
          report_bytes();
          if ((stopped_ || failed_) && !ended) {
            ended = true;  // the other clients end now, not when their blocks are done
            std::lock_guard lock(mu_);
            for (auto& c : children_)
              if (c) c->request_terminate();
          }
        });
    report_bytes();
    if (o_.stop && o_.stop()) stopped_ = true;
    used_ = std::max(used_, workers);
    return !stopped_ && !failed_;
  }

  bool stopped() const { return stopped_; }
  const std::string& error() const { return error_; }
  int used() const { return used_; }

 private:
  void report_bytes() const {
    if (o_.on_bytes) o_.on_bytes(std::min(layout_.header_end + script_sent_.load(), layout_.size), layout_.size);
  }
  void client(const std::vector<Item>& ranges, std::atomic<std::size_t>& next, bool counts) {
    // A client that ended early closes the pipe: the write fails instead of signalling the process.
    sigset_t pipe_sig;
    sigemptyset(&pipe_sig);
    sigaddset(&pipe_sig, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_sig, nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    util::SubprocessOptions so;
    so.argv = cmd_.argv;
    so.env = util::empty_environment(std::vector<std::pair<std::string, std::string>>(cmd_.env.begin(), cmd_.env.end()));
    so.stdin_file = "/proc/self/fd/" + std::to_string(fds[0]);
    so.stderr_tail_lines = 10;
    std::shared_ptr<util::Subprocess> child;
    try {
      child = util::Subprocess::start(std::move(so));
    } catch (...) {
      ::close(fds[0]);
      ::close(fds[1]);
      throw;
    }
    ::close(fds[0]);
    std::size_t slot;
    {
      std::lock_guard lock(mu_);
      slot = children_.size();
      children_.push_back(child);
      if (stopped_ || failed_) child->request_terminate();
    }
    const int script = ::open(script_.c_str(), O_RDONLY | O_CLOEXEC);
    bool fed = script >= 0 && send(fds[1], script, {0, layout_.header_end}, false, false);
    for (std::size_t i; fed && !stopped_ && !failed_ && (i = next++) < ranges.size();)
      for (const auto& r : ranges[i]) fed = fed && send(fds[1], script, r, counts, true);
    if (script >= 0) ::close(script);
    ::close(fds[1]);
    const auto status = child->wait();
    {
      std::lock_guard lock(mu_);
      children_[slot].reset();
    }
    struct timespec zero{};
    while (sigtimedwait(&pipe_sig, nullptr, &zero) > 0) {
    }
    if (stopped_) return;
    if (script < 0) throw std::runtime_error("Cannot read SQL script: " + script_.string());
    if (!status || status->exit_code != 0) {
      const std::string err = mysql_client_error(child->stderr_tail());
      if (!failed_) fail(err.empty() ? "mysql exit code " + std::to_string(status ? status->exit_code : -1) : err);
    } else if (!fed && !failed_) {
      fail("mysql ended before its input");
    }
  }

  bool send(int to, int from, ByteRange r, bool counts, bool script_part) {
    std::vector<char> buf(1u << 20);
    for (std::uint64_t pos = r.first; pos < r.second;) {
      if (stopped_ || failed_) return false;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), r.second - pos));
      const ssize_t got = ::pread(from, buf.data(), want, static_cast<off_t>(pos));
      if (got <= 0) return false;
      blank_out(buf.data(), pos, static_cast<std::uint64_t>(got));
      const auto kept = static_cast<ssize_t>(drop_out(buf.data(), pos, static_cast<std::uint64_t>(got)));
      if (script_part) script_sent_ += static_cast<std::uint64_t>(got - kept);
      for (ssize_t off = 0; off < kept;) {
        const ssize_t w = ::write(to, buf.data() + off, static_cast<std::size_t>(kept - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        off += w;
        sent_ += static_cast<std::uint64_t>(w);
        if (script_part) script_sent_ += static_cast<std::uint64_t>(w);
      }
      pos += static_cast<std::uint64_t>(got);
      if (counts) loaded_ += static_cast<std::uint64_t>(got);
    }
    // Each block ends on a line end; one more keeps the next block's first line its own.
    return r.second == r.first || ::write(to, "\n", 1) == 1;
  }

  //! The blanked bytes of [pos, pos + size) in `buf` become spaces; their line ends stay.
  void blank_out(char* buf, std::uint64_t pos, std::uint64_t size) const {
    const auto& b = o_.blanks;
    auto it = std::upper_bound(b.begin(), b.end(), pos, [](std::uint64_t p, const ByteRange& r) { return p < r.second; });
    for (; it != b.end() && it->first < pos + size; ++it)
      for (std::uint64_t k = std::max(it->first, pos); k < std::min(it->second, pos + size); ++k)
        if (buf[k - pos] != '\n') buf[k - pos] = ' ';
  }

  //! `buf` ([pos, pos + size) of the script) without its dropped bytes but their line ends; the
  //! bytes left.
  std::uint64_t drop_out(char* buf, std::uint64_t pos, std::uint64_t size) const {
    const auto& d = o_.drops;
    auto it = std::upper_bound(d.begin(), d.end(), pos, [](std::uint64_t p, const ByteRange& r) { return p < r.second; });
    if (it == d.end() || it->first >= pos + size) return size;
    std::uint64_t out = 0;
    for (std::uint64_t k = 0; k < size; ++k) {
      while (it != d.end() && it->second <= pos + k) ++it;
      const bool dropped = it != d.end() && it->first <= pos + k;
      if (!dropped || buf[k] == '\n') buf[out++] = buf[k];
    }
    return out;
  }

  void fail(const std::string& message) {
    std::lock_guard lock(mu_);
    if (!failed_) error_ = message;
    failed_ = true;
  }

  const fs::path& script_;
  const MysqlDumpLayout& layout_;
  const MysqlImportOptions& o_;
  const ClientCommand cmd_;
  std::mutex mu_;
  std::vector<std::shared_ptr<util::Subprocess>> children_;
  std::atomic<bool> stopped_{false}, failed_{false};
  std::atomic<std::uint64_t> loaded_{0};
  std::uint64_t counted_total_ = 0;  // the bytes of the phases whose share is reported
  std::atomic<std::uint64_t> sent_{0};  // every byte written to a client
  std::atomic<std::uint64_t> script_sent_{0};  // the same without the header each client gets
  std::string error_;
  int used_ = 0;
};

}  // namespace

MysqlImportResult import_mysql_script(const fs::path& script, const MysqlImportOptions& o) {
  std::error_code ec;
  MysqlDumpLayout whole;
  whole.size = fs::file_size(script, ec);
  if (ec) throw std::runtime_error("Cannot open SQL script: " + script.string());
  Clients clients(script, whole, o);
  MysqlImportResult r;
  if (!clients.phase({{0, whole.size}}, 1, false)) r.code = clients.stopped() ? -1 : 1;
  r.error = clients.error();
  return r;
}

namespace {

//! The tables made by the client that loads their data (see MysqlDumpLayout::data_structure): for
//! each structure, whether it is made so.
std::vector<bool> joined_structures(const MysqlDumpLayout& layout) {
  std::vector<bool> joined(layout.structures.size(), false);
  if (!layout.structures_apart) return joined;
  for (const auto k : layout.data_structure)
    if (k < joined.size()) joined[k] = true;
  return joined;
}

//! `o` with the own-table DROPs of the tables made with their data left out: in a database that held
//! no table as the load began, no other statement makes that table first.
MysqlImportOptions without_idle_drops(const MysqlDumpLayout& layout, const MysqlImportOptions& o) {
  MysqlImportOptions out = o;
  if (!o.into_empty) return out;
  const auto joined = joined_structures(layout);
  for (std::size_t k = 0; k < joined.size() && k < layout.structure_drops.size(); ++k)
    if (joined[k] && layout.structure_drops[k].second > layout.structure_drops[k].first)
      out.drops.push_back(layout.structure_drops[k]);
  std::sort(out.drops.begin(), out.drops.end());
  return out;
}

}  // namespace

MysqlImportResult import_mysqldump_parallel(const fs::path& script, const MysqlDumpLayout& layout,
                                            const MysqlImportOptions& options) {
  const MysqlImportOptions o = without_idle_drops(layout, options);
  Clients clients(script, layout, o);
  const int n = o.connections > 0 ? o.connections : std::clamp(util::usable_cores(), 2, 8);
  MysqlImportResult r;
  util::StageClock clock;
  auto end = [&] {
    r.code = clients.stopped() ? -1 : 1;
    r.error = clients.error();
    r.connections = clients.used();
    return r;
  };
  // Each CREATE TABLE is a durable change of the server's dictionary, and the server writes those of
  // several sessions together: 2000 tables took 3.6 s over four clients, 11.9 s on one.
  const int makers = layout.structures_apart ? std::min<int>(n, static_cast<int>(layout.structures.size())) : 1;
  std::vector<Item> data;
  for (const auto& d : layout.data) data.push_back({d});
  if (makers > 1) {
    // A table whose data is one block is made by the client that loads it, just before: the
    // clients write rows while others wait on the dictionary. The rest (views' stand-ins, the
    // tables loaded in pieces) are made first.
    const auto joined = joined_structures(layout);
    for (std::size_t i = 0; i < data.size() && i < layout.data_structure.size(); ++i)
      if (const auto k = layout.data_structure[i]; k < joined.size() && joined[k])
        data[i] = {{layout.structures[k], layout.data[i]}};
    std::vector<ByteRange> alone;
    for (std::size_t i = 0; i < layout.structures.size(); ++i)
      if (!joined[i]) alone.push_back(layout.structures[i]);
    if (!alone.empty() && !clients.phase(alone, std::min<int>(n, static_cast<int>(alone.size())), false)) return end();
    if (!layout.first_inserts.empty() && !clients.phase(layout.first_inserts, 1, false)) return end();
  } else {
    std::vector<ByteRange> first = layout.structures;
    first.insert(first.end(), layout.first_inserts.begin(), layout.first_inserts.end());
    if (!clients.phase(first, 1, false)) return end();
  }
  clock.mark("structures");
  if (!clients.phase(data, std::min<int>(n, static_cast<int>(data.size())), true)) return end();
  clock.mark("structures with data");
  if (o.on_progress) o.on_progress(1.0);
  // What follows the split tables' data, then the rest, in order on one client.
  std::vector<ByteRange> tail = layout.after_data;
  if (layout.rest_begin < layout.size) tail.emplace_back(layout.rest_begin, layout.size);
  if (!tail.empty() && !clients.phase(tail, 1, false)) return end();
  clock.mark("rest");
  r.stages = clock.text();
  r.connections = clients.used();
  r.blocks = layout.data.size();
  return r;
}

}  // namespace brenmoor::db_engines
