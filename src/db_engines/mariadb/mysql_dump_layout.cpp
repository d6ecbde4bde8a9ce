// Where a mysqldump script may be cut for the parallel load, and what it proves about the cuts.
#include "db_engines/mariadb/mysql_parallel_import.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "db_engines/mariadb/mysql_load_order.h"
#include "db_engines/mariadb/mysql_session_effects.h"
#include "util/cpu_count.h"
#include "util/line_feed.h"
#include "util/text.h"

#include <spdlog/spdlog.h>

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
//! comments, executable comments, DELIMITER) and notes where its sections begin. Every statement
//! is judged where it begins, at a line's start or after another on the same line. A block whose
//! statements cannot be proven to mean the same on a session of its own (a setting it leaves
//! changed, a user variable it reads, a statement mysqldump does not write there, a table made
//! again) begins the rest: from there the script loads on one client, in order.
class MyDumpScan {
 public:
  //! `proving`: whether it also proves where the script may be cut (else it finds its sections alone).
  MyDumpScan(const MysqlServerKind& server, bool proving) : server_(server), proving_(proving) {}
  void feed(std::string_view block) {
    lines_.feed(block, [this](std::string_view l) { line(l); });
  }

  //! Where the rest begins (the footer or what follows the structures), when the script is whole.
  //! What began the rest, or kept the script from being cut; empty: nothing did.
  const std::string& why() const { return why_; }

  std::optional<std::uint64_t> finish_rest() {
    lines_.finish([this](std::string_view l) { line(l); });
    if (bad_ || state_ != State::code || pending_ || delimiter_ != ";") return std::nullopt;
    return rest_begin_.value_or(size_);
  }

  std::optional<MysqlDumpLayout> finish(std::uint64_t min_data_bytes, std::uint64_t piece_bytes) {
    lines_.finish([this](std::string_view l) { line(l); });
    if (bad_ || unsplit_ || state_ != State::code || pending_ || delimiter_ != ";") return std::nullopt;
    close_block(size_);
    MysqlDumpLayout out;
    out.size = size_;
    out.rest_begin = rest_begin_.value_or(size_);
    out.in_order = why_;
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
      bool splits = (b.shape == S::inserts || b.shape == S::after) && b.inserts.size() > 1 &&
                    b.inserts_end - b.inserts.front() > piece_bytes;
      // Rows whose stored values hang on their order stay one block, on one client, in order.
      if (splits && !b.order.empty()) {
        out.kept_whole.push_back("table " + b.name + " loads in order: " + b.order);
        splits = false;
      }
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
    // With the checks on, a row naming another table's key would be refused before that row is in.
    if (references_ && !foreign_keys_off_) return std::nullopt;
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
    bool locked = false;     // a LOCK TABLES of it is not undone yet
    std::string order;       // why its rows may not go in pieces (a column the server fills)
  };

  void line(std::string_view l) {
    const std::uint64_t at = size_;
    size_ += l.size();
    collect_from_ = 0;
    judged_ = false;
    if (state_ == State::code && !pending_ && top_line(chomp(l), at)) return;
    lex(l, at);
  }

  // A line where no statement is under way. True when the client takes it whole (a client command
  // or a comment line), not as SQL.
  bool top_line(std::string_view l, std::uint64_t at) {
    if (l == "/*M!999999\\- enable the sandbox mode */" || l == "/*M!999999\\- enable the sandbox mode */ ") {
      if (!blocks_.empty() || at != 0) bad_ = true;
      return true;  // the client's own command, on the first line only
    }
    if (starts_with_word_ci(l, "delimiter")) {
      std::string_view d = l.substr(10);
      while (!d.empty() && (d.front() == ' ' || d.front() == '\t')) d.remove_prefix(1);
      while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.remove_suffix(1);
      if (d.empty() || in_header()) bad_ = true;  // the header holds settings only
      delimiter_ = std::string(d);
      return true;
    }
    // The client skips a line that starts so while no statement is under way.
    if (starts_with(l, "--") || starts_with(l, "#")) {
      if (rest_begin_ || !starts_with(l, "-- ")) return true;
      if (starts_with(l, "-- Table structure for table `") || starts_with(l, "-- Temporary table structure for view `") ||
          starts_with(l, "-- Sequence structure for `")) {
        sequence_ = sequence_ || starts_with(l, "-- Sequence structure for `");
        open_block(false, at, l);
      } else if (starts_with(l, "-- Dumping data for table `")) {
        open_block(true, at, l);
      } else if (!blocks_.empty()) {
        begin_rest(at);
      }
      return true;
    }
    if (l.find_first_not_of(" \t\r") == std::string_view::npos) return false;
    // The footer: what follows runs after every block, as in the script.
    if (!blocks_.empty() && !rest_begin_ && starts_with(l, "/*!40103 SET TIME_ZONE=@OLD_TIME_ZONE */;")) begin_rest(at);
    judged_ = true;
    statement_head(l, true, at);
    return false;
  }

  // A statement begins with `l` (to its line's end), at a line's start or not: whether it is one
  // mysqldump writes that adds or removes no rows but a plain INSERT's own (counted as it is read),
  // and, in a block, one whose meaning does not depend on the blocks run before it.
  void statement_head(std::string_view l, bool line_start, std::uint64_t at) {
    counting_ = creating_ = setting_ = stored_ = collecting_ = create_collecting_ = false;
    depth_ = opens_ = head_opens_ = create_depth_ = 0;
    watch_.clear();
    const bool data = open_ && blocks_.back().data;
    if (!known_statement(l, data)) {
      exact_ = false;
      // A data block's statement that may touch another table: every structure is made first.
      if (data) foreign_data_ = true;
    }
    if (in_header()) {
      // Session settings in executable comments, and the sandbox line; a USE or a CREATE DATABASE
      // would point the clients elsewhere.
      const bool setting = starts_with(l, "/*!") && l.find(" SET ") != std::string_view::npos;
      if (!setting) bad_ = true;
      // The last word on the checks in the header holds for every client.
      constexpr std::string_view kChecks = "FOREIGN_KEY_CHECKS=";
      if (const auto k = l.rfind(kChecks); setting && k != std::string_view::npos && k + kChecks.size() < l.size())
        foreign_keys_off_ = l[k + kChecks.size()] == '0';
      // Whether an id 0 is stored as 0: the header's last sql_mode, when it is a plain string.
      const std::string up = util::upper_ascii(std::string(l));
      if (const auto k = up.rfind("SQL_MODE=");
          setting && k != std::string::npos && (k == 0 || up[k - 1] != '_')) {
        const auto end = up.find('\'', k + 10);
        no_auto_zero_ = k + 9 < up.size() && up[k + 9] == '\'' && end != std::string::npos &&
                        up.substr(k + 10, end - k - 10).find("NO_AUTO_VALUE_ON_ZERO") != std::string::npos;
      }
    }
    // A setting in a block or after them is followed whole, once its delimiter is read.
    if (setting_ && !in_header()) {
      collecting_ = true;
      set_text_.clear();
    }
    if (!open_) {
      if (rest_begin_ && remade(l)) exact_ = false;  // a table of the tally dropped or made again
      return;
    }
    Block& b = blocks_.back();
    if (!line_start || !mysqldump_writes(b, l)) unproven("a statement mysqldump does not write there");
    if (!open_) return;
    if (creating_ && !b.data) {
      create_collecting_ = true;  // its columns are read at its end
      create_text_.clear();
    }
    if (!b.data && b.statements++ == 0 && l == "DROP TABLE IF EXISTS " + b.name + ";") b.drop = {at, at + l.size()};
    if (b.data) data_statement(b, l, at);
    if (starts_with(l, "LOCK TABLES ")) b.locked = true;
    if (starts_with(l, "UNLOCK TABLES;")) b.locked = false;
  }

  bool in_header() const { return blocks_.empty() && !rest_begin_; }

  // `l`, a statement's start, with a version comment's opening left out.
  static std::string_view words_of(std::string_view l) {
    if (starts_with(l, "/*!") || starts_with(l, "/*M!")) {
      l.remove_prefix(l[2] == '!' ? 3 : 4);
      while (!l.empty() && std::isdigit(static_cast<unsigned char>(l.front()))) l.remove_prefix(1);
      while (!l.empty() && l.front() == ' ') l.remove_prefix(1);
    }
    return l;
  }

  // Whether statement `l` is one mysqldump writes in block `b`, acting on b's own table alone.
  bool mysqldump_writes(const Block& b, std::string_view l) const {
    const std::string_view w = words_of(l);
    const std::string& n = b.name;
    auto names_own = [&](std::string_view head, std::string_view ends) {
      if (!starts_with(w, head) || !starts_with(w.substr(head.size()), n)) return false;
      const std::string_view after = w.substr(head.size() + n.size());
      return after.empty() || ends.find(after.front()) != std::string_view::npos;
    };
    if (setting_) return true;  // judged whole at its end
    if (!b.data)
      return names_own("DROP TABLE IF EXISTS ", ";*") || names_own("DROP VIEW IF EXISTS ", ";*") ||
             names_own("CREATE TABLE ", " ") || names_own("CREATE VIEW ", " ") ||
             (sequence_ && (names_own("DROP SEQUENCE IF EXISTS ", ";*") || names_own("CREATE SEQUENCE ", " ;") ||
                            names_own("SELECT SETVAL(", ",") || names_own("DO SETVAL(", ",")));
    // Triggers are made after the data, by the panel; their bodies do not run as they are read.
    if (stored_) return w.find(" TRIGGER ") != std::string_view::npos || starts_with(w, "TRIGGER ");
    return (counting_ && names_own("INSERT INTO ", " ")) || names_own("LOCK TABLES ", " ") ||
           starts_with(w, "UNLOCK TABLES;") ||
           ((names_own("ALTER TABLE ", " ")) && (starts_with(w.substr(12 + n.size()), " DISABLE KEYS */;") ||
                                                  starts_with(w.substr(12 + n.size()), " ENABLE KEYS */;")));
  }

  // Whether statement `l`, after the blocks, drops or makes again a table whose rows were tallied.
  bool remade(std::string_view l) const {
    const std::string_view w = words_of(l);
    if (!starts_with(w, "DROP TABLE ") && !starts_with(w, "CREATE TABLE ")) return false;
    for (const auto& d : data_names_)
      if (w.find(d) != std::string_view::npos) return true;
    return false;
  }

  // The statement under way may not mean on a session of its own what it means in the script's
  // order: in the header, no cut; in a block, the rest begins with that block; no tally.
  void unproven(std::string_view why = "a statement that may not mean alone what it means in order") {
    exact_ = false;
    if (!proving_) return;
    if (in_header()) {
      unsplit_ = true;
      if (why_.empty()) why_ = "the header: " + std::string(why);
    }
    if (!open_) return;
    if (why_.empty()) why_ = "from the block of " + blocks_.back().name + " on: " + std::string(why);
    watch_.clear();
    rest_begin_ = blocks_.back().range.first;
    blocks_.pop_back();
    open_ = false;
    balance_ = MysqlSessionBalance();
  }

  // A user variable `name` is read ("": one whose name is not plain).
  void reads_variable(const std::string& name) {
    if (open_) {
      unproven("a user variable is read");
    } else if (rest_begin_ && (name.empty() ? !written_.empty() : written_.contains(name))) {
      unsplit_ = true;  // a value a block left, which the rest's own client never saw
    }
  }

  // A SET statement under way ends: its effect on the session is followed.
  void setting_ends() {
    collecting_ = false;
    const std::string text = std::exchange(set_text_, {});
    if (text.size() > kSetBytes) {
      unproven("a SET too long to follow");
      if (rest_begin_ && !written_.empty()) unsplit_ = true;
      return;
    }
    if (open_) {
      const auto assignments = read_mysql_set(text, server_);
      // Keys checked while a block loads are checked against tables other blocks are still loading.
      const bool checks = assignments && std::any_of(assignments->begin(), assignments->end(), [](const auto& a) {
                            return !a.user && a.name == "foreign_key_checks";
                          });
      if (!assignments || checks || !balance_.set(*assignments)) unproven("a setting it does not put back");
      return;
    }
    if (!rest_begin_ || written_.empty()) return;
    const auto variables = mysql_set_variables(text, server_);
    if (!variables) {
      unsplit_ = true;
      return;
    }
    for (const auto& v : variables->reads) reads_variable(v);
    for (const auto& v : variables->writes) written_.erase(v);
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
      // Rows alone: its columns on its first line, then VALUES (never INSERT ... SELECT).
      const auto head = mysql_insert_head(after);
      if (name.empty() || (!b.table.empty() && b.table != name) || !head) return false;
      b.table = name;
      counting_ = true;
      head_opens_ = head->list ? 1 : 0;
      watch(b, *head);
      return true;
    }
    // A version comment's text is read as code: its statement is judged by its words.
    const std::string_view words = words_of(l);
    auto is = [&words](std::string_view w) { return starts_with_word_ci(words, w); };
    if (starts_with(words, "CREATE*/") || starts_with(words, "CREATE TABLE `") || starts_with(words, "CREATE VIEW ") ||
        starts_with(words, "CREATE ALGORITHM") || starts_with(words, "VIEW `") || starts_with(words, "TRIGGER ")) {
      // A table's structure never reads rows; one that does (CREATE ... SELECT) fills the table.
      creating_ = starts_with(words, "CREATE TABLE `");
      stored_ = !creating_;
      // An event runs on its own schedule, the moment it is made if it says so.
      if (starts_with(words, "CREATE*/") && l.find(" EVENT ") != std::string_view::npos) exact_ = false;
      return true;
    }
    if (starts_with(words, "CREATE DEFINER") || starts_with(words, "CREATE FUNCTION ") ||
        starts_with(words, "CREATE PROCEDURE ") || starts_with(words, "CREATE TRIGGER ")) {
      stored_ = true;
      return true;
    }
    if (starts_with(words, "CREATE EVENT ")) {
      stored_ = true;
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
    if (open_ && blocks_.back().data) foreign_data_ = true;
    unproven("a statement calls a function");
  }

  // The INSERT beginning in data block `b` names `head`'s columns: those the server fills as a row
  // leaves them are watched, value by value.
  void watch(Block& b, const MysqlInsertHead& head) {
    watch_.clear();
    field_ = 0;
    value_ = MysqlValueKind();
    const auto it = columns_.find(b.name);
    if (it == columns_.end() || !it->second) {
      if (b.order.empty()) b.order = "its columns are not read from a structure of the script";
      return;
    }
    const auto& columns = *it->second;
    auto same = [](std::string_view a, std::string_view b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
             });
    };
    std::vector<const MysqlColumn*> fields;
    if (head.list) {
      for (const auto& name : head.columns) {
        const auto c =
            std::find_if(columns.begin(), columns.end(), [&](const auto& k) { return same(k.name, name); });
        fields.push_back(c == columns.end() ? nullptr : &*c);
      }
    } else {
      for (const auto& c : columns)
        if (!c.invisible) fields.push_back(&c);
    }
    bool watched = false;
    for (const auto& c : columns) {
      if (!c.watched()) continue;
      if (std::find(fields.begin(), fields.end(), &c) != fields.end()) {
        watched = watched || b.order.empty() || c.reaches_out;
      } else if (!c.left_filled.empty()) {
        server_fills(b, c, c.left_filled);
        if (!open_) return;
      }
    }
    if (watched) watch_ = std::move(fields);
  }

  // A row of `b` leaves column `c` to the server, which fills it `by`.
  void server_fills(Block& b, const MysqlColumn& c, const std::string& by) {
    if (c.reaches_out) {
      unproven("column `" + c.name + "` takes " + by + ", which may read or change other tables");
      return;
    }
    if (b.order.empty()) b.order = "column `" + c.name + "` is filled by the server (" + by + ")";
  }

  // The value of a row's field_ ended.
  void field_ends() {
    if (!open_) {
      watch_.clear();
      return;
    }
    if (field_ < watch_.size() && watch_[field_] && !value_.gives(*watch_[field_], no_auto_zero_)) {
      const MysqlColumn& c = *watch_[field_];
      server_fills(blocks_.back(), c, c.left_filled.empty() ? c.null_filled : c.left_filled);
      // Decided: only a column whose default reaches out is still looked at.
      if (open_ && std::none_of(watch_.begin(), watch_.end(),
                                [](const MysqlColumn* k) { return k && k->reaches_out; }))
        watch_.clear();
    }
    ++field_;
    value_ = MysqlValueKind();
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
    // A structure made from another table's rows or structure needs that table made and loaded first.
    if (creating_ && (c == 'S' || c == 's') && word_at("select"))
      unproven("a table made from another table's rows (CREATE TABLE ... SELECT)");
    if (creating_ && create_depth_ <= 1 && (c == 'L' || c == 'l') && word_at("like"))
      unproven("a table made like another (CREATE TABLE ... LIKE)");
    if (creating_ && c == '(') ++create_depth_;
    if (creating_ && c == ')') --create_depth_;
    // A key naming another table: a load under LOCK TABLES locks the tables its keys name as they
    // stand, so a table made beside it meanwhile is refused. Every structure is then made first.
    if ((c == 'R' || c == 'r') && word_at("references")) references_ = true;
    // A value that calls something (a stored function may change rows, of any table): mysqldump
    // writes literals alone, and only IFNULL in its settings.
    if ((setting_ && c == '(' && lower_word_before(l, i) != "ifnull") || (counting_ && c == '(' && depth_ > 0))
      calls_code();
    // A user variable read by a statement other than a SET (followed whole) or a stored body's
    // (not run as it is made); never a definer's account (`u`@`h`) nor a setting (@@x).
    if (c == '@' && !setting_ && !stored_ && (i + 1 >= l.size() || l[i + 1] != '@') &&
        (i == 0 || (l[i - 1] != '@' && l[i - 1] != '`' && l[i - 1] != '\'' && l[i - 1] != '"' && !word_char(l[i - 1])))) {
      std::size_t end = i + 1;
      while (end < l.size() && (word_char(l[end]) || l[end] == '.')) ++end;
      std::string name(l.substr(i + 1, end - i - 1));
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      reads_variable(name);
    }
    if (!counting_) return;
    if (c == '(') {
      if (depth_ == 0) {
        ++opens_;
        field_ = 0;
        value_ = MysqlValueKind();
      }
      ++depth_;
    } else if (c == ')') {
      --depth_;
      if (depth_ == 0 && opens_ > head_opens_) {
        if (!watch_.empty()) field_ends();
        if (open_) ++blocks_.back().rows;
      }
    } else if (depth_ == 0 && opens_ > head_opens_ && c != ',' && !std::isspace(static_cast<unsigned char>(c))) {
      // ON DUPLICATE KEY UPDATE, RETURNING, ...: its effect hangs on the rows before it.
      unproven("an INSERT that does more than add its rows (ON DUPLICATE KEY UPDATE, RETURNING)");
    } else if (depth_ == 1 && opens_ > head_opens_ && !watch_.empty()) {
      if (c == ',')
        field_ends();
      else
        value_.code(c);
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
    if (rest_begin_) return;  // the block before it begins the rest
    blocks_.emplace_back();
    blocks_.back().data = data;
    blocks_.back().range = {at, at};
    if (const auto q = heading.find(" `"); q != std::string_view::npos) blocks_.back().name = heading.substr(q + 1);
    open_ = true;
    balance_ = MysqlSessionBalance();
    // A table's data again, or a table made again or after data for it (which ran in the script's
    // order before it was made, not after every structure): in order, from here.
    const std::string& name = blocks_.back().name;
    if (data_names_.contains(name) || (!data && structure_names_.contains(name)))
      unproven("a table made again, or its data again or before it");
  }

  void close_block(std::uint64_t at) {
    if (!open_) return;
    // What a block changed and did not put back reaches the blocks after it in the script only.
    // Nor may a block keep its tables locked for the next one on its client.
    if (!balance_.balanced() || blocks_.back().locked)
      unproven("a setting or lock it leaves to the blocks after it");
    if (!open_) return;
    auto& b = blocks_.back();
    b.range.second = at;
    if (b.shape == Block::Shape::inserts) b.inserts_end = at;
    written_.insert(balance_.written().begin(), balance_.written().end());
    (b.data ? data_names_ : structure_names_).insert(b.name);
    open_ = false;
  }

  void begin_rest(std::uint64_t at) {
    if (delimiter_ != ";") bad_ = true;
    close_block(at);
    if (!rest_begin_) rest_begin_ = at;
  }

  void lex(std::string_view l, std::uint64_t at) {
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
          if (c == '#' || (c == '-' && n == '-' && (i + 2 >= l.size() || std::isspace(static_cast<unsigned char>(l[i + 2]))))) {
            collect(l.substr(0, i));
            return;  // to the end of the line
          }
          // "--" before another control character: the server skips the rest of the line, the
          // client sends it.
          if (c == '-' && n == '-' && i + 2 < l.size() &&
              (static_cast<unsigned char>(l[i + 2]) < 0x20 || l[i + 2] == '\x7f'))
            unproven("\"--\" before a control character, which the server and the client read apart");
          if (c == '/' && n == '*') {
            const bool executable =
                i + 2 < l.size() && (l[i + 2] == '!' || (l[i + 2] == 'M' && i + 3 < l.size() && l[i + 3] == '!'));
            if (!executable) {
              state_ = State::comment;
              ++i;
              break;
            }
            // The client reads its text as SQL; a server that skips it, as a comment.
            if (mysql_comment_opening(l.substr(i), server_).kind != MysqlCommentOpening::code)
              unproven("a version comment the server skips");
          }
          if (l.compare(i, delimiter_.size(), delimiter_) == 0) {
            pending_ = false;
            if (counting_ && depth_ != 0) exact_ = false;
            collect(l.substr(0, i));
            if (collecting_) setting_ends();
            if (create_collecting_) create_ends();
            counting_ = creating_ = setting_ = stored_ = false;
            i += delimiter_.size() - 1;
            break;
          }
          if (std::isspace(static_cast<unsigned char>(c))) {
            code_char(l, i);
            break;
          }
          if (!pending_ && !std::exchange(judged_, false)) {
            // A statement after another on the same line.
            collect_from_ = i;
            statement_head(chomp(l.substr(i)), false, at + i);
          }
          judged_ = false;
          code_char(l, i);
          pending_ = true;
          if (c == '\'') state_ = State::single_quote;
          if (c == '"') state_ = State::double_quote;
          if (c == '`') state_ = State::backtick;
          break;
      }
    }
    collect(l);
  }

  // The text of a SET or a structure's CREATE TABLE under way, up to `upto` of its line.
  void collect(std::string_view upto) {
    if ((!collecting_ && !create_collecting_) || collect_from_ >= upto.size()) return;
    std::string& text = collecting_ ? set_text_ : create_text_;
    const std::size_t most = collecting_ ? kSetBytes : kCreateBytes;
    if (text.size() <= most) text.append(upto.substr(collect_from_));
    text += '\n';
    collect_from_ = upto.size();
  }

  // A structure's CREATE TABLE ended: the columns the server fills are known (or, when it is not
  // read plainly, every row of its table is taken to leave some to it).
  void create_ends() {
    create_collecting_ = false;
    if (!open_ || blocks_.back().data) return;
    auto& columns = columns_[blocks_.back().name];
    columns = create_text_.size() > kCreateBytes ? std::nullopt : mysql_table_columns(create_text_);
    create_text_.clear();
  }

  static constexpr std::size_t kSetBytes = 64u << 10;  // a longer SET is not followed
  static constexpr std::size_t kCreateBytes = 1u << 20;  // a longer CREATE TABLE is not read
  MysqlServerKind server_;  // whose version comments run
  bool proving_ = true;
  bool unsplit_ = false;  // the script may not be cut at all
  State state_ = State::code;
  bool pending_ = false;  // statement text since the last delimiter
  bool judged_ = false;   // the line's first statement was judged at its start
  // The SET under way, while it is followed: its text so far, from `collect_from_` of the line.
  bool collecting_ = false;
  std::string set_text_;
  std::size_t collect_from_ = 0;
  MysqlSessionBalance balance_;  // of the block under way
  std::set<std::string> written_;  // user variables the blocks wrote (their saves)
  std::set<std::string> structure_names_, data_names_;  // of the blocks read so far
  bool stored_ = false;  // in a statement that makes a trigger, routine, event or view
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
  bool create_collecting_ = false;  // the CREATE TABLE under way is kept in create_text_
  std::string create_text_;
  int create_depth_ = 0;  // its parentheses open
  // The columns each structure's CREATE TABLE gives, by the block's name; nothing: not read.
  std::map<std::string, std::optional<std::vector<MysqlColumn>>> columns_;
  bool no_auto_zero_ = false;  // the header's sql_mode has NO_AUTO_VALUE_ON_ZERO
  // The counted INSERT's fields (nullptr: not a watched column) while a column of them is watched.
  std::vector<const MysqlColumn*> watch_;
  std::size_t field_ = 0;
  MysqlValueKind value_;  // of the field under way
  std::string why_;       // what began the rest, or kept the script whole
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
                                                     std::uint64_t piece_bytes, const MysqlServerKind& server) {
  MyDumpScan scan(server, true);
  scan_file(script, scan);
  auto layout = scan.finish(min_data_bytes, piece_bytes);
  if (!layout && !scan.why().empty())
    spdlog::info("MariaDB script {} loads in its order: {}", script.filename().string(), scan.why());
  return layout;
}

std::optional<MysqlDumpLayout> plan_mysqldump_text(std::string_view script, std::size_t step,
                                                   std::uint64_t min_data_bytes, std::uint64_t piece_bytes,
                                                   const MysqlServerKind& server) {
  MyDumpScan scan(server, true);
  for (std::size_t at = 0; at < script.size(); at += step ? step : script.size())
    scan.feed(script.substr(at, step ? step : script.size()));
  return scan.finish(min_data_bytes, piece_bytes);
}

std::vector<std::uint64_t> mysqldump_layout_cuts(const MysqlDumpLayout& layout) {
  std::vector<std::uint64_t> cuts{layout.header_end, layout.rest_begin};
  for (const auto* ranges : {&layout.structures, &layout.first_inserts, &layout.data, &layout.after_data})
    for (const auto& [from, to] : *ranges)
      if (to > from) cuts.insert(cuts.end(), {from, to});
  // A DROP left out begins where its structure's statements do; it ends on its line.
  for (const auto& [from, to] : layout.structure_drops)
    if (to > from) cuts.push_back(from);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  while (!cuts.empty() && cuts.back() >= layout.size) cuts.pop_back();
  return cuts;
}

MysqlLoadReading read_mysql_load(const fs::path& script, const std::optional<std::string>& restored_as,
                                 const MysqlSessionStart& start, bool parallel, std::uint64_t piece_bytes) {
  MysqlLoadReading out;
  if (parallel) out.layout = plan_mysqldump_import(script, 0, piece_bytes, start.server);
  out.reading = read_mysql_script(script, restored_as, start,
                                  out.layout ? mysqldump_layout_cuts(*out.layout) : std::vector<std::uint64_t>{});
  if (!out.reading.cuts_hold) out.layout.reset();
  return out;
}

std::optional<std::uint64_t> mysqldump_data_place(const fs::path& script) {
  MyDumpScan scan({}, false);
  scan_file(script, scan);
  return scan.finish_rest();
}

}  // namespace brenmoor::db_engines
