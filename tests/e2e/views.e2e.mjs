// The operations, history and reports pages in the built panel: sign in, see a seeded history and
// a stored report, open its preview, fetch the exports; screenshots at desktop and phone width in
// both languages.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import test from 'node:test';

import { requireChromium, screenshot, setLanguage, withE2E } from './harness.mjs';
import { panelEnv, psqlFor, seedAdmin, signIn, startServers, waitForTable } from './servers.mjs';

requireChromium();

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.BRENMOOR_SOURCE_DIR || path.resolve(here, '..', '..');
const serverDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-views-pg-'));
const servers = startServers(serverDir, ['postgres']);
const pg = servers.postgres;
const panelDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-views-panel-'));
const backupDir = path.join(panelDir, 'backups');
function cleanUp() {
  try {
    servers.stop();
  } finally {
    fs.rmSync(serverDir, { recursive: true, force: true });
    fs.rmSync(panelDir, { recursive: true, force: true });
  }
}

const admin = { name: 'e2eadmin', password: `E2e-${crypto.randomBytes(6).toString('hex')}!` };
const psql = psqlFor(pg);

// At phone width each row of the list reads as a card: no header line, every value beside its
// column's name, nothing wider than the screen.
async function assertStacked(page, table, lang) {
  await page.setViewportSize({ width: 390, height: 844 });
  const seen = await page.evaluate((sel) => {
    const t = document.querySelector(sel);
    const cells = [...t.querySelectorAll('tbody tr:first-child td')].filter((td) => getComputedStyle(td).display !== 'none');
    return {
      head: getComputedStyle(t.querySelector('thead')).display,
      labels: cells.map((td) => td.dataset.label || ''),
      widest: Math.max(...[...t.querySelectorAll('tbody tr')].map((tr) => tr.getBoundingClientRect().right)),
    };
  }, table);
  await page.setViewportSize({ width: 1280, height: 900 });
  assert.equal(seen.head, 'none', `${table} ${lang}: the header line is hidden`);
  assert.ok(seen.labels.length >= 4 && seen.labels.every((l) => l), `${table} ${lang}: labels ${seen.labels}`);
  assert.ok(seen.widest <= 390, `${table} ${lang}: a row ends at ${seen.widest}px`);
  return seen.labels;
}

async function shoot(page, label) {
  for (const [width, height] of [
    [1280, 900],
    [390, 844],
  ]) {
    await page.setViewportSize({ width, height });
    await page.waitForTimeout(300);
    await screenshot(page, `views-${label}-${width}`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}


test('operations, history and reports pages', async () => {
  psql('postgres', 'CREATE DATABASE "Brenmoor";');
  try {
    seedAdmin(psql, admin);
    fs.mkdirSync(path.join(panelDir, 'logs'), { recursive: true });
    const now = new Date();
    const stamp = (d) => d.toISOString().slice(0, 19).replace('T', ' ');
    fs.writeFileSync(
      path.join(panelDir, 'logs', 'history.csv'),
      'Data,Typ,Baza,Plik,Status,Użytkownik\n' +
        `${stamp(new Date(now - 3600e3))},backup,shop,shop_2026-01-01_10-00-00.kvz,OK,${admin.name}\n` +
        `${stamp(new Date(now - 7200e3))},restore,crm,crm_2026-01-01_09-00-00.kvz,ERROR,${admin.name}\n` +
        `${stamp(now)},backup,crm,crm_2026-01-02_09-00-00.kvz,OK,planner,1,1572864\n` +
        `${stamp(new Date(now - 1800e3))},Migration,crm,crm_copy,OK,${admin.name},1;1,734003200\n` +
        `${stamp(new Date(now - 900e3))},TestRestore,crm,crm_2026-01-02_09-00-00.kvz,OK,planner,1,1572864\n` +
        `${stamp(new Date(now - 10800e3))},Restore,shop,-,INTERRUPTED,${admin.name},1,,restore-cut\n`,
    );
    const reportDir = path.join(backupDir, '_raporty');
    fs.mkdirSync(reportDir, { recursive: true });
    for (const db of ['shop', 'crm']) {
      fs.mkdirSync(path.join(backupDir, 'server_1_main', db), { recursive: true });
      fs.writeFileSync(path.join(backupDir, 'server_1_main', db, `${db}_2026-01-02_09-00-00.kvz`), Buffer.alloc(300000));
    }
    const csvPath = path.join(reportDir, 'backup_2026-01-02_09-00.csv');
    fs.writeFileSync(csvPath, 'Database,Backup file,Size,Dump\r\nshop,shop_2026-01-02_09-00-00.kvz,292 KB,OK\r\ncrm,crm_2026-01-02_09-00-00.kvz,292 KB,OK\r\n');

    const env = panelEnv(pg, serverDir, sourceDir, {
      KELTO_BACKUP_DIR: backupDir,
    });
    await withE2E({ name: 'views', panel: { env, cwd: panelDir, timeoutMs: 60000 } }, async ({ page, panel }) => {
      await waitForTable(psql, 'backup_plans');
      // The report table appears with the first filed report; this run files none of its own.
      psql(
        'Brenmoor',
        `CREATE TABLE IF NOT EXISTS operation_reports (id SERIAL PRIMARY KEY,
           created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP, operation_type VARCHAR(32) NOT NULL,
           user_name VARCHAR(255), server_id INTEGER, repository_id INTEGER, title VARCHAR(512) NOT NULL,
           csv_path TEXT, pdf_path TEXT, email_sent BOOLEAN DEFAULT false, metadata JSONB DEFAULT '{}'::jsonb);`,
      );
      await signIn(page, panel.url, admin);
      // A restore of a foreign file that changed 40 things it asked for: its History detail lists each.
      await waitForTable(psql, 'operation_jobs');
      const changes = Array.from({ length: 40 }, (_, i) => ({
        database: 'shop_restored_from_a_file_with_a_long_name',
        object: `FUNCTION public.f${i + 1}()`,
        line: 100 + i,
        lang: 'en',
        text: `The owner postgres of FUNCTION public.f${i + 1}() is not a role the database's owner could give it to: shop_owner owns it instead.`,
      }));
      const finished = Date.now() / 1000;
      psql(
        'Brenmoor',
        `INSERT INTO operation_jobs (id, label, kind, status, message, started_at, finished_at, changes_json)
         VALUES ('restore-shop-40', 'restore:shop', 'restore', 'ok',
                 '⚠️ Restored shop from upload.kvz in 1.2 s — with 40 changes to what the file asked for; each change is listed in History and the report.',
                 ${finished - 5}, ${finished}, '${JSON.stringify(changes).replace(/'/g, "''")}');`,
      );

      // A PDF from the panel itself serves as the stored report's PDF.
      const pdfBytes = await page.evaluate(async () => {
        const r = await fetch('/export_backups/pdf');
        return r.ok ? Array.from(new Uint8Array(await r.arrayBuffer())) : null;
      });
      assert.ok(pdfBytes, 'the summary PDF export answers');
      const pdfPath = path.join(reportDir, 'backup_2026-01-02_09-00.pdf');
      fs.writeFileSync(pdfPath, Buffer.from(pdfBytes));
      psql(
        'Brenmoor',
        `INSERT INTO operation_reports (operation_type, user_name, title, csv_path, pdf_path, email_sent)
         VALUES ('backup', '${admin.name}', 'Backup report – server main', '${csvPath}', '${pdfPath}', false);`,
      );
      // An older report filed without its PDF (the drawing failed): listed with its CSV only.
      psql(
        'Brenmoor',
        `INSERT INTO operation_reports (created_at, operation_type, user_name, title, csv_path, pdf_path, email_sent)
         VALUES ('2026-01-01 08:00', 'restore', '${admin.name}', 'Restore report – no PDF', '${csvPath}', NULL, false);`,
      );
      const csv = await page.evaluate(async () => (await fetch('/export_backups/csv')).text());
      assert.match(csv, /^Repository,Database,File,Size\r\n/);

      for (const lang of ['en', 'pl']) {
        await setLanguage(page, lang);
        // The backup list speaks the language of whoever downloads it.
        const listed = await page.evaluate(async () => (await fetch('/export_backups/csv')).text());
        assert.match(listed, lang === 'pl' ? /^Repozytorium,Baza,Plik,Rozmiar\r\n/ : /^Repository,Database,File,Size\r\n/);
        await page.goto(`${panel.url}/operations`);
        await page.waitForSelector('#ops-history', { state: 'attached' });
        await shoot(page, `operations-${lang}`);
        for (const [width, height] of [[1280, 900], [390, 844]]) {
          await page.setViewportSize({ width, height });
          await page.locator('#ops-history tr', { hasText: 'restore:shop' }).first().click();
          await page.waitForFunction(() => document.querySelectorAll('#ops-detail-changes li').length === 40);
          const items = await page.locator('#ops-detail-changes li').allTextContents();
          for (let i = 1; i <= 40; i += 1) assert.ok(items[i - 1].includes(`public.f${i}()`), `change ${i} listed`);
          assert.match(items[0], lang === 'pl' ? /wiersz 100/ : /line 100/);
          // Readable on a phone: nothing in the dialog is wider than the screen.
          const wide = await page.evaluate(() => {
            const body = document.querySelector('#ops-detail .modal-body');
            return body.scrollWidth - body.clientWidth;
          });
          assert.ok(wide <= 1, `the detail fits ${width} px (${wide} px wider)`);
          await page.waitForTimeout(300);
          await screenshot(page, `views-operations-changes-${lang}-${width}`);
          await page.click('#ops-detail .btn-close');
          await page.waitForSelector('#ops-detail', { state: 'hidden' });
        }
        await page.setViewportSize({ width: 1280, height: 900 });
        await page.goto(`${panel.url}/history_html`);
        await page.waitForSelector('#history-table');
        assert.equal(await page.locator('#history-table tbody tr').count(), 6);
        // Sizes in the page's language, a dash where the line has none; newest first.
        const sizes = await page.locator('#history-table tbody td[data-col="size"]').allTextContents();
        assert.deepEqual(sizes, lang === 'pl'
          ? ['1,50 MB', '1,50 MB', '700,00 MB', '\u2014', '\u2014', '\u2014']
          : ['1.50 MB', '1.50 MB', '700.00 MB', '\u2014', '\u2014', '\u2014']);
        // A restore a restart cut says so, and opens its job's record.
        assert.equal(await page.locator('#history-table a[href="/operations?job=restore-cut"]').textContent(),
          lang === 'pl' ? 'Przerwano' : 'Interrupted');
        assert.equal(await page.locator('#history-table thead th').last().textContent(), lang === 'pl' ? 'Rozmiar' : 'Size');
        assert.ok((await assertStacked(page, '#history-table', lang)).includes(lang === 'pl' ? 'Rozmiar' : 'Size'));
        await shoot(page, `history-all-${lang}`);
        await page.selectOption('#hf-2', 'crm');
        assert.equal(await page.locator('#history-table tbody tr:visible').count(), 4);
        await shoot(page, `history-${lang}`);
        await page.goto(`${panel.url}/reports`);
        await page.waitForSelector('#reports-rows tr');
        assert.equal(await page.locator('#reports-rows tr').count(), 2);
        assert.equal(await page.locator('#reports-rows tr').nth(0).locator('a[href*="format=pdf"]').count(), 1);
        assert.equal(await page.locator('#reports-rows tr').nth(1).locator('a[href*="format=pdf"]').count(), 0);
        assert.equal(await page.locator('#reports-rows tr').nth(1).locator('a[href*="format=csv"]').count(), 1);
        assert.ok((await assertStacked(page, '#reports-table', lang)).includes(lang === 'pl' ? 'Pliki' : 'Files'));
        await shoot(page, `reports-${lang}`);
        await page.click('#reports-rows tr:first-child button');
        await page.waitForSelector('#report-preview-table tr');
        await page.waitForTimeout(400);
        await shoot(page, `preview-${lang}`);

        // A restore that changed what its file asked for reads ⚠️ in History, and its changes are
        // one click away: the status opens the run's record on Operations.
        const historyFile = path.join(panelDir, 'logs', 'history.csv');
        const kept = fs.readFileSync(historyFile, 'utf8');
        fs.writeFileSync(historyFile, `${kept}${stamp(new Date())},Restore,shop,upload.kvz,WITH_CHANGES,${admin.name},,,restore-shop-40\n`);
        await page.goto(`${panel.url}/history_html`);
        const flagged = page.locator('#history-table a[href="/operations?job=restore-shop-40"]');
        assert.equal(await flagged.count(), 1);
        assert.equal((await flagged.textContent()).trim(), lang === 'pl' ? '⚠️ ze zmianami' : '⚠️ with changes');
        await screenshot(page, `views-history-with-changes-${lang}`);
        await flagged.click();
        await page.waitForFunction(() => document.querySelectorAll('#ops-detail-changes li').length === 40);
        const first = await page.locator('#ops-detail-changes li').first().textContent();
        assert.ok(first.includes('FUNCTION public.f1()'), first);
        assert.equal(
          (await page.locator('#ops-history tr', { hasText: 'restore:shop' }).first().locator('.badge').textContent()).trim(),
          lang === 'pl' ? '⚠️ ze zmianami' : '⚠️ with changes',
        );
        await screenshot(page, `views-history-opens-changes-${lang}`);
        fs.writeFileSync(historyFile, kept);
      }
    });
  } finally {
    cleanUp();
  }
});
