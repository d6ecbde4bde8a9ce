// Backup files on the Backup / restore page of the built panel: a backup is made, its file is
// downloaded as SQL and deleted from the restore card, and a dump made elsewhere is brought in
// through the upload card; screenshots at desktop and phone width in both languages.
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
  await page.waitForFunction(() => document.querySelector('#restore-file').value !== '', null, { timeout: 15000 });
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
      page.on('dialog', (d) => d.accept());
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
