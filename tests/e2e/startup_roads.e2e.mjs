// A panel configured through its environment alone (KELTO_SERVER/KELTO_PGPASSWORD and the
// administrator from KELTO_USERNAME/KELTO_PASSWORD, no setup page), as a container installation
// starts: a fresh metadata database gets every table of the schema, report tables included, and
// the first backup files its report row.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

import { SOURCE_DIR, launchBrowser, requireChromium, startPanel, watchPage } from './harness.mjs';
import {
  addRepositoryOnSettingsPage,
  addServerOnSettingsPage,
  panelEnv,
  psqlFor,
  signIn,
  sleep,
  startServers,
  waitForJobsToEnd,
  waitForTable,
} from './servers.mjs';

requireChromium();

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-roads-'));
fs.chmodSync(work, 0o755);
const serverDir = path.join(work, 'pg');
fs.mkdirSync(serverDir);
const servers = startServers(serverDir, ['postgres'], [work]);
const pg = servers.postgres;
const psql = psqlFor(pg);

test('an environment-configured panel builds its whole schema and files the first backup report', async () => {
  const admin = { name: 'keeper', password: `Env-${crypto.randomBytes(5).toString('hex')}!7` };
  const repoDir = path.join(work, 'repo');
  fs.mkdirSync(repoDir);
  psql('postgres', 'CREATE DATABASE shop;');
  psql('shop', "CREATE TABLE orders (id int PRIMARY KEY, item text); INSERT INTO orders SELECT g, 'item ' || g FROM generate_series(1, 120) g;");
  assert.equal(psql('postgres', "SELECT count(*) FROM pg_database WHERE datname = 'Brenmoor'"), '0', 'a fresh metadata server');

  let panel;
  let browser;
  try {
    panel = await startPanel({
      env: panelEnv(pg, serverDir, SOURCE_DIR, { KELTO_USERNAME: admin.name, KELTO_PASSWORD: admin.password }),
    });
    await waitForTable(psql, 'backup_artifacts');
    for (const table of ['operation_reports', 'backup_metrics', 'operation_jobs', 'audit_log', 'chart_cache'])
      assert.equal(psql('Brenmoor', `SELECT to_regclass('public.${table}') IS NOT NULL`), 't', `${table} exists after start-up`);

    browser = await launchBrowser();
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
    const watch = watchPage(page);
    page.on('dialog', (d) => d.accept());
    await signIn(page, panel.url, admin);

    await page.goto(`${panel.url}/settings`);
    await addServerOnSettingsPage(page, pg, 'Env PostgreSQL');
    await addRepositoryOnSettingsPage(page, 'Env backups', repoDir);
    const listed = await page.evaluate(async () => (await fetch('/api/connections_servers')).json());
    const server = listed.servers.find((s) => s.name === 'Env PostgreSQL');
    assert.ok(server, 'the new server is listed');

    await page.goto(`${panel.url}/multi_ui?server_id=${server.id}`);
    await page.selectOption('#backup-database', 'shop');
    await Promise.all([page.waitForURL(/\/multi_ui/), page.click('#backup-start')]);
    const after = await waitForJobsToEnd(page);

    // The report row of that backup, in the table the start-up made, and on the Reports list.
    let rows = '0';
    for (let i = 0; i < 50 && rows === '0'; i += 1) {
      rows = psql('Brenmoor', "SELECT count(*) FROM operation_reports WHERE operation_type = 'backup'");
      if (rows === '0') await sleep(200);
    }
    assert.equal(rows, '1', `one backup report row (${JSON.stringify(after.log)})`);
    const listedReports = await page.evaluate(async () =>
      (await fetch('/api/reports', { headers: { Accept: 'application/json' } })).json());
    assert.ok(listedReports.reports.some((r) => r.operation_type === 'backup'), JSON.stringify(listedReports));
    assert.doesNotMatch(panel.output(), /relation "operation_reports" does not exist/);
    watch.failedRequests = watch.failedRequests.filter((r) => !/ERR_ABORTED/.test(r.failure));
    watch.assertClean({ allowErrorResponses: true });
  } finally {
    if (browser) await browser.close();
    if (panel) await panel.stop();
    try {
      servers.stop();
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  }
});
