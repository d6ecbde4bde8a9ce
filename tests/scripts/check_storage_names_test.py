#!/usr/bin/env python3
"""check_storage_names_test.py <check-storage-names>: the check finds each kind of use beside the handle."""
import os
import subprocess
import sys
import tempfile

CASES = [
    # name, sources {path below src/: text}, expected breach lines (sorted), exit code
    ("the handle and its values", {"app/a.cpp": '#include "storage/repository.h"\n'
                                                "storage::Repository r; storage::PutOptions o;\n"}, [], 0),
    ("storage itself is free", {"storage/x.cpp": '#include "storage/repo_io.h"\nstorage::r_exists(p);\n'}, [], 0),
    ("a driver's header", {"app/a.cpp": '#include "storage/repo_io.h"\n'},
     ["app/a.cpp: includes storage/repo_io.h"], 1),
    ("a path function", {"app/a.cpp": "storage::r_exists(p, user, password);\n"},
     ["app/a.cpp: names storage::r_exists"], 1),
    ("a thread's login, anywhere", {"app/a.cpp": "metadata::ScopedRepoContext scope;\n",
                                    "metadata/m.cpp": "RepoSession s = _repo_begin(id);\n",
                                    "storage/s.cpp": "choose_repo_credentials(p);\n"},
     ["app/a.cpp: names the thread's login ScopedRepoContext",
      "metadata/m.cpp: names the thread's login RepoSession",
      "metadata/m.cpp: names the thread's login _repo_begin",
      "storage/s.cpp: names the thread's login choose_repo_credentials"], 1),
    ("comments do not count", {"app/a.cpp": "// storage::r_exists and ScopedRepoContext are gone\n"}, [], 0),
]


def main():
    failed = 0
    for name, files, expected, code in CASES:
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                path = os.path.join(root, "src", rel)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
            p = subprocess.run([sys.executable, sys.argv[1], root], capture_output=True, text=True)
            lines = sorted(l for l in p.stdout.splitlines() if ": includes " in l or ": names " in l)
        if p.returncode != code or lines != sorted(expected):
            failed += 1
            print(f"FAIL {name}: exit {p.returncode} (want {code}), lines {lines} (want {sorted(expected)})")
        else:
            print(f"ok   {name}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
