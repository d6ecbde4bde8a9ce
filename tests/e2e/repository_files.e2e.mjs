// Backup files on the Backup / restore page of the built panel: a backup is made, its file is
// downloaded as SQL and deleted from the restore card, and a dump made elsewhere is brought in
// through the upload card, whose restore asks as the restore card asks and is offered only for a
// .kvz archive; screenshots at desktop and phone width in both languages.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import test from 'node:test';

import { requireChromium, screenshotBothWidths, setLanguage, withE2E } from './harness.mjs';
import {
  addRepositoryOnSettingsPage,
  addServerOnSettingsPage,
  filesIn,
  panelEnv,
  psqlFor,
  seedAdmin,
  signIn,
  startServers,
  waitForJobsToEnd,
  waitForTable,
} from './servers.mjs';

requireChromium();

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.BRENMOOR_SOURCE_DIR || path.resolve(here, '..', '..');
const serverDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-files-pg-'));
const servers = startServers(serverDir, ['postgres']);
const pg = servers.postgres;
const repoDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-files-repo-'));
const admin = { name: 'e2eadmin', password: `E2e-${crypto.randomBytes(6).toString('hex')}!` };
const psql = psqlFor(pg);

async function chooseBackup(page, serverUrl) {
  await page.goto(serverUrl);
  await page.waitForFunction(() => document.querySelectorAll('#restore-date option').length > 1, null, { timeout: 15000 });
  await page.selectOption('#restore-date', await page.$eval('#restore-date', (sel) => sel.options[1].value));
  await page.waitForFunction(() => [...document.querySelectorAll('#restore-database option')].some((o) => o.value === 'shop'),
    null, { timeout: 15000 });
  await page.selectOption('#restore-database', 'shop');
  await page.waitForFunction(() => [...document.querySelectorAll('#restore-file option')].some((o) => o.value !== ''), null, {
    timeout: 15000,
  });
  // A file this panel did not make (an upload) is never chosen for the user: it is picked by hand.
  if (!(await page.inputValue('#restore-file'))) await page.selectOption('#restore-file', { index: 1 });
  await page.locator('#file-actions').waitFor({ state: 'visible' });
}

test('download, delete and bring in backup files from the Backup / restore page', async () => {
  psql('postgres', 'CREATE DATABASE "Brenmoor";');
  psql('postgres', 'CREATE DATABASE shop;');
  psql('shop', 'CREATE TABLE orders (id int); INSERT INTO orders SELECT generate_series(1, 10);');
  try {
    seedAdmin(psql, admin);
    const env = panelEnv(pg, serverDir, sourceDir);
    await withE2E({ name: 'repository-files', panel: { env, timeoutMs: 60000 } }, async ({ page, panel, watch }) => {
      // Every question the page asks is kept; `dismiss` answers the next ones with Cancel.
      const dialogs = [];
      let dismiss = false;
      page.on('dialog', (d) => {
        dialogs.push(d.message());
        return dismiss ? d.dismiss() : d.accept();
      });
      let uploads = 0;
      page.on('request', (r) => {
        if (r.url().includes('/api/repository/upload_backup')) uploads += 1;
      });
      await waitForTable(psql, 'db_servers');
      await signIn(page, panel.url, admin);
      await page.goto(`${panel.url}/settings`);
      await addServerOnSettingsPage(page, pg, 'Main PostgreSQL');
      await addRepositoryOnSettingsPage(page, 'Local backups', repoDir);
      const list = await page.evaluate(async () => (await fetch('/api/connections_servers')).json());
      const serverUrl = `${panel.url}/multi_ui?server_id=${list.servers[0].id}`;

      // A backup to work with.
      await page.goto(serverUrl);
      await page.selectOption('#backup-database', 'shop');
      await Promise.all([page.waitForURL(/\/multi_ui/), page.click('#backup-start')]);
      await waitForJobsToEnd(page);
      const backup = filesIn(repoDir).find((f) => f.endsWith('.kvz'));
      assert.ok(backup, 'a backup in the repository');

      // The chosen file can be downloaded sealed or as SQL.
      await chooseBackup(page, serverUrl);
      await screenshotBothWidths(page, 'files-actions-en');
      const sqlHref = await page.getAttribute('#file-download-sql', 'href');
      const sql = await page.request.get(`${panel.url}${sqlHref}`);
      assert.equal(sql.status(), 200);
      assert.match(await sql.text(), /CREATE TABLE/);
      const raw = await page.request.get(`${panel.url}${await page.getAttribute('#file-download', 'href')}`);
      assert.equal((await raw.body()).subarray(0, 4).toString(), 'KVZA');

      // A dump made elsewhere, sealed on the way in.
      await page.setInputFiles('#upload-file', {
        name: 'shop_2020-01-02_03-04-05.sql',
        mimeType: 'application/sql',
        buffer: Buffer.from('CREATE TABLE imported (id int);\n'),
      });
      await page.fill('#upload-database', 'shop');
      await page.click('#upload-start');
      await page.waitForFunction(() => /alert-(success|danger)/.test(document.querySelector('#upload-result').className));
      assert.match(await page.getAttribute('#upload-result', 'class'), /alert-success/, await page.textContent('#upload-result'));
      await waitForJobsToEnd(page);
      assert.ok(filesIn(repoDir).some((f) => path.basename(f) === 'shop_2020-01-02_03-04-05.kvz'), 'the upload is stored sealed');
      await screenshotBothWidths(page, 'files-upload-en');

      // Restoring an upload asks first, in the restore card's words: replaced with its sessions
      // ended when the database exists, created when it does not. Cancel sends nothing.
      const mode = (value) => page.$eval('#upload-mode', (sel, v) => [...sel.options].find((o) => o.value === v).disabled, value);
      await page.setInputFiles('#upload-file', { name: 'other_2020-01-02_03-04-05.sql', mimeType: 'application/sql', buffer: Buffer.from('SELECT 1;\n') });
      assert.equal(await mode('restore_upload'), true, 'a plain script is not offered for a restore');
      assert.equal(await mode('extract_sql'), true, 'nor for decrypting');
      await page.setInputFiles('#upload-file', { name: 'shop.kvz', mimeType: 'application/octet-stream', buffer: await raw.body() });
      assert.equal(await mode('restore_upload'), false, 'a .kvz archive is offered for a restore');
      await page.selectOption('#upload-mode', 'restore_upload');
      await page.fill('#upload-key', 'not-sent');
      const replaceText = await page.$eval('#manual-ops', (el) => el.dataset.textConfirmReplace);
      const createText = await page.$eval('#manual-ops', (el) => el.dataset.textConfirmCreate);
      // The question names the file and its origin below, as the restore card's does.
      const named = (await page.$eval('#manual-ops', (el) => el.dataset.textConfirmFile))
        .replaceAll('{file}', 'shop.kvz')
        .replaceAll('{origin}', await page.$eval('#upload-form', (el) => el.dataset.textOriginUpload));
      dismiss = true;
      for (const [target, text] of [['shop', replaceText], ['not_there_yet', createText]]) {
        const sent = uploads;
        await page.fill('#upload-target', target);
        const question = page.waitForEvent('dialog');
        await page.click('#upload-start');
        assert.equal((await question).message(), `${text.replaceAll('{db}', `“${target}”`)}\n\n${named}`, `asked before restoring into ${target}`);
        assert.match(named, /^File: shop\.kvz\. Origin: uploaded by you now/, 'the file and its origin are named');
        await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));  // the handler has returned
        assert.equal(uploads, sent, 'nothing is sent after Cancel');
      }
      assert.match(replaceText, /replaced.*sessions will be ended/);
      dismiss = false;
      await page.selectOption('#upload-mode', 'import');

      // Delete the first backup from the restore card.
      await chooseBackup(page, serverUrl);
      const chosen = await page.inputValue('#restore-file');
      await page.click('#file-delete');
      await page.waitForFunction(() => /alert-(success|danger)/.test(document.querySelector('#file-result').className));
      assert.match(await page.getAttribute('#file-result', 'class'), /alert-success/, await page.textContent('#file-result'));
      assert.ok(!filesIn(repoDir).some((f) => path.basename(f) === chosen), `${chosen} is gone`);

      await setLanguage(page, 'pl');
      await chooseBackup(page, serverUrl);
      await screenshotBothWidths(page, 'files-actions-pl');
      await setLanguage(page, 'en');
      const audit = psql('Brenmoor', "SELECT string_agg(DISTINCT action_type, ',') FROM audit_log");
      for (const action of ['download_backup_sql', 'download_backup_kvz', 'upload_backup', 'delete_backups'])
        assert.ok(audit.includes(action), `audit row ${action} in ${audit}`);
      watch.assertClean();
    });
  } finally {
    try {
      servers.stop();
    } finally {
      fs.rmSync(serverDir, { recursive: true, force: true });
      fs.rmSync(repoDir, { recursive: true, force: true });
    }
  }
});
