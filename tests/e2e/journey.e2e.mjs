// A newcomer's first hour, as far as the panel has pages for it: a fresh var/, scripts/run, the
// setup page, an administrator chosen there, sign-in, a PostgreSQL server and a local repository
// added on the settings page, a backup started from the Backup / restore page and watched on the
// live monitor, the backup restored into a new database from the same page, and the backup found
// on the dashboard.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import test from 'node:test';

import { BINARY, freePort, launchBrowser, requireChromium, screenshot, setLanguage, watchPage } from './harness.mjs';
import {
  addRepositoryOnSettingsPage,
  addServerOnSettingsPage,
  filesIn,
  psqlFor,
  sleep,
  startServers,
  waitForJobsToEnd,
} from './servers.mjs';

requireChromium();

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.BRENMOOR_SOURCE_DIR || path.resolve(here, '..', '..');

// The PostgreSQL server whose database the newcomer backs up: a private one for this run.
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-journey-'));
fs.chmodSync(work, 0o755); // the servers run as the postgres account
const serverDir = path.join(work, 'pg');
fs.mkdirSync(serverDir);
fs.chmodSync(serverDir, 0o755);
const servers = startServers(serverDir, ['postgres'], [work]);
const pg = servers.postgres;
const psql = psqlFor(pg);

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
    await addServerOnSettingsPage(page, pg, 'Test PostgreSQL');
    await addRepositoryOnSettingsPage(page, 'Local backups', repoDir);
    await screenshot(page, 'journey-settings');
    const servers = await page.evaluate(async () => (await fetch('/api/connections_servers')).json());
    const server = servers.servers.find((s) => s.name === 'Test PostgreSQL');
    assert.ok(server, 'the new server is listed');

    // 4. A backup of "shop" from the Backup / restore page, watched on the live monitor.
    await page.goto(`${run.url}/multi_ui?server_id=${server.id}`);
    await page.selectOption('#backup-database', 'shop');
    await Promise.all([page.waitForURL(/\/multi_ui/), page.click('#backup-start')]);
    const afterBackup = await waitForJobsToEnd(page);
    const backupJob = (afterBackup.recent_jobs || [])[0] || {};
    await page.reload();
    await page.locator('#monitor-strip').waitFor({ state: 'attached' });
    await screenshot(page, 'journey-monitor');
    // The active repository takes it: the one the setup page created (var/backups), or the new one.
    const files = filesIn(repoDir, path.join(work, 'var', 'backups'));
    const backup = files.find((f) => f.endsWith('.kvz') && path.basename(f).startsWith('shop_'));
    assert.ok(backup, `a backup of shop in a repository (${files.join(', ')}; ${JSON.stringify(afterBackup.log)})`);
    // The setup page's start-up built the report tables too: the backup is on the Reports list.
    let reports = [];
    for (let i = 0; i < 50 && !reports.some((r) => r.operation_type === 'backup'); i += 1) {
      reports = (await page.evaluate(async () => (await fetch('/api/reports', { headers: { Accept: 'application/json' } })).json())).reports || [];
      if (!reports.length) await sleep(200);
    }
    assert.ok(reports.some((r) => r.operation_type === 'backup'), `a backup report row (${JSON.stringify(reports)})`);

    // 5. Restore it into a new database from the same page: date, database, file, new name.
    await page.goto(`${run.url}/multi_ui?server_id=${server.id}`);
    await page.waitForFunction(() => document.querySelectorAll('#restore-date option').length > 1, null, { timeout: 15000 });
    await page.selectOption('#restore-date', await page.$eval('#restore-date', (sel) => sel.options[1].value));
    await page.waitForFunction(() => [...document.querySelectorAll('#restore-database option')].some((o) => o.value === 'shop'),
      null, { timeout: 15000 });
    await page.selectOption('#restore-database', 'shop');
    await page.waitForFunction(() => document.querySelector('#restore-file').value !== '', null, { timeout: 15000 });
    assert.equal(await page.inputValue('#restore-file'), path.basename(backup));
    await page.fill('#restore-target', 'shop_restored');
    await page.click('#restore-start');
    await page.waitForFunction(() => /alert-(success|danger)/.test(document.querySelector('#restore-result').className), null, {
      timeout: 15000,
    });
    assert.match(await page.getAttribute('#restore-result', 'class'), /alert-success/, await page.textContent('#restore-result'));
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

    // 7. The documentation the panel links to, as scripts/run serves it: every area and the changelog.
    await page.goto(`${run.url}/docs`);
    const areas = await page.$$eval('#docs-areas a', (links) => links.map((a) => a.getAttribute('href')));
    assert.ok(areas.length >= 8, `the Documentation page links its areas: ${areas}`);
    for (const href of areas) {
      const answer = await page.evaluate(async (h) => {
        const r = await fetch(h);
        return { status: r.status, type: r.headers.get('content-type') || '', body: await r.text() };
      }, href);
      assert.equal(answer.status, 200, `${href} answers ${answer.status}`);
      assert.match(answer.type, /^text\/html/, href);
      assert.match(answer.body, /id="doc-page"/, `${href} is a page of the panel`);
      assert.match(answer.body, /<h1>/, `${href} is the area's text, rendered`);
    }
    // The documentation's own index: every link on it goes to a page the panel answers.
    await page.goto(`${run.url}/docs/README`);
    await screenshot(page, 'journey-docs-index');
    const links = await page.$$eval('#doc-page .doc-body a', (as) => as.map((a) => a.getAttribute('href')));
    assert.ok(links.length >= 10, `the index links the areas: ${links}`);
    for (const href of links.filter((h) => h.startsWith('/'))) {
      const status = await page.evaluate(async (h) => (await fetch(h)).status, href);
      assert.equal(status, 200, `${href} from the index answers ${status}`);
    }
    await Promise.all([page.waitForURL(/\/docs\/guide$/), page.click('#doc-page .doc-body a[href="/docs/guide"]')]);
    assert.match(await page.textContent('#doc-page h1'), /Brenmoor/);
    // In Polish the page says it exists only in English; on a phone nothing is wider than the screen.
    for (const lang of ['en', 'pl']) {
      await setLanguage(page, lang);
      await page.goto(`${run.url}/docs/restore`);
      assert.equal(await page.isVisible('#doc-english-only'), lang === 'pl', `the English-only notice in ${lang}`);
      await page.setViewportSize({ width: 390, height: 844 });
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
      assert.ok(overflow <= 1, `the documentation page fits 390 px in ${lang} (${overflow} px wider)`);
      await screenshot(page, `journey-docs-restore-${lang}-390`);
      await page.setViewportSize({ width: 1280, height: 900 });
      await screenshot(page, `journey-docs-restore-${lang}`);
    }
    await setLanguage(page, 'en');
    await page.goto(`${run.url}/changelog`);
    assert.ok(!(await page.isVisible('#changelog-empty')), 'the changelog has its release notes');
    // History: the restore's line says how it ended, in one word.
    await page.goto(`${run.url}/history_html`);
    const restored = page.locator('#history-table tbody tr', { hasText: 'shop_restored' }).first();
    assert.equal((await restored.locator('td[data-col="4"]').textContent()).trim(), 'OK');
    assert.equal(await restored.locator('a[href^="/operations?job="]').count(), 0, 'a run without changes has none to open');
    // A redirect that fetch does not follow, and a navigation replaced by the next, show as aborted.
    watch.failedRequests = watch.failedRequests.filter((r) => !/ERR_ABORTED/.test(r.failure));
    watch.assertClean({ allowErrorResponses: true });
  } finally {
    if (browser) await browser.close();
    stopRun(run);
    await sleep(2000);
    try {
      servers.stop();
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  }
});
