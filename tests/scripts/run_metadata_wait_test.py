#!/usr/bin/env python3
"""scripts/run started while the previous run's metadata PostgreSQL is still shutting down waits for it
to stop and starts it again, so the panel never comes up without its metadata database; and the docs
and release notes the panel serves stand beside the program it runs.

The panel is stood in for by a small program that, once started, asks the metadata server whether it
accepts connections and says so on its way out."""
import ctypes
import os
import pathlib
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(sys.argv[1]).resolve()
BIN = pathlib.Path("/usr/lib/postgresql/15/bin")
AS_ROOT = os.geteuid() == 0
PSQL = str(BIN / "psql") if (BIN / "psql").exists() else (shutil.which("psql") or "psql")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_for_status(pid_file, wanted, timeout):
    """Waits until the server's lock file says `wanted`. pg_ctl -W returns once the signal is sent; the
    postmaster writes its new status a moment later, and each write wakes us through inotify."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_CLOEXEC | os.O_NONBLOCK)
    assert fd >= 0, os.strerror(ctypes.get_errno())
    try:
        in_modify, in_close_write = 0x2, 0x8
        assert libc.inotify_add_watch(fd, str(pid_file).encode(), in_modify | in_close_write) >= 0
        deadline = time.monotonic() + timeout
        while True:
            lines = pid_file.read_text().splitlines()  # read after the watch is in place
            status = lines[7].strip() if len(lines) > 7 else None
            if status == wanted:
                return status
            ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
            if not ready:
                return status
            try:
                os.read(fd, 4096)
            except BlockingIOError:
                pass
    finally:
        os.close(fd)


def as_owner(cmd):
    return ["runuser", "-u", "postgres", "--", *cmd] if AS_ROOT else cmd


def main():
    if not (BIN / "pg_ctl").exists():
        print("skipped: PostgreSQL 15 server binaries are not installed")
        return 0
    work = pathlib.Path(tempfile.mkdtemp(prefix="brenmoor-run-wait-"))
    os.chmod(work, 0o755)
    var = work / "var"
    build = work / "build"
    build.mkdir()
    answer = work / "answer"
    port = free_port()
    # The stand-in: reports its address as the panel does, then whether the metadata server answers.
    fake = build / "brenmoor"
    fake.write_text(
        "#!/usr/bin/env bash\n"
        "echo 'INFO nasłuchiwanie na 127.0.0.1:1' >&2\n"
        f"if {BIN}/pg_isready -q -h 127.0.0.1 -p \"$KELTO_PG_PORT\"; then r=up; else r=down; fi\n"
        "d=$(dirname \"$0\")\n"
        "[ -f \"$d/docs/restore.md\" ] && [ -f \"$d/release_notes.json\" ] && r=\"$r docs\"\n"
        f"echo \"$r\" > {answer}\n"
    )
    fake.chmod(0o755)
    env = {k: v for k, v in os.environ.items() if not k.startswith("KELTO_")}
    env.update(BRENMOOR_VAR_DIR=str(var), BRENMOOR_BUILD_DIR=str(build), BRENMOOR_RUN_PREBUILT="1",
               BRENMOOR_META_PORT=str(port))
    data = var / "pg"
    holder = None
    try:
        # A first run makes the cluster.
        first = subprocess.run([str(ROOT / "scripts" / "run")], env=env, capture_output=True, text=True, timeout=180)
        assert first.returncode == 0, first.stderr
        assert answer.read_text().split() == ["up", "docs"], answer.read_text()
        answer.unlink()

        # The previous run's server, held in its shutdown by a session that stays connected.
        subprocess.run(as_owner([str(BIN / "pg_ctl"), "-D", str(data), "-l", str(var / "pg-log" / "pg.log"), "-w",
                                 "-o", f"-c listen_addresses=127.0.0.1 -c port={port} -c unix_socket_directories={data}",
                                 "start"]), check=True, capture_output=True, timeout=120)
        password = (var / "pg.password").read_text().strip()
        # An idle session (psql waiting on its input): the server stays in its smart shutdown while it lives.
        holder = subprocess.Popen([PSQL, "-X", "-q", "-h", "127.0.0.1", "-p", str(port), "-U", "postgres", "-d", "postgres"],
                                  env={**env, "PGPASSWORD": password, "PGAPPNAME": "holder"}, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([PSQL, "-X", "-h", "127.0.0.1", "-p", str(port), "-U", "postgres", "-d", "postgres", "-tAc",
                        "DO $$ BEGIN WHILE (SELECT count(*) FROM pg_stat_activity WHERE application_name = 'holder') = 0 "
                        "LOOP PERFORM pg_sleep(0.05); PERFORM pg_stat_clear_snapshot(); END LOOP; END $$"],
                       env={**env, "PGPASSWORD": password}, check=True, capture_output=True, timeout=60)
        subprocess.run(as_owner([str(BIN / "pg_ctl"), "-D", str(data), "-m", "smart", "-W", "stop"]), check=True,
                       capture_output=True, timeout=60)
        state = wait_for_status(data / "postmaster.pid", "stopping", 60)
        assert state == "stopping", state

        second = subprocess.Popen([str(ROOT / "scripts" / "run")], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        said = ""
        for line in second.stderr:
            said += line
            if "still shutting down" in line:
                break
        assert "still shutting down" in said, said
        holder.stdin.close()  # the session ends, the old server stops, the run starts it again
        holder.wait(timeout=60)
        out, err = second.communicate(timeout=180)
        said += err
        assert second.returncode == 0, said
        assert answer.read_text().split() == ["up", "docs"], (answer.read_text(), said)
        print("ok: scripts/run waited for the stopping server and opened the panel with it")
        return 0
    finally:
        if holder and holder.poll() is None:
            holder.kill()
        if (data / "postmaster.pid").exists():
            subprocess.run(as_owner([str(BIN / "pg_ctl"), "-D", str(data), "-m", "immediate", "-w", "stop"]),
                           capture_output=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
