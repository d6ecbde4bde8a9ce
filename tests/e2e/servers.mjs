// Private test servers for one browser test, and the small helpers those tests share.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { SKIP_EXIT_CODE, SOURCE_DIR } from './harness.mjs';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const PREFIX = { postgres: 'PG', smtp: 'SMTP', mariadb: 'MYSQL' };
const script = (kind) => path.join(SOURCE_DIR, 'scripts', 'test-servers', kind);

function stopAll(kinds, dir) {
  for (const k of [...kinds].reverse()) {
    try {
      execFileSync(script(k), ['stop', dir], { stdio: 'ignore' });
    } catch {
      // already stopped
    }
  }
}

//! Starts `kinds` (test-server script names) in `dir` and returns their variables by kind
//! ({postgres: {host, port, user, password}, ...}) with stop(). When a server cannot start the
//! test ends as skipped, after removing `removeOnSkip`, unless servers are required.
export function startServers(dir, kinds, removeOnSkip = [dir]) {
  fs.chmodSync(dir, 0o755); // the servers run as their own accounts
  const started = [];
  const found = {};
  try {
    for (const k of kinds) {
      const out = execFileSync(script(k), ['start', dir], { stdio: ['ignore', 'pipe', 'inherit'] }).toString();
      started.push(k);
      const re = new RegExp(`BRENMOOR_TEST_${PREFIX[k] || k.toUpperCase()}_([A-Z_]+)=(\\S*)`, 'g');
      found[k] = Object.fromEntries([...out.matchAll(re)].map((m) => [m[1].toLowerCase(), m[2].replace(/^'|'$/g, '')]));
    }
  } catch (err) {
    stopAll(started, dir);
    for (const p of removeOnSkip) fs.rmSync(p, { recursive: true, force: true });
    if (process.env.BRENMOOR_REQUIRE_SERVERS === '1') throw err;
    console.log(`no private ${kinds.join(' and ')} for this run (${err.message}): skipped`);
    process.exit(SKIP_EXIT_CODE);
  }
  found.stop = () => stopAll(kinds, dir);
  return found;
}

//! psql on `pg` (host, port, user, password) with start-up files off; the trimmed output.
export function psqlFor(pg) {
  return (db, sql) =>
    execFileSync(
      'psql',
      ['-X', '-q', '-t', '-A', '-v', 'ON_ERROR_STOP=1', '-h', pg.host, '-p', String(pg.port), '-U', pg.user, '-d', db],
      { input: sql, env: { PATH: process.env.PATH, PGPASSWORD: pg.password || '', PGCONNECT_TIMEOUT: '10' } },
    )
      .toString()
      .trim();
}

//! A cheap bcrypt hash (cost 4) from the system's python3-bcrypt.
export function bcryptHash(password) {
  return execFileSync(
    '/usr/bin/python3',
    ['-c', 'import sys,bcrypt; print(bcrypt.hashpw(sys.stdin.buffer.read(), bcrypt.gensalt(rounds=4)).decode())'],
    { input: password },
  )
    .toString()
    .trim();
}
