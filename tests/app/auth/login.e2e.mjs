// Signs in through the real sign-in page of the built panel and lands on the dashboard route.
// The metadata database is a scratch database on the PostgreSQL test server, dropped afterwards.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import test from 'node:test';

import { SKIP_EXIT_CODE, requireChromium, screenshot, withE2E } from '../../e2e/harness.mjs';

requireChromium();

// A private PostgreSQL for this run: the panel's metadata database has a fixed name.
const here = path.dirname(fileURLToPath(import.meta.url));
const serversScript = path.join(process.env.BRENMOOR_SOURCE_DIR || path.resolve(here, '..', '..', '..'), 'scripts', 'test-servers', 'postgres');
const serverDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-auth-pg-'));
fs.chmodSync(serverDir, 0o755);  // the server runs as the postgres account
let pg;
try {
  const out = execFileSync(serversScript, ['start', serverDir], { stdio: ['ignore', 'pipe', 'inherit'] }).toString();
  const vars = Object.fromEntries(
    [...out.matchAll(/BRENMOOR_TEST_PG_([A-Z]+)=(\S*)/g)].map((m) => [m[1].toLowerCase(), m[2].replace(/^'|'$/g, '')]),
  );
  pg = { host: vars.host, port: vars.port, user: vars.user, password: vars.password };
} catch (err) {
  fs.rmSync(serverDir, { recursive: true, force: true });
  if (process.env.BRENMOOR_REQUIRE_SERVERS === '1') throw err;
  console.log(`no private PostgreSQL for this run (${err.message}): skipped`);
  process.exit(SKIP_EXIT_CODE);
}
function stopServer() {
  try {
    execFileSync(serversScript, ['stop', serverDir], { stdio: 'ignore' });
  } finally {
    fs.rmSync(serverDir, { recursive: true, force: true });
  }
}

const dbName = 'Brenmoor';
const admin = { name: 'e2eadmin', password: `E2e-${crypto.randomBytes(6).toString('hex')}!` };

// psql with the password in its own environment only, SQL on stdin.
function psql(db, sql) {
  execFileSync('psql', ['-X', '-q', '-v', 'ON_ERROR_STOP=1', '-h', pg.host, '-p', String(pg.port), '-U', pg.user, '-d', db], {
    input: sql,
    env: { PATH: process.env.PATH, PGPASSWORD: pg.password || '', PGCONNECT_TIMEOUT: '10' },
    stdio: ['pipe', 'ignore', 'inherit'],
  });
}

// bcrypt from Debian's python3-bcrypt; the password goes through stdin.
function bcryptHash(password) {
  return execFileSync('/usr/bin/python3', ['-c', 'import sys,bcrypt; print(bcrypt.hashpw(sys.stdin.buffer.read(), bcrypt.gensalt(rounds=4)).decode())'], {
    input: password,
  })
    .toString()
    .trim();
}

test('sign in through the page and land on the dashboard', async () => {
  psql('postgres', `CREATE DATABASE "${dbName}";`);
  try {
    psql(
      dbName,
      `CREATE TABLE users (id SERIAL PRIMARY KEY, username VARCHAR(255) UNIQUE NOT NULL,
         password_hash VARCHAR(255) NOT NULL, role VARCHAR(50) DEFAULT 'user');
       INSERT INTO users (username, password_hash, role) VALUES ('${admin.name}', '${bcryptHash(admin.password)}', 'admin');`,
    );
    const env = {
      KELTO_SERVER: pg.host,
      KELTO_PG_PORT: String(pg.port),
      KELTO_PG_ADMIN_USER: pg.user,
      KELTO_PGPASSWORD: pg.password || '',
      KELTO_FERNET_KEY: crypto.randomBytes(32).toString('base64url') + '=',
      KELTO_SECRET_KEY: crypto.randomBytes(24).toString('hex'),
      KELTO_SKIP_BACKGROUND: '1',
      KELTO_IGNORE_CONFIG_LOCAL: '1',
      KELTO_DATA_DIR: path.join(serverDir, 'panel-data'),
      KELTO_TEMPLATES_DIR: `${process.env.BRENMOOR_SOURCE_DIR}/templates`,
      KELTO_STATIC_DIR: `${process.env.BRENMOOR_SOURCE_DIR}/static`,
    };
    await withE2E({ name: 'auth-login', panel: { env, timeoutMs: 60000 } }, async ({ page, panel, watch }) => {
      const probe = await fetch(`${panel.url}/`, { redirect: 'manual' });
      assert.equal(probe.status, 200, 'the panel serves its sign-in page');
      assert.equal(probe.headers.get('cache-control'), null);
      await page.goto(`${panel.url}/`);
      await page.fill('#username', admin.name);
      await page.fill('#password', 'wrong-password');
      await page.click('#login-submit');
      await page.waitForSelector('#login-error');
      assert.match(await page.textContent('#login-error'), /Wrong username or password\./);
      await screenshot(page, 'auth-login-refused');

      await page.fill('#username', admin.name);
      await page.fill('#password', admin.password);
      await Promise.all([page.waitForURL(`${panel.url}/dashboard**`), page.click('#login-submit')]);
      assert.equal(new URL(page.url()).pathname, '/dashboard');
      await screenshot(page, 'auth-login-dashboard');
      // The refused attempt is a 200 page; nothing else may go wrong in the browser.
      watch.assertClean();
    });
  } finally {
    stopServer();
  }
});
