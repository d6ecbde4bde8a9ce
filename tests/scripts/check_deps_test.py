#!/usr/bin/env python3
"""check_deps_test.py <check-deps>: the dependency check finds each kind of mismatch in a small tree."""
import os
import subprocess
import sys
import tempfile

CASES = [
    # name, sources {path: text}, declared deps per library, expected lines (sorted), exit code
    ("matched", {"a/a.cpp": '#include "b/b.h"\n#include <curl/curl.h>\n', "b/b.cpp": "", "b/b.h": ""},
     {"lib_a": ["lib_b", "PkgConfig::CURL"], "lib_b": []}, [], 0),
    ("undeclared library", {"a/a.cpp": '#include "b/b.h"\n', "b/b.cpp": "", "b/b.h": ""},
     {"lib_a": [], "lib_b": []}, ["lib_a uses lib_b without declaring it (a/a.cpp: b/b.h)"], 1),
    ("header beside the sources counts", {"a/a.cpp": "", "a/a.h": "#include <pqxx/pqxx>\n"},
     {"lib_a": ["PkgConfig::PQXX", "PkgConfig::PQ"]}, [], 0),
    ("undeclared system library", {"a/a.cpp": "#include <openssl/evp.h>\n"},
     {"lib_a": []}, ["lib_a uses OpenSSL::Crypto without declaring it (a/a.cpp: openssl/evp.h)"], 1),
    ("declared, never included", {"a/a.cpp": "", "b/b.cpp": ""},
     {"lib_a": ["lib_b", "spdlog::spdlog", "Threads::Threads"], "lib_b": []},
     ["lib_a declares lib_b but includes none of its headers",
      "lib_a declares spdlog::spdlog but includes none of its headers"], 1),
    ("own headers and unknown ones pass", {"a/a.cpp": '#include "a/a.h"\n#include "gen/x.h"\n#include <vector>\n',
                                           "a/a.h": ""}, {"lib_a": []}, [], 0),
    # Engine folders of one library: each may use the shared folder above it, never a sibling.
    ("engine folders use the shared folder", {
        "db_engines/base.h": "", "db_engines/factory.cpp": '#include "db_engines/postgres/pg.h"\n',
        "db_engines/postgres/pg.cpp": '#include "db_engines/base.h"\n#include "db_engines/postgres/pg.h"\n',
        "db_engines/postgres/pg.h": "", "db_engines/mariadb/my.cpp": '#include "db_engines/base.h"\n'},
     {"lib_db_engines": []}, [], 0),
    ("an engine folder includes another", {
        "db_engines/postgres/pg.cpp": '#include "db_engines/mariadb/my.h"\n',
        "db_engines/mariadb/my.cpp": "", "db_engines/mariadb/my.h": '#include "db_engines/mssql/ms.h"\n',
        "db_engines/mssql/ms.cpp": "", "db_engines/mssql/ms.h": ""},
     {"lib_db_engines": []},
     ["db_engines/mariadb/my.h includes db_engines/mssql/ms.h: db_engines/mariadb/ may not include db_engines/mssql/",
      "db_engines/postgres/pg.cpp includes db_engines/mariadb/my.h: db_engines/postgres/ may not include "
      "db_engines/mariadb/"], 1),
]


def run_case(check, files, deps):
    with tempfile.TemporaryDirectory() as root:
        src = os.path.join(root, "src")
        for rel, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
            with open(os.path.join(src, rel), "w") as f:
                f.write(text)
        listing = os.path.join(root, "library_deps.txt")
        with open(listing, "w") as f:
            for lib, declared in deps.items():
                folder = lib[len("lib_"):]
                cpps = [os.path.join(src, r) for r in files if r.startswith(folder + "/") and r.endswith(".cpp")]
                f.write(f"{lib}\tsources\t{';'.join(cpps)}\n{lib}\tdeps\t{';'.join(declared)}\n")
        p = subprocess.run([sys.executable, check, listing, root], capture_output=True, text=True)
        lines = sorted(l for l in p.stdout.splitlines() if " uses " in l or " declares " in l or " may not include " in l)
        return p.returncode, lines


def main():
    failed = 0
    for name, files, deps, expected, code in CASES:
        rc, lines = run_case(sys.argv[1], files, deps)
        if rc != code or lines != sorted(expected):
            failed += 1
            print(f"FAIL {name}: exit {rc} (want {code}), lines {lines} (want {sorted(expected)})")
        else:
            print(f"ok   {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
