// Private test servers for one browser test, and the small helpers those tests share.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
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

// The metadata database "Brenmoor" with one administrator, as a finished setup leaves it.
export function seedAdmin(psql, admin) {
  psql(
    'Brenmoor',
    `CREATE TABLE users (id SERIAL PRIMARY KEY, username VARCHAR(255) UNIQUE NOT NULL,
       password_hash VARCHAR(255) NOT NULL, role VARCHAR(50) DEFAULT 'user');
     INSERT INTO users (username, password_hash, role) VALUES ('${admin.name}', '${bcryptHash(admin.password)}', 'admin');`,
  );
}

// The environment of a panel on the test PostgreSQL server with a fresh key, outside a container.
export function panelEnv(pg, serverDir, sourceDir, extra = {}) {
  return {
    KELTO_SERVER: pg.host,
    KELTO_PG_PORT: String(pg.port),
    KELTO_PG_ADMIN_USER: pg.user,
    KELTO_PGPASSWORD: pg.password || '',
    KELTO_FERNET_KEY: crypto.randomBytes(32).toString('base64url') + '=',
    KELTO_SECRET_KEY: crypto.randomBytes(24).toString('hex'),
    KELTO_SKIP_BACKGROUND: '1',
    KELTO_IGNORE_CONFIG_LOCAL: '0',
    KELTO_IN_DOCKER: '0',
    KELTO_USERNAME: '',
    KELTO_DATA_DIR: path.join(serverDir, 'panel-data'),
    KELTO_TEMPLATES_DIR: `${sourceDir}/templates`,
    KELTO_STATIC_DIR: `${sourceDir}/static`,
    ...extra,
  };
}

// Waits until the panel's start-up thread has built `table` in the metadata database.
// A loaded machine may take long to make the schema: the deadline is generous, and its end is a
// failure that says so rather than a test going on without the table.
export async function waitForTable(psql, table, timeoutMs = 180000) {
  const deadline = Date.now() + timeoutMs;
  while (psql('Brenmoor', `SELECT to_regclass('public.${table}') IS NOT NULL`) !== 't') {
    if (Date.now() > deadline) throw new Error(`the panel made no table ${table} within ${timeoutMs} ms`);
    await sleep(200);
  }
}

// Signs in through the login page and waits for the dashboard.
export async function signIn(page, url, user) {
  await page.goto(`${url}/`);
  await page.fill('#username', user.name);
  await page.fill('#password', user.password);
  await Promise.all([page.waitForURL(`${url}/dashboard**`), page.click('#login-submit')]);
}

// On the settings page open in `page`: fills the add-server form for the PostgreSQL server `pg`
// (host, port, user, password) as `name`.
export async function fillServerForm(page, pg, name) {
  await page.fill('#as-name', name);
  await page.fill('#as-host', pg.host);
  await page.fill('#as-port', String(pg.port));
  await page.fill('#as-user', pg.user);
  await page.fill('#as-pass', pg.password || '');
}

// On the settings page open in `page`: registers the PostgreSQL server `pg` as `name` and waits
// for it in the server list.
export async function addServerOnSettingsPage(page, pg, name) {
  await fillServerForm(page, pg, name);
  await Promise.all([page.waitForNavigation(), page.click('#add-server-submit')]);
  await page.locator('#server-list li', { hasText: name }).waitFor();
}

// On the settings page open in `page`: adds the local folder `dir` as repository `name` and waits
// for it in the repository list.
export async function addRepositoryOnSettingsPage(page, name, dir) {
  await page.click('#tab-repos');
  await page.fill('#ar-name', name);
  await page.fill('#ar-path', dir);
  await Promise.all([page.waitForNavigation(), page.click('#add-repo-submit')]);
  await page.locator('#repo-list li', { hasText: name }).waitFor();
}

// Polls the panel's /status from `page` until nothing runs and no job holds a slot; its last
// answer. Throws "<what> did not end" after about 90 s.
// With `newerThan` (a job id), a job other than that one must be the newest first: a job that
// starts after its request was answered is not missed.
export async function waitForJobsToEnd(page, what = 'the job', { newerThan } = {}) {
  for (let i = 0; i < 300; i += 1) {
    const s = await page.evaluate(async () => (await fetch('/status', { headers: { Accept: 'application/json' } })).json());
    const newest = s.recent_jobs?.[0]?.id;
    if (!s.running && !(s.active_jobs_count > 0) && (newerThan === undefined || (newest && newest !== newerThan))) return s;
    await sleep(300);
  }
  throw new Error(`${what} did not end`);
}

// Every file below the folders `dirs`, with its path.
export function filesIn(...dirs) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true }))
      e.isDirectory() ? walk(path.join(d, e.name)) : out.push(path.join(d, e.name));
  };
  for (const d of dirs) walk(d);
  return out;
}
