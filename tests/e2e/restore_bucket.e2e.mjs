// A bucket as the only repository: a backup from the Backup / restore page lands in it, and the
// same page lists its date, database and file and restores it into a new database.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import test from 'node:test';

import { requireChromium, withE2E } from './harness.mjs';
import {
  addServerOnSettingsPage,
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
const serverDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-bucket-'));
const servers = startServers(serverDir, ['postgres', 's3']);
const { postgres: pg, s3 } = servers;
const psql = psqlFor(pg);
const admin = { name: 'e2eadmin', password: `E2e-${crypto.randomBytes(6).toString('hex')}!` };

test('a backup in a bucket is listed and restored from the Backup / restore page', async () => {
  psql('postgres', 'CREATE DATABASE "Brenmoor";');
  psql('postgres', 'CREATE DATABASE shop;');
  psql('shop', "CREATE TABLE orders (id int PRIMARY KEY, item text); INSERT INTO orders SELECT g, 'item ' || g FROM generate_series(1, 300) g;");
  try {
    seedAdmin(psql, admin);
    const env = panelEnv(pg, serverDir, sourceDir);
    await withE2E({ name: 'restore-bucket', panel: { env, timeoutMs: 60000 } }, async ({ page, panel, watch }) => {
      page.on('dialog', (d) => d.accept());
      await waitForTable(psql, 'repositories');
      await signIn(page, panel.url, admin);

      await page.goto(`${panel.url}/settings`);
      await addServerOnSettingsPage(page, pg, 'Main PostgreSQL');
      await page.click('#tab-repos');
      await page.fill('#ar-name', 'Bucket');
      await page.selectOption('#ar-type', 's3');
      await page.fill('#ar-s3-endpoint', s3.endpoint);
      await page.fill('#ar-s3-bucket', s3.bucket);
      await page.fill('#ar-s3-prefix', `e2e-${crypto.randomBytes(4).toString('hex')}`);
      await page.fill('#ar-s3-user', s3.access_key);
      await page.fill('#ar-s3-pass', s3.secret_key);
      await Promise.all([page.waitForNavigation(), page.click('#add-repo-submit')]);
      await page.locator('#repo-list li', { hasText: 'Bucket' }).waitFor();
      const servers = await page.evaluate(async () => (await fetch('/api/connections_servers')).json());
      const server = servers.servers.find((s) => s.name === 'Main PostgreSQL');
      assert.ok(server, 'the new server is listed');

      await page.goto(`${panel.url}/multi_ui?server_id=${server.id}`);
      await page.selectOption('#backup-database', 'shop');
      await Promise.all([page.waitForURL(/\/multi_ui/), page.click('#backup-start')]);
      const afterBackup = await waitForJobsToEnd(page, 'the backup');

      await page.goto(`${panel.url}/multi_ui?server_id=${server.id}`);
      assert.equal(await page.$eval('#restore-repository', (s) => s.options[s.selectedIndex].text), 'Bucket');
      await page.waitForFunction(() => document.querySelectorAll('#restore-date option').length > 1, null, { timeout: 15000 })
        .catch(async () => {
          throw new Error(`no dates: ${await page.textContent('#restore-date')}; ${JSON.stringify(afterBackup.log)}`);
        });
      await page.selectOption('#restore-date', await page.$eval('#restore-date', (sel) => sel.options[1].value));
      await page.waitForFunction(() => [...document.querySelectorAll('#restore-database option')].some((o) => o.value === 'shop'),
        null, { timeout: 15000 });
      await page.selectOption('#restore-database', 'shop');
      await page.waitForFunction(() => document.querySelector('#restore-file').value !== '', null, { timeout: 15000 });
      assert.match(await page.inputValue('#restore-file'), /^shop_.*\.kvz$/);
      await page.fill('#restore-target', 'shop_from_bucket');
      await page.click('#restore-start');
      await page.waitForFunction(() => /alert-(success|danger)/.test(document.querySelector('#restore-result').className), null, {
        timeout: 15000,
      });
      assert.match(await page.getAttribute('#restore-result', 'class'), /alert-success/, await page.textContent('#restore-result'));
      const afterRestore = await waitForJobsToEnd(page, 'the restore');
      let count;
      try {
        count = psql('shop_from_bucket', 'SELECT COUNT(*) FROM orders;');
      } catch (err) {
        count = `${err.message}; ${JSON.stringify(afterRestore.log)}`;
      }
      assert.equal(count, '300');
      watch.failedRequests = watch.failedRequests.filter((r) => !/ERR_ABORTED/.test(r.failure));
      watch.assertClean({ allowErrorResponses: true });
    });
  } finally {
    try {
      servers.stop();
    } finally {
      fs.rmSync(serverDir, { recursive: true, force: true });
    }
  }
});
