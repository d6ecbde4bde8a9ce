/*
 * PostgreSQL scripts are checked and then executed in process, while for MySQL this code only
 * builds the client's arguments and environment and leaves starting it to the caller. The MySQL
 * options depend on the client binary, which is first run for its help text to see what it lists.
 * That text is kept in a process-wide cache behind a mutex. When a client run fails, its error
 * output goes through the filter at the end, which drops the echoed script text.
 */
#include "db_engines/safe_clients.h"

#include <map>
#include <mutex>

#include "db_engines/child_process.h"
#include "db_engines/engine_traits.h"
#include "db_engines/mariadb/mysql.h"
#include "db_engines/postgres/postgres.h"
#include "db_engines/script_guard.h"
#include "db_engines/postgres/sql_executor.h"
#include "util/line_feed.h"
#include "util/text.h"
#include "util/stopped.h"

namespace brenmoor::db_engines {

void run_psql_script(const std::string&, const Credentials& creds, std::string_view db_name,
                     const std::filesystem::path& script_path, const ChildRequest& base) {
  // The whole file is scanned before the executor gets it, so a forbidden line near the end stops
  // the run before the first statement.
  check_psql_script_file(script_path);
  SqlSource source;
  source.file = script_path;
  SqlExecOptions o;
  o.creds = creds;
  o.database = _pg_validate_db_name(db_name);
  o.stop = base.cancel;
  o.time_limit = base.timeout;
  const SqlExecResult r = execute_sql_script(source, o);
  // The two special codes are tested before the general non-zero case, which would otherwise
  // report them as a failed statement.
  if (r.code == -1) throw util::Stopped();
  if (r.code == 4) throw std::runtime_error("SQL import: time limit reached");
  if (r.code != 0) throw std::runtime_error(r.first_error);
}

bool mysql_tool_has_option(const std::string& program, const std::string& option) {
  static std::mutex mu;
  static std::map<std::string, std::string> help;
  std::string text;
  {
    // The lock covers the lookup only, not the child run of up to ten seconds. Two threads asking
    // first may both run the program, and the later answer is stored.
    std::lock_guard lock(mu);
    if (auto it = help.find(program); it != help.end()) text = it->second;
  }
  if (text.empty()) {
    try {
      ChildRequest req;
      req.argv = {program, "--no-defaults", "--help"};
      req.env = minimal_child_environment();
      req.capture_stdout = true;
      req.timeout = std::chrono::seconds(10);
      const ChildResult r = run_child(req);
      // A single space marks a program that gave no usable answer: it matches no option, yet is
      // not empty, so the program is not asked again.
      text = r.exit_code == 0 ? r.stdout_text : " ";
    } catch (const std::exception&) {
      text = " ";
    }
    std::lock_guard lock(mu);
    help[program] = text;
  }
  return text.find(option) != std::string::npos;
}

bool mysql_client_supports_sandbox(const std::string& program) { return mysql_tool_has_option(program, "--sandbox"); }

std::vector<std::string> mysql_safe_options(const std::string& program) {
  // The MySQL clients accept --no-defaults only as the first argument, so it must stay at the
  // front.
  std::vector<std::string> opts{"--no-defaults", "--binary-mode", "--local-infile=0"};
  if (mysql_client_supports_sandbox(program)) opts.emplace_back("--sandbox");
  return opts;
}

std::vector<std::string> mysql_client_connection_args(const Credentials& c) {
  return {"-h", c.host.empty() ? "127.0.0.1" : c.host, "-P", std::to_string(login_port("mysql", c.port)), "-u",
          login_user("mysql", c.username)};
}

std::map<std::string, std::string> mysql_child_env(const std::string& password) {
  auto env = minimal_child_environment();
  env["MYSQL_PWD"] = password;
  return env;
}

ClientCommand mysql_script_command(const std::string& mysql, const Credentials& creds,
                                   std::string_view database) {
  // Validating first means a bad name throws before the help query starts a process.
  const std::string db = validate_mysql_db_name(database);
  ClientCommand cmd;
  cmd.argv.push_back(mysql);
  for (auto& o : mysql_safe_options(mysql)) cmd.argv.push_back(std::move(o));
  for (auto& a : mysql_client_connection_args(creds)) cmd.argv.push_back(std::move(a));
  // Rows as large as the dump may hold; the server's own limit still applies.
  cmd.argv.push_back("--max-allowed-packet=1G");
  // A routine's or trigger's body keeps its comments: the client drops them otherwise.
  cmd.argv.push_back("--comments");
  cmd.argv.push_back(db);
  cmd.env = mysql_child_env(creds.password);
  return cmd;
}

std::string mysql_client_error(std::string_view text) {
  std::string out;
  bool size_error = false;
  auto keep = [&out, &size_error](std::string_view line) {
    line = util::without_line_end(line);
    // The client's own lines; the echoed statement, between lines of dashes, is the script's text.
    if (line.rfind("ERROR", 0) == 0 || line.rfind("mysql:", 0) == 0 || line.rfind("mariadb:", 0) == 0) {
      if (!out.empty()) out += '\n';
      out.append(line);
      // A statement above the server's limit: the server drops the connection (2006, 2013) or
      // says so (1153); the setting to raise is on the server, the client already allows 1 GiB.
      for (std::string_view code : {"ERROR 2006 ", "ERROR 2013 ", "ERROR 1153 "})
        size_error = size_error || line.rfind(code, 0) == 0;
    }
  };
  util::LineFeed lines;
  lines.feed(text, keep);
  lines.finish(keep);
  // Added once, however many lines matched. For example, an echoed INSERT followed by "ERROR 1153
  // ..." yields that error line, then the hint.
  if (size_error) out.append("\n").append(MYSQL_PACKET_HINT);
  return out;
}

}  // namespace brenmoor::db_engines
