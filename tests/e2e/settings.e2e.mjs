// The settings page in the built panel: sign in, register a PostgreSQL server and a local
// repository through the page, see both with a green status, edit and delete them; screenshots at
// desktop and phone width in both languages.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import test from 'node:test';

import { SKIP_EXIT_CODE, requireChromium, screenshot, withE2E } from './harness.mjs';

requireChromium();

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.BRENMOOR_SOURCE_DIR || path.resolve(here, '..', '..');
const serversScript = path.join(sourceDir, 'scripts', 'test-servers', 'postgres');
const serverDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-settings-pg-'));
fs.chmodSync(serverDir, 0o755); // the server runs as the postgres account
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
const repoDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-settings-repo-'));
function cleanUp() {
  try {
    execFileSync(serversScript, ['stop', serverDir], { stdio: 'ignore' });
  } finally {
    fs.rmSync(serverDir, { recursive: true, force: true });
    fs.rmSync(repoDir, { recursive: true, force: true });
  }
}

const admin = { name: 'e2eadmin', password: `E2e-${crypto.randomBytes(6).toString('hex')}!` };

function psql(db, sql) {
  return execFileSync(
    'psql',
    ['-X', '-q', '-t', '-A', '-v', 'ON_ERROR_STOP=1', '-h', pg.host, '-p', String(pg.port), '-U', pg.user, '-d', db],
    { input: sql, env: { PATH: process.env.PATH, PGPASSWORD: pg.password || '', PGCONNECT_TIMEOUT: '10' } },
  )
    .toString()
    .trim();
}

function bcryptHash(password) {
  return execFileSync('/usr/bin/python3', ['-c', 'import sys,bcrypt; print(bcrypt.hashpw(sys.stdin.buffer.read(), bcrypt.gensalt(rounds=4)).decode())'], {
    input: password,
  })
    .toString()
    .trim();
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Both widths, the whole page and each tab.
async function shoot(page, label) {
  await page.waitForTimeout(400); // the tab's fade
  for (const [width, height] of [
    [1280, 900],
    [390, 844],
  ]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshot(page, `settings-${label}-${width}`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}

// The topbar's language switch does this too; here the answer is read whole before the reload.
async function setLanguage(page, language) {
  const status = await page.evaluate(async (lang) => {
    const res = await fetch('/api/set_language', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
      body: JSON.stringify({ language: lang }),
    });
    await res.text();
    return res.status;
  }, language);
  assert.equal(status, 200);
  await page.reload();
}

async function submitAndWait(page, selector) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);
}

test('register, edit and delete a server and a repository on the settings page', async () => {
  psql('postgres', 'CREATE DATABASE "Brenmoor";');
  try {
    psql(
      'Brenmoor',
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
      KELTO_IGNORE_CONFIG_LOCAL: '0',
      KELTO_IN_DOCKER: '0',
      KELTO_USERNAME: '',
      KELTO_DATA_DIR: path.join(serverDir, 'panel-data'),
      KELTO_TEMPLATES_DIR: `${sourceDir}/templates`,
      KELTO_STATIC_DIR: `${sourceDir}/static`,
    };
    await withE2E({ name: 'settings', panel: { env, timeoutMs: 60000 } }, async ({ page, panel, watch }) => {
      page.on('dialog', (d) => d.accept());
      // The start-up thread builds the schema in the background.
      for (let i = 0; i < 100 && psql('Brenmoor', "SELECT to_regclass('public.backup_plans') IS NOT NULL") !== 't'; i += 1)
        await sleep(200);

      await page.goto(`${panel.url}/`);
      await page.fill('#username', admin.name);
      await page.fill('#password', admin.password);
      await Promise.all([page.waitForURL(`${panel.url}/dashboard**`), page.click('#login-submit')]);

      await page.click('.app-nav a[href="/settings"]');
      await page.waitForSelector('#servers-empty');
      assert.ok(await page.isVisible('#getting-started'), 'a new installation sees the first steps');
      await shoot(page, 'empty-en');

      // A PostgreSQL server: the test server itself.
      await page.fill('#as-name', 'Test PostgreSQL');
      await page.fill('#as-host', pg.host);
      await page.fill('#as-port', String(pg.port));
      await page.fill('#as-user', pg.user);
      await page.fill('#as-pass', pg.password || '');
      await submitAndWait(page, '#add-server-submit');
      const server = page.locator('#server-list li', { hasText: 'Test PostgreSQL' });
      await server.waitFor();
      assert.equal(await server.locator('.server-status').getAttribute('data-status'), 'online');

      // A local folder repository.
      await page.click('#tab-repos');
      await page.fill('#ar-name', 'Local backups');
      await page.fill('#ar-path', repoDir);
      await submitAndWait(page, '#add-repo-submit');
      const repo = page.locator('#repo-list li', { hasText: 'Local backups' });
      await repo.waitFor();
      assert.ok(await repo.isVisible(), 'the page opens on the repositories after a repository form');
      assert.equal(await repo.locator('.server-status').getAttribute('data-status'), 'online');
      assert.equal(await repo.locator('.repo-path').textContent(), repoDir);
      await page.click('#tab-servers');
      await shoot(page, 'servers-en');
      await page.click('#tab-repos');
      await shoot(page, 'repos-en');
      await page.click('#tab-users');
      await shoot(page, 'users-en');
      await page.click('#tab-app');
      await shoot(page, 'app-en');

      // Polish.
      await setLanguage(page, 'pl');
      await page.waitForSelector('#server-list');
      assert.match(await page.textContent('#tab-servers'), /Serwery baz danych/);
      await shoot(page, 'servers-pl');
      await page.click('#tab-repos');
      await shoot(page, 'repos-pl');
      await page.click('#tab-users');
      await shoot(page, 'users-pl');
      await page.click('#tab-app');
      await shoot(page, 'app-pl');
      await setLanguage(page, 'en');

      // Edit both: a blank password keeps the stored one, so the server stays online.
      await page.click('#tab-servers');
      await server.locator('button[data-bs-toggle="collapse"]').click();
      await server.locator('input[name="name"]').fill('Main PostgreSQL');
      await Promise.all([page.waitForNavigation(), server.locator('form:has(input[value="edit_server"]) button[type="submit"]').click()]);
      const edited = page.locator('#server-list li', { hasText: 'Main PostgreSQL' });
      await edited.waitFor();
      assert.equal(await edited.locator('.server-status').getAttribute('data-status'), 'online');

      await page.click('#tab-repos');
      await repo.locator('button[data-bs-toggle="collapse"]').click();
      await repo.locator('input[name="name"]').fill('Backups on disk');
      await Promise.all([page.waitForNavigation(), repo.locator('form:has(input[value="edit_repo"]) button[type="submit"]').click()]);
      const editedRepo = page.locator('#repo-list li', { hasText: 'Backups on disk' });
      await editedRepo.waitFor();

      // Delete both.
      await Promise.all([page.waitForNavigation(), editedRepo.locator('form:has(input[value="delete_repo"]) button').click()]);
      await page.waitForSelector('#repos-empty');
      await page.click('#tab-servers');
      await Promise.all([page.waitForNavigation(), edited.locator('form:has(input[value="delete_server"]) button').click()]);
      await page.waitForSelector('#servers-empty');
      const audit = psql('Brenmoor', 'SELECT string_agg(action_type, \',\' ORDER BY id) FROM audit_log');
      for (const action of ['server_create', 'repo_create', 'server_update', 'repo_update', 'repo_delete', 'server_delete'])
        assert.ok(audit.includes(action), `audit row ${action} in ${audit}`);
      watch.assertClean();
    });
  } finally {
    cleanUp();
  }
});
