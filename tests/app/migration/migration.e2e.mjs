// A database migrated from the Backup / restore page of the built panel: two servers added on the
// settings page, the migration card filled in (the source itself refused as target, an existing
// target pointed out), the run followed on the monitor and the copy found on the target.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import test from 'node:test';

import { requireChromium, screenshotBothWidths, setLanguage, withE2E } from '../../e2e/harness.mjs';
import {
  addServerOnSettingsPage,
  panelEnv,
  psqlFor,
  seedAdmin,
  signIn,
  startServers,
  waitForJobsToEnd,
  waitForTable,
} from '../../e2e/servers.mjs';

requireChromium();

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.BRENMOOR_SOURCE_DIR || path.resolve(here, '..', '..', '..');
const serverDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-migration-pg-'));
const servers = startServers(serverDir, ['postgres']);
const pg = servers.postgres;
const panelDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-migration-panel-'));
const psql = psqlFor(pg);
const admin = { name: 'e2eadmin', password: `E2e-${crypto.randomBytes(6).toString('hex')}!` };

async function addServer(page, base, name) {
  await page.goto(`${base}/settings`);
  await addServerOnSettingsPage(page, pg, name);
}

test('a database is migrated from the Backup / restore page', async () => {
  try {
    psql('postgres', 'CREATE DATABASE "Brenmoor"; CREATE DATABASE shop; CREATE DATABASE crm;');
    seedAdmin(psql, admin);
    psql('shop', "CREATE TABLE orders (id int PRIMARY KEY, item text, photo bytea); " +
      "INSERT INTO orders SELECT g, 'zażółć ' || g, decode(md5(g::text), 'hex') FROM generate_series(1, 500) g;");
    const env = panelEnv(pg, serverDir, sourceDir, { KELTO_BACKUP_DIR: path.join(panelDir, 'backups') });
    await withE2E({ name: 'migration', panel: { env, cwd: panelDir, timeoutMs: 60000 } }, async ({ page, panel, watch }) => {
      page.on('dialog', (d) => d.accept());
      await page.setViewportSize({ width: 1280, height: 900 });
      await waitForTable(psql, 'db_servers');
      await signIn(page, panel.url, admin);
      await addServer(page, panel.url, 'Source PG');
      await addServer(page, panel.url, 'Target PG');
      const list = await page.evaluate(async () => (await fetch('/api/connections_servers')).json());
      const source = list.servers.find((s) => s.name === 'Source PG');
      const target = list.servers.find((s) => s.name === 'Target PG');
      assert.ok(source && target, JSON.stringify(list));

      // Two MariaDB records (never reached): the roles copy is offered between the two PostgreSQL
      // servers only, since MariaDB has none.
      psql('Brenmoor', "INSERT INTO db_servers (name, engine, host, port, username) VALUES " +
        "('Maria A', 'mysql', '127.0.0.1', 1, 'root'), ('Maria B', 'mysql', '127.0.0.1', 2, 'root');");
      const maria = psql('Brenmoor', "SELECT string_agg(id::text, ',' ORDER BY name) FROM db_servers WHERE engine = 'mysql';").split(',');
      await page.goto(`${panel.url}/multi_ui?server_id=${source.id}`);
      const rolesOffered = async (from, to) => {
        await page.selectOption('#migrate-source-server', String(from));
        await page.selectOption('#migrate-target-server', String(to));
        return !(await page.isDisabled('#migrate-roles'));
      };
      assert.equal(await rolesOffered(maria[0], maria[1]), false, 'no roles copy between MariaDB servers');
      assert.equal(await page.isChecked('#migrate-roles'), false);
      assert.equal(await rolesOffered(source.id, maria[0]), false, 'no roles copy between engines');
      assert.equal(await rolesOffered(source.id, target.id), true, 'roles copy between PostgreSQL servers');
      await page.selectOption('#migrate-target-server', String(source.id));
      await page.selectOption('#migrate-source-db', 'shop');
      assert.equal(await page.inputValue('#migrate-target-name'), 'shop', 'the target name follows the source');
      // The source itself as target: pointed out, and the start stays off.
      // The hint comes from a background check: wait for it, not only for the start to be off
      // (it is off from the start).
      await page.locator('#migrate-hint', { hasText: 'source database itself' }).waitFor();
      assert.equal(await page.isDisabled('#migrate-start'), true);

      await page.selectOption('#migrate-target-server', String(target.id));
      await page.fill('#migrate-target-name', 'crm');
      await page.locator('#migrate-hint', { hasText: 'already exists on the target server' }).waitFor();
      await screenshotBothWidths(page, 'migration-form-en');
      await setLanguage(page, 'pl');
      await page.locator('#migrate-form h2', { hasText: 'Kopiuj bazę na inny serwer' }).waitFor();
      await screenshotBothWidths(page, 'migration-form-pl');
      await setLanguage(page, 'en');

      await page.selectOption('#migrate-source-db', 'shop');
      await page.selectOption('#migrate-target-server', String(target.id));
      await page.fill('#migrate-target-name', 'shop_copy');
      await page.waitForFunction(() => !document.querySelector('#migrate-start').disabled);
      await page.click('#migrate-start');
      await page.locator('#migrate-result.alert-success').waitFor({ timeout: 15000 });
      assert.equal(await page.textContent('#migrate-result'), 'Migration started. Watch the monitor at the top of the page.');
      const after = await waitForJobsToEnd(page, 'the migration');
      assert.match(after.message, /^✅ Migration completed: shop → shop_copy \(Target PG\)/, JSON.stringify(after));
      await page.reload();
      await page.locator('#monitor-strip').waitFor({ state: 'attached' });
      await screenshotBothWidths(page, 'migration-done');

      assert.equal(psql('shop_copy', "SELECT count(*) || ':' || md5(string_agg(item || encode(photo, 'hex'), ',' ORDER BY id)) FROM orders;"),
        psql('shop', "SELECT count(*) || ':' || md5(string_agg(item || encode(photo, 'hex'), ',' ORDER BY id)) FROM orders;"));
      assert.equal(psql('crm', 'SELECT count(*) FROM pg_tables WHERE schemaname = \'public\';'), '0', 'crm was left alone');
      watch.assertClean();
    });
  } finally {
    servers.stop();
    fs.rmSync(serverDir, { recursive: true, force: true });
    fs.rmSync(panelDir, { recursive: true, force: true });
  }
});
