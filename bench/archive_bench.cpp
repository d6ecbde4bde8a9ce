// Archive throughput against the tools a user would pick instead: create vs `xz -T0 -6`,
// extract vs `xz -d -T0`, on the same SQL dump in the same run, with peak memory and CPU time
// (user + system) of each; CPU time stays comparable when other work shares the machine.
//   archive_bench SQL_FILE [PRESET] [WORK_DIR]
// BENCH_ROUNDS (default 3) sets the extraction rounds; the best round of each side is shown.
// BENCH_PRESETS (e.g. "1 3 6 9") times our side alone at each of those presets instead.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "archive/kvz_archive.h"
#include "util/cpu_count.h"
#include "util/crypto.h"

namespace fs = std::filesystem;
using namespace brenmoor::archive;

namespace {

struct Run {
  double seconds = 0;
  double peak_mib = 0;
  double user = 0, sys = 0;  // CPU seconds of the child
  bool ok = false;
};

double secs(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// Runs `body` in a child process so that its peak memory is its own.
Run measure(const std::function<int()>& body) {
  ::sync();  // earlier steps' dirty pages are not this step's cost
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.peak_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.user = secs(ru.ru_utime);
  r.sys = secs(ru.ru_stime);
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

int exec_to(const std::vector<std::string>& argv, const std::string& out) {
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 127;
  dup2(fd, 1);
  close(fd);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s SQL_FILE [PRESET] [WORK_DIR]\n", argv[0]);
    return 2;
  }
  spdlog::set_level(spdlog::level::warn);
  const std::string sql = argv[1];
  const int preset = argc > 2 ? std::atoi(argv[2]) : 6;
  const fs::path work = argc > 3 ? fs::path(argv[3]) : fs::path(sql).parent_path();
  const std::string kvz = (work / "bench.kvz").string(), back = (work / "bench.back.sql").string();
  const std::string xzf = (work / "bench.sql.xz").string(), xzback = (work / "bench.xz.back.sql").string();
  const double mb = static_cast<double>(fs::file_size(sql)) / 1e6;
  const std::string key = generate_key();
  set_staging_folder(work);  // the XZ payload and decrypted temporaries stay beside the work files
  const std::string p = "-" + std::to_string(preset);

  // Both sides get the cores this process may use (taskset pins both the same way).
  std::printf("input %s: %.0f MB, preset %d, %d usable cores of %d (threads: ours %d, xz -T0 the same)\n",
              sql.c_str(), mb, preset, brenmoor::util::usable_cores(),
              static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)), compression_threads(preset, std::nullopt));
  std::fflush(stdout);
  // BENCH_PRESETS="1 3 6 9": what each preset costs and saves on this dump (the settings page's
  // figures), our side only.
  if (const char* list = std::getenv("BENCH_PRESETS")) {
    std::istringstream in(list);
    for (int level; in >> level;) {
      Run r = measure([&] {
        try {
          create_archive(sql, kvz, key, level);
          return 0;
        } catch (const std::exception& e) {
          std::fprintf(stderr, "create: %s\n", e.what());
          return 1;
        }
      });
      const double out_mb = fs::exists(kvz) ? static_cast<double>(fs::file_size(kvz)) / 1e6 : 0;
      std::printf("preset %d  %8.1f s  cpu %7.1f s  busy %4.2f cores  peak %6.0f MiB  out %8.2f MB (%4.1f %% of the dump)  %s\n",
                  level, r.seconds, r.user + r.sys, (r.user + r.sys) / r.seconds, r.peak_mib, out_mb,
                  100.0 * out_mb / mb, r.ok ? "ok" : "FAILED");
      std::fflush(stdout);
      fs::remove(kvz);
    }
    return 0;
  }
  Run create = measure([&] {
    try {
      // What follows the compression (sealing a payload that went through a file) is time the
      // cores stand idle: shown apart.
      const auto t0 = std::chrono::steady_clock::now();
      double compressed_at = -1;
      create_archive(sql, kvz, key, preset, [&](int pct, const std::string&) {
        if (pct >= 50 && compressed_at < 0)
          compressed_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      });
      const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::printf("create_archive stages: compression %.1f s, after it (sealing) %.2f s\n", compressed_at,
                  total - compressed_at);
      std::fflush(stdout);
      return 0;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "create: %s\n", e.what());
      return 1;
    }
  });
  Run xz_c = measure([&] { return exec_to({"xz", "-T0", p, "-c", sql}, xzf); });
  // Extraction is short: best of several rounds, alternating with xz, each writing a fresh file.
  auto best = [](Run a, const Run& b) { return (b.ok && (!a.ok || b.seconds < a.seconds)) ? b : a; };
  Run extract, xz_d;
  const char* rounds_env = std::getenv("BENCH_ROUNDS");
  const int rounds = std::max(1, rounds_env ? std::atoi(rounds_env) : 3);
  for (int round = 0; round < rounds; ++round) {
    fs::remove(back);
    extract = best(extract.ok ? extract : Run{1e9, 0, false}, measure([&] {
                     try {
                       extract_archive(kvz, back, key);
                       return 0;
                     } catch (const std::exception& e) {
                       std::fprintf(stderr, "extract: %s\n", e.what());
                       return 1;
                     }
                   }));
    fs::remove(xzback);
    xz_d = best(xz_d.ok ? xz_d : Run{1e9, 0, false}, measure([&] {
                  return exec_to({"xz", "-d", "-T0", "-c", xzf}, xzback);
                }));
  }
  const bool same = fs::exists(back) && fs::file_size(back) == fs::file_size(sql) &&
                    std::system(("cmp -s '" + sql + "' '" + back + "'").c_str()) == 0;

  // Busy cores = CPU seconds / wall seconds: below the usable cores, some of them sat idle.
  auto line = [&](const char* what, const Run& r, double out_mb) {
    std::printf(
        "%-26s %8.1f s %9.1f MB/s  cpu %7.1f s (user %.1f, sys %.1f)  busy %4.2f cores  peak %7.0f MiB  %s  "
        "out %.2f MB\n",
        what, r.seconds, mb / r.seconds, r.user + r.sys, r.user, r.sys, (r.user + r.sys) / r.seconds, r.peak_mib,
        r.ok ? "ok" : "FAILED", out_mb);
  };
  line("create_archive", create, fs::exists(kvz) ? fs::file_size(kvz) / 1e6 : 0);
  line(("xz -T0 " + p).c_str(), xz_c, fs::exists(xzf) ? fs::file_size(xzf) / 1e6 : 0);
  line("extract_archive", extract, mb);
  line("xz -d -T0", xz_d, mb);
  std::printf("create  / xz -T0 %s : %.2fx throughput\n", p.c_str(), xz_c.seconds / create.seconds);
  std::printf("extract / xz -d -T0: %.2fx throughput\n", xz_d.seconds / extract.seconds);
  std::printf("create  cpu / xz cpu  : %.2f\n", (create.user + create.sys) / (xz_c.user + xz_c.sys));
  std::printf("extract cpu / xz cpu  : %.2f\n", (extract.user + extract.sys) / (xz_d.user + xz_d.sys));
  std::printf("create  peak / xz peak: %.2f\n", create.peak_mib / xz_c.peak_mib);
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3)
    std::printf("load average           %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  std::printf("round trip identical: %s\n", same ? "yes" : "NO");
  for (const auto& f : {kvz, back, xzf, xzback}) fs::remove(f);
  return create.ok && extract.ok && same ? 0 : 1;
}
