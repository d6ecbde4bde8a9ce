// The pages say where their figures come from and what an empty field stands for, in English and
// Polish at desktop and phone width: a fresh installation's mail form holds its defaults as
// placeholders, never as values a save would store; the updates card of a machine that cannot reach
// the release site says so quietly after a save, and warns only when asked; the dashboard names the
// repository its newest backups are read from; the Operations table fits a phone with each run's
// end time in view; the audit log names the address a backup was started from; the documentation's
// guides are served in the reader's language.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

import { BINARY, requireChromium, screenshotBothWidths, setLanguage, SOURCE_DIR, withE2E } from './harness.mjs';
import {
  addRepositoryOnSettingsPage,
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

const serverDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-told-pg-'));
const servers = startServers(serverDir, ['postgres']);
const pg = servers.postgres;
const panelDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-told-panel-'));
const repoDir = path.join(panelDir, 'repo-main');
const psql = psqlFor(pg);
const admin = { name: 'e2eadmin', password: `E2e-${crypto.randomBytes(6).toString('hex')}!` };

const T = {
  en: {
    quiet: 'Not checked: the release site did not answer.',
    warned: 'The release site could not be read.',
    repository: 'Repository: Main (the default one).',
    guideTitle: 'Restoring',
    guideText: 'Put-aside databases',
  },
  pl: {
    quiet: 'Nie sprawdzono: strona wydań nie odpowiedziała.',
    warned: 'Nie udało się odczytać strony wydań.',
    repository: 'Repozytorium: Main (domyślne).',
    guideTitle: 'Przywracanie',
    guideText: 'Odłożone bazy',
  },
};

const LONG_DB = 'customer_orders_archive_2024_eu_west_replica';
const shoot = (page, label) => screenshotBothWidths(page, `told-${label}`);

// The program in a folder of its own with the documentation beside it, as an install has it.
function installedProgram(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const program = path.join(dir, 'brenmoor');
  try {
    fs.linkSync(BINARY, program);
  } catch {
    fs.copyFileSync(BINARY, program);
    fs.chmodSync(program, 0o755);
  }
  for (const shared of ['docs', 'README.md', 'release_notes.json'])
    fs.symlinkSync(path.join(SOURCE_DIR, shared), path.join(dir, shared));
  return program;
}

// A loopback port nothing listens on: the release site of a machine without network.
const closedPort = () =>
  new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });

test('the pages say what they show', async () => {
  psql('postgres', 'CREATE DATABASE "Brenmoor";');
  psql('postgres', 'CREATE DATABASE shop;');
  // A name as long as real ones get: its run's line must still fit a phone.
  psql('postgres', `CREATE DATABASE ${LONG_DB};`);
  psql('shop', 'CREATE TABLE orders (id int PRIMARY KEY, v text); INSERT INTO orders SELECT g, md5(g::text) FROM generate_series(1, 300) g;');
  fs.mkdirSync(repoDir, { recursive: true });
  try {
    seedAdmin(psql, admin);
    const env = panelEnv(pg, serverDir, SOURCE_DIR, {
      KELTO_BACKUP_DIR: path.join(panelDir, 'backups'),
      KELTO_UPDATE_MANIFEST_URL: `http://127.0.0.1:${await closedPort()}/release_manifest.json`,
    });
    const binary = installedProgram(path.join(panelDir, 'program'));
    await withE2E({ name: 'told', panel: { env, binary, cwd: panelDir, timeoutMs: 60000 } }, async ({ page, panel }) => {
      await waitForTable(psql, 'backup_plans');
      page.on('dialog', (d) => d.accept());
      await signIn(page, panel.url, admin);

      // The mail form of a fresh installation: empty fields, the defaults as their placeholders.
      for (const lang of ['en', 'pl']) {
        await setLanguage(page, lang);
        await page.goto(`${panel.url}/settings`);
        await page.click('#tab-app');
        const fields = {
          '#app-smtp': 'smtp.invalid',
          '#app-mail-from': 'brenmoor@example.invalid',
          '#app-mail-to': 'admin@example.invalid',
          '#app-mail-user': 'smtp-user',
        };
        for (const [field, placeholder] of Object.entries(fields)) {
          assert.equal(await page.inputValue(field), '', `${field} holds no value`);
          assert.equal(await page.getAttribute(field, 'placeholder'), placeholder);
        }
        await shoot(page, `mail-form-${lang}`);
      }
      // A save of the form stores none of them.
      await setLanguage(page, 'en');
      await page.goto(`${panel.url}/settings#app-settings`);
      await Promise.all([page.waitForNavigation(), page.click('#app-settings-form button[type="submit"]:not([name])')]);
      assert.equal(
        psql('Brenmoor', "SELECT count(*) FROM settings WHERE key IN ('smtp_server', 'email_from', 'email_to', 'email_user')"),
        '0',
      );

      // After the save the updates card says quietly that the release site did not answer; a
      // check the user asks for warns.
      for (const lang of ['en', 'pl']) {
        await setLanguage(page, lang);
        await page.goto(`${panel.url}/settings#app-settings`);
        const status = page.locator('#updates-status');
        await status.filter({ hasText: T[lang].quiet }).waitFor({ timeout: 30000 });
        assert.doesNotMatch(await status.getAttribute('class'), /alert-warning|alert-danger/);
        await page.locator('#section-updates').scrollIntoViewIfNeeded();
        await shoot(page, `updates-quiet-${lang}`);
        await page.click('#updates-check');
        await status.filter({ hasText: T[lang].warned }).waitFor({ timeout: 30000 });
        assert.match(await status.getAttribute('class'), /alert-warning/);
      }

      // A server, a default repository and a backup started from the page.
      await setLanguage(page, 'en');
      await page.goto(`${panel.url}/settings`);
      await addServerOnSettingsPage(page, pg, 'Test PostgreSQL');
      await addRepositoryOnSettingsPage(page, 'Main', repoDir);
      const serverId = psql('Brenmoor', "SELECT id FROM db_servers WHERE name = 'Test PostgreSQL'");
      await page.goto(`${panel.url}/multi_ui?server_id=${serverId}`);
      for (const db of [LONG_DB, 'shop']) {
        const before = await page.evaluate(async () => (await (await fetch('/status', { headers: { Accept: 'application/json' } })).json()).recent_jobs?.[0]?.id ?? '');
        await page.selectOption('#backup-database', db);
        await page.click('#backup-start');
        await waitForJobsToEnd(page, `the backup of ${db}`, { newerThan: before });
      }

      // The audit log names the address the backup was started from.
      await page.goto(`${panel.url}/logs#audit`);
      const backupRow = page.locator('#audit-table tbody tr', { hasText: 'backup' }).filter({ hasText: 'shop' }).first();
      await backupRow.waitFor();
      assert.equal((await backupRow.locator('td[data-label="Address"]').textContent()).trim(), '127.0.0.1');
      await shoot(page, 'audit-address-en');

      for (const lang of ['en', 'pl']) {
        await setLanguage(page, lang);
        // The dashboard names the repository its newest backups are read from.
        for (let i = 0; i < 100; i++) {
          await page.goto(`${panel.url}/dashboard`);
          if ((await page.locator('.latest-backup[data-db="shop"]').count()) > 0) break;
          await page.waitForTimeout(200);
        }
        assert.equal((await page.textContent('#latest-repository')).trim(), T[lang].repository);
        await shoot(page, `dashboard-${lang}`);

        // Operations on a phone: the table fits its box, and each finished run says when it ended.
        await page.setViewportSize({ width: 390, height: 844 });
        await page.goto(`${panel.url}/operations`);
        const row = page.locator('#ops-history tr', { hasText: LONG_DB }).first();
        await row.waitFor();
        const fit = await page.$eval('#ops-history', (body) => {
          const box = body.closest('.table-responsive');
          return { scroll: box.scrollWidth, client: box.clientWidth };
        });
        assert.ok(fit.scroll <= fit.client, `the table is ${fit.scroll} px in a ${fit.client} px box`);
        const ended = row.locator('.ops-finished').first();
        assert.ok(await ended.isVisible(), 'the end time is in view on a phone');
        assert.match((await ended.textContent()).trim(), /\d{2}[./]\d{2}[./]\d{4}/);
        await page.setViewportSize({ width: 1280, height: 900 });
        await shoot(page, `operations-${lang}`);

        // The guides are in the reader's language.
        await page.goto(`${panel.url}/docs`);
        await shoot(page, `docs-${lang}`);
        await page.click('a[href="/docs/restoring"]');
        assert.equal((await page.textContent('#doc-page h1')).trim(), T[lang].guideTitle);
        assert.equal(await page.getAttribute('#doc-page .doc-body .card-body', 'lang'), lang);
        assert.ok((await page.textContent('#doc-page')).includes(T[lang].guideText));
        assert.equal(await page.locator('#doc-english-only').count(), 0);
        await page.setViewportSize({ width: 390, height: 844 });
        const wider = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(wider <= 1, `the guide fits 390 px in ${lang} (${wider} px wider)`);
        await page.setViewportSize({ width: 1280, height: 900 });
        await shoot(page, `guide-restoring-${lang}`);
      }
    });
  } finally {
    servers.stop();
    fs.rmSync(serverDir, { recursive: true, force: true });
    fs.rmSync(panelDir, { recursive: true, force: true });
  }
});
