// A newcomer's first hour, as far as the panel has pages for it: a fresh var/, scripts/run, the
// setup page, an administrator chosen there, sign-in, a PostgreSQL server and a local repository
// added on the settings page, a backup started and watched on the live monitor, the backup
// restored into a new database, and the backup found on the dashboard.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import test from 'node:test';

import { BINARY, SKIP_EXIT_CODE, freePort, launchBrowser, requireChromium, screenshot, watchPage } from './harness.mjs';

requireChromium();

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.BRENMOOR_SOURCE_DIR || path.resolve(here, '..', '..');
const serversScript = path.join(sourceDir, 'scripts', 'test-servers', 'postgres');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The PostgreSQL server whose database the newcomer backs up: a private one for this run.
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-journey-'));
fs.chmodSync(work, 0o755); // the servers run as the postgres account
const serverDir = path.join(work, 'pg');
fs.mkdirSync(serverDir);
fs.chmodSync(serverDir, 0o755);
let pg;
try {
  const out = execFileSync(serversScript, ['start', serverDir], { stdio: ['ignore', 'pipe', 'inherit'] }).toString();
  const vars = Object.fromEntries(
    [...out.matchAll(/BRENMOOR_TEST_PG_([A-Z]+)=(\S*)/g)].map((m) => [m[1].toLowerCase(), m[2].replace(/^'|'$/g, '')]),
  );
  pg = { host: vars.host, port: vars.port, user: vars.user, password: vars.password };
} catch (err) {
  fs.rmSync(work, { recursive: true, force: true });
  if (process.env.BRENMOOR_REQUIRE_SERVERS === '1') throw err;
  console.log(`no private PostgreSQL for this run (${err.message}): skipped`);
  process.exit(SKIP_EXIT_CODE);
}

function psql(db, sql) {
  return execFileSync(
    'psql',
    ['-X', '-q', '-t', '-A', '-v', 'ON_ERROR_STOP=1', '-h', pg.host, '-p', String(pg.port), '-U', pg.user, '-d', db],
    { input: sql, env: { PATH: process.env.PATH, PGPASSWORD: pg.password || '', PGCONNECT_TIMEOUT: '10' } },
  )
    .toString()
    .trim();
}

// scripts/run as a newcomer starts it, with its var/ (and so the program folder where
// config_local.py goes) in this run's own folder.
async function startRun() {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('KELTO_')) env[k] = v;
  Object.assign(env, {
    BRENMOOR_VAR_DIR: path.join(work, 'var'),
    BRENMOOR_BUILD_DIR: path.dirname(BINARY),
    BRENMOOR_RUN_PREBUILT: '1',
    BRENMOOR_META_PORT: String(await freePort()),
    KELTO_WAITRESS_PORT: String(await freePort()),
    KELTO_TEMPLATES_DIR: path.join(sourceDir, 'templates'),
    KELTO_STATIC_DIR: path.join(sourceDir, 'static'),
  });
  const child = spawn(path.join(sourceDir, 'scripts', 'run'), [], { cwd: work, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (c) => (out += c));
  child.stderr.on('data', (c) => (out += c));
  const deadline = Date.now() + 120000;
  for (;;) {
    const m = /run: open (http:\/\/\S+)/.exec(out);
    if (m) return { child, url: m[1], output: () => out, metaPort: env.BRENMOOR_META_PORT };
    if (child.exitCode !== null || Date.now() > deadline) throw new Error(`scripts/run did not print its address:\n${out.slice(-3000)}`);
    await sleep(200);
  }
}

function stopRun(run) {
  if (!run) return;
  try {
    process.kill(-run.child.pid, 'SIGTERM');
  } catch {
    // already gone
  }
}

async function waitForJobsToEnd(page) {
  for (let i = 0; i < 300; i += 1) {
    const s = await page.evaluate(async () => (await fetch('/status', { headers: { Accept: 'application/json' } })).json());
    if (!s.running && !(s.active_jobs_count > 0)) return s;
    await sleep(300);
  }
  throw new Error('the job did not end');
}

async function postForm(page, url, fields) {
  return page.evaluate(
    async ({ url, fields }) => {
      // The routes answer with a redirect to the page that will launch them; that page may not exist yet.
      const res = await fetch(url, { method: 'POST', body: new URLSearchParams(fields), redirect: 'manual' });
      return { status: res.type === 'opaqueredirect' ? 302 : res.status };
    },
    { url, fields },
  );
}

test('a newcomer sets up the panel, backs up a database and restores it', async () => {
  const admin = { name: 'newcomer', password: `New-${crypto.randomBytes(5).toString('hex')}!9` };
  const repoDir = path.join(work, 'repo');
  fs.mkdirSync(repoDir);
  psql('postgres', 'CREATE DATABASE shop;');
  psql('shop', "CREATE TABLE orders (id int PRIMARY KEY, item text); INSERT INTO orders SELECT g, 'item ' || g FROM generate_series(1, 250) g;");

  let run;
  let browser;
  try {
    run = await startRun();
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
    const page = await context.newPage();
    const watch = watchPage(page);
    page.on('dialog', (d) => d.accept());

    // 1. The printed address opens the setup page, filled in with the local metadata server.
    await page.goto(run.url);
    await page.waitForURL(/\/setup$/);
    assert.equal(await page.inputValue('#pg_port'), run.metaPort);
    await page.fill('#admin_username', admin.name);
    await page.fill('#admin_password', admin.password);
    await page.fill('#admin_password_confirm', admin.password);
    await screenshot(page, 'journey-setup');
    await Promise.all([page.waitForURL(/\/\?setup=ok$/), page.click('#setup-submit')]);
    assert.ok(await page.isVisible('#setup-notice'), 'the sign-in page says that setup is complete');
    assert.ok(!fs.existsSync(path.join(work, 'var', 'admin.password')), 'no generated administrator password');
    assert.ok(fs.existsSync(path.join(work, 'var', 'program', 'config_local.py')), 'config_local.py beside the program');
    assert.ok(!fs.existsSync(path.join(path.dirname(BINARY), 'config_local.py')), 'nothing written into the build folder');

    // 2. Sign in with the administrator just chosen.
    await page.fill('#username', admin.name);
    await page.fill('#password', admin.password);
    await Promise.all([page.waitForURL(/\/dashboard/), page.click('#login-submit')]);

    // 3. The settings page: the PostgreSQL test server and a local repository.
    await page.click('.app-nav a[href="/settings"]');
    await page.fill('#as-name', 'Test PostgreSQL');
    await page.fill('#as-host', pg.host);
    await page.fill('#as-port', String(pg.port));
    await page.fill('#as-user', pg.user);
    await page.fill('#as-pass', pg.password || '');
    await Promise.all([page.waitForNavigation(), page.click('#add-server-submit')]);
    await page.locator('#server-list li', { hasText: 'Test PostgreSQL' }).waitFor();
    await page.click('#tab-repos');
    await page.fill('#ar-name', 'Local backups');
    await page.fill('#ar-path', repoDir);
    await Promise.all([page.waitForNavigation(), page.click('#add-repo-submit')]);
    await page.locator('#repo-list li', { hasText: 'Local backups' }).waitFor();
    await screenshot(page, 'journey-settings');
    const servers = await page.evaluate(async () => (await fetch('/api/connections_servers')).json());
    const server = servers.servers.find((s) => s.name === 'Test PostgreSQL');
    assert.ok(server, 'the new server is listed');

    // 4. A backup of "shop". No page has a backup button yet: the page's own session posts the
    //    launch route, and the live monitor shows it.
    await page.goto(`${run.url}/dashboard`);
    const started = await postForm(page, '/backup', { database: 'shop', server_id: String(server.id) });
    assert.ok(started.status < 400, `backup started (${started.status})`);
    const afterBackup = await waitForJobsToEnd(page);
    const backupJob = (afterBackup.recent_jobs || [])[0] || {};
    await page.reload();
    await page.locator('#monitor-strip').waitFor({ state: 'attached' });
    await screenshot(page, 'journey-monitor');
    const files = [];
    const walk = (d) => {
      for (const e of fs.readdirSync(d, { withFileTypes: true }))
        e.isDirectory() ? walk(path.join(d, e.name)) : files.push(path.join(d, e.name));
    };
    // The active repository takes it: the one the setup page created (var/backups), or the new one.
    walk(repoDir);
    walk(path.join(work, 'var', 'backups'));
    const backup = files.find((f) => f.endsWith('.kvz') && path.basename(f).startsWith('shop_'));
    assert.ok(backup, `a backup of shop in a repository (${files.join(', ')}; ${JSON.stringify(afterBackup.log)})`);

    // 5. Restore it into a new database, through the restore route the same way.
    const restored = await postForm(page, '/restore_to_target', {
      source_db: 'shop',
      backup_file: path.basename(backup),
      source_server_id: String(server.id),
      target_server_id: String(server.id),
      target_db_name: 'shop_restored',
    });
    assert.ok(restored.status < 400, `restore started (${restored.status})`);
    const afterRestore = await waitForJobsToEnd(page);
    const count = (() => {
      try {
        return psql('shop_restored', 'SELECT COUNT(*) FROM orders;');
      } catch (err) {
        return `${err.message}; ${JSON.stringify(afterRestore.log)}`;
      }
    })();
    assert.equal(count, '250');

    // 6. The backup on the dashboard.
    await page.goto(`${run.url}/dashboard?server_id=${server.id}&database=shop`);
    await page.waitForSelector(`text=${path.basename(backup)}`);
    await screenshot(page, 'journey-dashboard');
    // A redirect that fetch does not follow, and a navigation replaced by the next, show as aborted.
    watch.failedRequests = watch.failedRequests.filter((r) => !/ERR_ABORTED/.test(r.failure));
    watch.assertClean({ allowErrorResponses: true });
  } finally {
    if (browser) await browser.close();
    stopRun(run);
    await sleep(2000);
    try {
      execFileSync(serversScript, ['stop', serverDir], { stdio: 'ignore' });
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  }
});
