// Moving a panel through the settings page: installation A (its own database and master key) gets
// a server and a repository, its package is downloaded, checked on installation B (another
// database, another key) and applied with the repository pointed at B's own folder; B then reaches the server with
// the re-sealed password. Screenshots at desktop and phone width in both languages.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

import { SCREENSHOT_DIR, SOURCE_DIR, launchBrowser, requireChromium, screenshot, screenshotBothWidths, setLanguage, startPanel, watchPage } from './harness.mjs';
import { psqlFor, seedAdmin, sleep, startServers } from './servers.mjs';

requireChromium();

const tmp = (name) => fs.mkdtempSync(path.join(os.tmpdir(), `brenmoor-e2e-move-${name}-`));
const dirA = tmp('pg-a');
const dirB = tmp('pg-b');
const work = tmp('work');
const serversA = startServers(dirA, ['postgres'], [dirA, dirB, work]);
const pgA = serversA.postgres;
let serversB;
try {
  serversB = startServers(dirB, ['postgres'], [dirB, work]);
} catch (err) {
  serversA.stop();
  throw err;
}
const pgB = serversB.postgres;
const repoA = path.join(work, 'repo-a');
const backupB = path.join(work, 'backups-b');
fs.mkdirSync(repoA);
fs.mkdirSync(backupB);

const admin = { name: 'e2eadmin', passA: `A-${crypto.randomBytes(6).toString('hex')}!`, passB: `B-${crypto.randomBytes(6).toString('hex')}!` };
const keyA = crypto.randomBytes(32).toString('base64url') + '=';
const keyB = crypto.randomBytes(32).toString('base64url') + '=';

function prepare(pg, password) {
  const psql = psqlFor(pg);
  psql('postgres', 'CREATE DATABASE "Brenmoor";');
  seedAdmin(psql, { name: admin.name, password });
  return psql;
}

function panelEnv(pg, key, name, extra = {}) {
  return {
    KELTO_SERVER: pg.host,
    KELTO_PG_PORT: String(pg.port),
    KELTO_PG_ADMIN_USER: pg.user,
    KELTO_PGPASSWORD: pg.password || '',
    KELTO_FERNET_KEY: key,
    KELTO_SECRET_KEY: crypto.randomBytes(24).toString('hex'),
    KELTO_SKIP_BACKGROUND: '1',
    KELTO_IGNORE_CONFIG_LOCAL: '0',
    KELTO_IN_DOCKER: '0',
    KELTO_USERNAME: '',
    KELTO_DATA_DIR: path.join(work, `panel-${name}`),
    KELTO_TEMPLATES_DIR: `${SOURCE_DIR}/templates`,
    KELTO_STATIC_DIR: `${SOURCE_DIR}/static`,
    ...extra,
  };
}

async function waitForSchema(psql) {
  for (let i = 0; i < 100 && psql('Brenmoor', "SELECT to_regclass('public.backup_plans') IS NOT NULL") !== 't'; i += 1)
    await sleep(200);
}

async function signIn(page, url, password) {
  await page.goto(`${url}/`);
  await page.fill('#username', admin.name);
  await page.fill('#password', password);
  await Promise.all([page.waitForURL(`${url}/dashboard**`), page.click('#login-submit')]);
}

async function submitAndWait(page, selector) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);
}

async function openMigration(page, url) {
  await page.goto(`${url}/settings`);
  await page.click('#tab-app');
  await page.locator('#migration-export').waitFor({ state: 'visible' });
  await page.waitForTimeout(400); // the tab's fade
}

// The whole page at both widths, and the installation-move card alone (easier to read).
async function shoot(page, name) {
  await screenshotBothWidths(page, name);
  for (const width of [1280, 390]) {
    await page.setViewportSize({ width, height: 900 });
    await page.locator('#section-migration').screenshot({ path: path.join(SCREENSHOT_DIR, `${name}-card-${width}.png`) });
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}

async function checkPackage(page, file) {
  await page.setInputFiles('#migration-package', file);
  await page.fill('#migration-source-key', keyA);
  await page.click('#migration-preview-submit');
  await page.locator('#migration-preview').waitFor({ state: 'visible', timeout: 30000 });
}

test('a configured panel moves to a new installation through the settings page', async () => {
  const psqlA = prepare(pgA, admin.passA);
  const psqlB = prepare(pgB, admin.passB);
  let panelA = null;
  let panelB = null;
  let browser = null;
  let page = null;
  try {
    panelA = await startPanel({ env: panelEnv(pgA, keyA, 'a'), timeoutMs: 60000 });
    panelB = await startPanel({
      env: panelEnv(pgB, keyB, 'b'),
      timeoutMs: 60000,
    });
    browser = await launchBrowser();
    await waitForSchema(psqlA);
    await waitForSchema(psqlB);

    // A: a server (its password sealed with A's key) and a repository, through the page.
    const ctxA = await browser.newContext({ acceptDownloads: true });
    page = await ctxA.newPage();
    page.on('dialog', (d) => d.accept());
    await signIn(page, panelA.url, admin.passA);
    await page.goto(`${panelA.url}/settings`);
    await page.fill('#as-name', 'Moved PostgreSQL');
    await page.fill('#as-host', pgA.host);
    await page.fill('#as-port', String(pgA.port));
    await page.fill('#as-user', pgA.user);
    await page.fill('#as-pass', pgA.password || '');
    await submitAndWait(page, '#add-server-submit');
    await page.locator('#server-list li', { hasText: 'Moved PostgreSQL' }).waitFor();
    await page.click('#tab-repos');
    await page.fill('#ar-name', 'Disk of A');
    await page.fill('#ar-path', repoA);
    await submitAndWait(page, '#add-repo-submit');
    await page.locator('#repo-list li', { hasText: 'Disk of A' }).waitFor();

    await openMigration(page, panelA.url);
    await shoot(page, 'migration-export-en');
    // The package holds every sealed secret: the user's own password goes with the request.
    await page.fill('#migration-export-password', admin.passA);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#migration-export')]);
    assert.match(download.suggestedFilename(), /^Brenmoor_migration_\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.zip$/);
    const packageFile = path.join(work, download.suggestedFilename());
    await download.saveAs(packageFile);
    await page.locator('#migration-export-result.alert-success').waitFor();
    assert.equal(psqlA('Brenmoor', "SELECT count(*) FROM audit_log WHERE action_type = 'migration_export' AND success"), '1');
    await ctxA.close();

    // B: check the package with A's key; the repository folder is remapped for the container.
    const ctxB = await browser.newContext();
    page = await ctxB.newPage();
    const watch = watchPage(page);
    await signIn(page, panelB.url, admin.passB);
    await openMigration(page, panelB.url);
    await checkPackage(page, packageFile);
    // Both panels run here as the same kind of installation, so the folder is kept as it was.
    assert.match(await page.textContent('#migration-source'), /(docker|windows) installation, version 1\.0\.64/);
    assert.match(await page.textContent('#migration-counts'), /Database servers: 1/);
    assert.ok(await page.isVisible('#migration-sensitive'), 'the preview warns about hashes and sealed secrets');
    const folder = page.locator('#migration-repos input[data-repo-id]');
    assert.equal(await folder.inputValue(), repoA);
    assert.match(await page.textContent('#migration-repos'), /Kept as it is/);
    await shoot(page, 'migration-preview-en');

    await setLanguage(page, 'pl');
    await openMigration(page, panelB.url);
    await checkPackage(page, packageFile);
    assert.match(await page.textContent('#migration-repos'), /Bez zmian/);
    // This installation keeps its backups elsewhere: the administrator points the repository there.
    await page.fill('#migration-repos input[data-repo-id]', backupB);
    await shoot(page, 'migration-preview-pl');

    // A wrong password is refused and changes nothing.
    await page.fill('#migration-password', 'not-my-password');
    await page.click('#migration-apply-submit');
    await page.locator('#migration-apply-result.alert-danger').waitFor();
    assert.equal(psqlB('Brenmoor', 'SELECT count(*) FROM db_servers'), '0');
    watch.errorResponses.length = 0;

    await page.fill('#migration-password', admin.passB);
    await page.click('#migration-apply-submit');
    await page.locator('#migration-apply-result.alert-success').waitFor({ timeout: 60000 });
    await shoot(page, 'migration-applied-pl');
    assert.deepEqual(watch.errorResponses, []);
    assert.equal(psqlB('Brenmoor', "SELECT path FROM repositories WHERE name = 'Disk of A'"), backupB);
    assert.equal(psqlB('Brenmoor', "SELECT count(*) FROM audit_log WHERE action_type = 'migration_import' AND success"), '1');
    assert.equal(fs.readdirSync(path.join(work, 'panel-b', 'tmp')).filter((f) => f.startsWith('migration_')).length, 0);

    // B opens the moved server's password with its own key: the server is online.
    await setLanguage(page, 'en');
    await page.goto(`${panelB.url}/settings`);
    const server = page.locator('#server-list li', { hasText: 'Moved PostgreSQL' });
    await server.waitFor();
    await page.waitForFunction(
      () => document.querySelector('#server-list li .server-status')?.getAttribute('data-status') !== 'unknown',
      null,
      { timeout: 30000 },
    );
    assert.equal(await server.locator('.server-status').getAttribute('data-status'), 'online');
    await ctxB.close();
  } catch (err) {
    if (page) await screenshot(page, 'migration-failure').catch(() => {});
    if (panelB) err.message += `\n(panel B output tail)\n${panelB.output().slice(-3000)}`;
    throw err;
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (panelA) await panelA.stop();
    if (panelB) await panelB.stop();
    try {
      serversA.stop();
      serversB.stop();
    } finally {
      for (const d of [dirA, dirB, work]) fs.rmSync(d, { recursive: true, force: true });
    }
  }
});
