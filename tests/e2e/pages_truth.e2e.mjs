// What the pages say is what is so, in both languages and at desktop and phone width: refusals are
// shown where they land, /no_access asks nothing of the monitor, the file buttons wait for a file,
// the restore confirmation says whether the target is made or replaced, the server form tests before
// it saves, times follow the application zone with "UTC" beside backup names, History keeps its
// Size column at 1280 px, Manage backups opens the repository it names, the settings page shows
// the report language in force and a first save audits nothing nobody changed, and the monitor
// shows one percentage and, while a real restore loads, the database's name, the bytes loaded of
// the whole, the rate and the time left.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import test from 'node:test';

import { requireChromium, screenshotBothWidths, setLanguage, withE2E } from './harness.mjs';
import {
  addServerOnSettingsPage,
  bcryptHash,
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
const serverDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-truth-pg-'));
const servers = startServers(serverDir, ['postgres']);
const pg = servers.postgres;
const panelDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-truth-panel-'));
const backupDir = path.join(panelDir, 'backups');
const psql = psqlFor(pg);
const admin = { name: 'e2eadmin', password: `E2e-${crypto.randomBytes(6).toString('hex')}!` };
const nobody = { name: 'nosections', password: `Nob-${crypto.randomBytes(6).toString('hex')}!` };
const historian = { name: 'historian', password: `His-${crypto.randomBytes(6).toString('hex')}!` };
const ZONE = 'America/New_York';

const T = {
  en: {
    refusal: 'You have no right to do that.',
    create: 'will be created',
    replaced: 'will be replaced',
    sessions: 'open sessions will be ended',
    testFailed: 'The connection test failed',
    anyway: 'Save anyway',
    polish: 'Polish',
    stopped: 'stopped',
    loading: 'Loading database',
    of: ' of ',
    left: 'left',
  },
  pl: {
    refusal: 'Nie masz uprawnień do tej operacji.',
    create: 'zostanie utworzona',
    replaced: 'zostanie zastąpiona',
    sessions: 'otwarte sesje zostaną zakończone',
    testFailed: 'Test połączenia nie powiódł się',
    anyway: 'Zapisz mimo to',
    polish: 'polski',
    stopped: 'zatrzymany',
    loading: 'Wczytywanie bazy danych',
    of: ' z ',
    left: 'zostało',
  },
};

const shoot = (page, label) => screenshotBothWidths(page, `truth-${label}`);


// The gate is closed while a database of this name exists, and the gated table's check waits while
// it does, so a restore's load waits there: the load's own login may read pg_database from whichever
// database it loads, and nothing else is held up. `open()` lets it go on.
const GATE_DB = 'e2e_truth_gate';

async function closeGate() {
  psql('postgres', `CREATE DATABASE ${GATE_DB};`);
  return { open: async () => psql('postgres', `DROP DATABASE IF EXISTS ${GATE_DB};`) };
}

// 05:06:07 UTC on 2 Jan 2026 is 00:06:07 in New York: the page must say 00:06, the name keeps 05-06-07.
const FILE = 'shop_2026-01-02_05-06-07.kvz';

test('the pages say what is so', async () => {
  psql('postgres', 'CREATE DATABASE "Brenmoor";');
  psql('postgres', 'CREATE DATABASE shop;');
  // A database whose restore waits while the gate is closed: each row's check waits for it.
  // Megabytes of rows on both sides of it.
  psql('postgres', 'CREATE DATABASE gated;');
  psql(
    'gated',
    `CREATE FUNCTION gate_open(int) RETURNS boolean LANGUAGE plpgsql AS $$BEGIN
       WHILE EXISTS (SELECT 1 FROM pg_catalog.pg_database WHERE datname = '${GATE_DB}') LOOP
         PERFORM pg_catalog.pg_sleep(0.02);
       END LOOP;
       RETURN true;
     END$$;
     CREATE TABLE a_filler (id int PRIMARY KEY, v text);
     INSERT INTO a_filler SELECT g, repeat(md5(g::text), 30) FROM generate_series(1, 4000) g;
     CREATE TABLE z_gated (id int CHECK (gate_open(id)), v text);
     INSERT INTO z_gated SELECT g, repeat(md5(g::text), 30) FROM generate_series(1, 10000) g;`,
  );
  try {
    seedAdmin(psql, admin);
    fs.mkdirSync(path.join(panelDir, 'logs'), { recursive: true });
    fs.writeFileSync(
      path.join(panelDir, 'logs', 'history.csv'),
      'Data,Typ,Baza,Plik,Status,Użytkownik\n' +
        `2026-01-02 05:06:55,backup,shop,${FILE},OK,${admin.name},1,1572864\n` +
        `2026-01-02 06:00:00,backup,shop_with_a_rather_long_database_name_for_the_column,shop_with_a_rather_long_database_name_for_the_column_2026-01-02_06-00-00.kvz,OK,${admin.name},1,734003200\n`,
    );
    for (const repo of ['main', 'second']) {
      const folder = path.join(backupDir, repo, 'server_1_Test_PostgreSQL', 'shop');
      fs.mkdirSync(folder, { recursive: true });
      fs.writeFileSync(path.join(folder, FILE), Buffer.alloc(3000));
    }
    const env = panelEnv(pg, serverDir, sourceDir, { KELTO_BACKUP_DIR: path.join(backupDir, 'main') });
    await withE2E({ name: 'truth', panel: { env, cwd: panelDir, timeoutMs: 60000 } }, async ({ page, panel, context }) => {
      await waitForTable(psql, 'backup_plans');
      psql(
        'Brenmoor',
        `INSERT INTO users (username, password_hash, role, permissions) VALUES
           ('${nobody.name}', '${bcryptHash(nobody.password)}', 'user', '{}'),
           ('${historian.name}', '${bcryptHash(historian.password)}', 'user', '{"can_history": true}');
         INSERT INTO repositories (name, path) VALUES ('Main', '${path.join(backupDir, 'main')}'),
           ('Second', '${path.join(backupDir, 'second')}');`,
      );
      const dialogs = [];
      let acceptDialogs = false;
      page.on('dialog', (d) => {
        dialogs.push(d.message());
        if (acceptDialogs) d.accept();
        else d.dismiss();
      });

      await signIn(page, panel.url, admin);
      // A server with the right login: the test before the save passes and the form saves.
      await page.goto(`${panel.url}/settings`);
      await addServerOnSettingsPage(page, pg, 'Test PostgreSQL');
      await page.goto(`${panel.url}/settings#app-settings`);
      const serverId = psql('Brenmoor', "SELECT id FROM db_servers WHERE name = 'Test PostgreSQL'");
      const [mainRepo, secondRepo] = psql('Brenmoor', 'SELECT id FROM repositories ORDER BY id').split('\n');

      // A new installation: the report language shown is the one reports come out in (Polish).
      assert.equal(await page.inputValue('#rb-lang'), 'pl');
      // The first save of untouched settings audits nothing nobody changed.
      psql('Brenmoor', 'DELETE FROM audit_log');
      await page.selectOption('#app-timezone', ZONE);
      await Promise.all([page.waitForNavigation(), page.click('#app-settings-form button[type="submit"]:not([name])')]);
      const audited = psql('Brenmoor', "SELECT string_agg(details, ';') FROM audit_log WHERE action_type LIKE 'settings_%'");
      assert.equal(audited, 'Changed: timezone', 'only the zone that was chosen is audited');
      assert.equal(await page.getAttribute('body', 'data-app-timezone'), ZONE);

      // A stopped backup, as the stop route records it.
      psql('Brenmoor', `INSERT INTO audit_log (user_name, action_type, details, success)
                        VALUES ('${admin.name}', 'stop', 'Stopped backup:shop (job backup-shop-1)', true)`);

      for (const lang of ['en', 'pl']) {
        const t = T[lang];
        await setLanguage(page, lang);

        // The server form tests before it saves: a wrong password is said, and saving stays a choice.
        await page.goto(`${panel.url}/settings`);
        await page.fill('#as-name', `Wrong ${lang}`);
        await page.fill('#as-host', pg.host);
        await page.fill('#as-port', String(pg.port));
        await page.fill('#as-user', pg.user);
        await page.fill('#as-pass', 'not-the-password');
        await page.click('#add-server-submit');
        await page.locator('#add-server-anyway:not([hidden])').waitFor({ timeout: 30000 });
        const said = await page.locator('#add-server-form [data-test-result]').textContent();
        assert.ok(said.includes(t.testFailed), said);
        assert.equal(await page.textContent('#add-server-anyway'), t.anyway);
        assert.equal(psql('Brenmoor', `SELECT count(*) FROM db_servers WHERE name = 'Wrong ${lang}'`), '0');
        await shoot(page, `server-test-${lang}`);
        await Promise.all([page.waitForNavigation(), page.click('#add-server-anyway')]);
        assert.equal(psql('Brenmoor', `SELECT count(*) FROM db_servers WHERE name = 'Wrong ${lang}'`), '1');
        await page.click('#tab-app').catch(() => {});
        assert.equal((await page.locator('#rb-lang option:checked').textContent()).trim(), t.polish);

        // Backup / restore: the file buttons wait for a file; the confirmation says what will happen.
        await page.goto(`${panel.url}/multi_ui?server_id=${serverId}`);
        assert.equal(await page.isVisible('#file-download'), false, 'no file buttons before a file');
        assert.equal(await page.isVisible('#file-delete'), false);
        await shoot(page, `multi-${lang}`);
        await page.waitForFunction(() => document.querySelectorAll('#restore-date option').length > 1);
        await page.selectOption('#restore-date', '2026-01-02');
        await page.waitForFunction(() => [...document.querySelectorAll('#restore-database option')].some((o) => o.value === 'shop'));
        await page.selectOption('#restore-database', 'shop');
        // A file no record proves is never chosen for the user: it is picked by hand.
        await page.waitForFunction((f) => [...document.querySelectorAll('#restore-file option')].some((o) => o.value === f), FILE);
        await page.selectOption('#restore-file', FILE);
        for (const [target, expect] of [
          ['shop_brand_new', [t.create]],
          ['shop', [t.replaced, t.sessions]],
        ]) {
          await page.fill('#restore-target', target);
          dialogs.length = 0;
          await page.click('#restore-start');
          for (let i = 0; i < 100 && !dialogs.length; i += 1) await page.waitForTimeout(50);
          assert.equal(dialogs.length, 1, `one confirmation for ${target}`);
          for (const part of expect) assert.ok(dialogs[0].includes(part), `${dialogs[0]} says ${part}`);
          assert.ok(dialogs[0].includes(target));
        }

        // Manage backups → Logical backups opens the repository it names.
        await page.goto(`${panel.url}/multi_ui?repository_id=${secondRepo}`);
        assert.equal(await page.inputValue('#restore-repository'), secondRepo);
        await page.goto(`${panel.url}/multi_ui?repository_id=${mainRepo}`);
        assert.equal(await page.inputValue('#restore-repository'), mainRepo);

        // History: times in the application zone, "UTC" beside the backup's name, Size in view.
        await page.goto(`${panel.url}/history_html`);
        await page.waitForSelector('#history-table');
        const shop = page.locator('#history-table tbody tr', { hasText: FILE });
        assert.match(await shop.locator('td[data-col="0"]').textContent(), /00:06:55/);
        assert.equal((await shop.locator('.utc-mark').textContent()).trim(), 'UTC');
        const size = await page.locator('#history-table thead th').last().boundingBox();
        assert.ok(size && size.x + size.width <= 1280, `the Size column ends at ${size && size.x + size.width}`);
        await shoot(page, `history-${lang}`);

        // Dashboard: recent activity and the backup files in the application zone.
        await page.goto(`${panel.url}/dashboard?server_id=${serverId}&database=shop`);
        const row = page.locator('#backup-files tbody tr', { hasText: FILE });
        assert.match(await row.locator('td').first().textContent(), /00:06:07/);
        assert.equal((await row.locator('.utc-mark').textContent()).trim(), 'UTC');
        assert.ok((await page.locator('#dashboard-audit time[data-app-time]').count()) > 0);
        const stop = page.locator('#dashboard-audit .audit-row', { has: page.locator('.audit-stopped') }).first();
        assert.equal((await stop.locator('.audit-stopped').textContent()).trim(), t.stopped);
        assert.ok((await stop.textContent()).includes('backup:shop'));
        assert.equal(await stop.locator('.bi-check-circle').count(), 0, 'a stop has no green check');
        await shoot(page, `dashboard-${lang}`);

        // The monitor shows one percentage when the stage says its own.
        const shown = await page.evaluate(async () => {
          const { render } = await import('/static/js/monitor.js');
          const strip = document.getElementById('monitor-strip');
          render(strip, { running: true, progress: 40, message: 'Compressing shop: 40% · 2.0 MB/s · 0:10 left', jobs: [] }, {});
          return strip.querySelector('#monitor-message').textContent;
        });
        assert.equal((shown.match(/%/g) || []).length, 1, shown);
      }

      // While a real restore loads, the monitor names the database being restored (never a
      // temporary file) with the bytes loaded of the whole, the rate and the time left.
      await page.goto(`${panel.url}/multi_ui?server_id=${serverId}`);
      await page.selectOption('#backup-database', 'gated');
      await Promise.all([page.waitForURL(/\/multi_ui/), page.click('#backup-start')]);
      await waitForJobsToEnd(page, 'the backup of gated');
      const files = filesIn(backupDir);
      const gatedFile = files.map((f) => path.basename(f)).find((f) => f.startsWith('gated_') && f.endsWith('.kvz'));
      assert.ok(gatedFile, `a backup of gated (${files.join(', ')})`);
      const gatedDate = gatedFile.match(/_(\d{4}-\d{2}-\d{2})_/)[1];
      for (const lang of ['en', 'pl']) {
        const t = T[lang];
        const target = `gated_restored_${lang}`;
        await setLanguage(page, lang);
        const gate = await closeGate();
        try {
          await page.goto(`${panel.url}/multi_ui?server_id=${serverId}`);
          await page.waitForFunction((d) => [...document.querySelectorAll('#restore-date option')].some((o) => o.value === d), gatedDate);
          await page.selectOption('#restore-date', gatedDate);
          await page.waitForFunction(() => [...document.querySelectorAll('#restore-database option')].some((o) => o.value === 'gated'));
          await page.selectOption('#restore-database', 'gated');
          await page.waitForFunction(() => document.querySelector('#restore-file').value !== '');
          await page.fill('#restore-target', target);
          acceptDialogs = true;
          await page.click('#restore-start');
          // The monitor polls on its own; the line says a rate once the load ran a few seconds.
          await page.waitForFunction(
            ([db, of]) => {
              const m = document.querySelector('#monitor-message')?.textContent || '';
              return m.includes(db) && m.includes(of) && m.includes('/s');
            },
            [target, t.of],
            { timeout: 60000 },
          );
          acceptDialogs = false;
          const line = await page.textContent('#monitor-message');
          assert.ok(line.includes(`${t.loading}: ${target}`), line);
          assert.match(line, /\d+(\.\d+)? (B|KB|MB) (of|z) \d+(\.\d+)? (KB|MB)/, line);
          assert.ok(line.includes(t.left), line);
          assert.equal((line.match(/%/g) || []).length, 1, line);
          assert.ok(!/\.sql\b/.test(line), `no temporary file's name: ${line}`);
          // Nothing of the line is cut, at desktop or phone width.
          for (const width of [1280, 390]) {
            await page.setViewportSize({ width, height: 844 });
            const cut = await page.$eval('#monitor-message', (el) => {
              const r = el.getBoundingClientRect();
              return el.scrollWidth > el.clientWidth + 1 || r.right > window.innerWidth;
            });
            assert.equal(cut, false, `the monitor line is whole at ${width} px`);
          }
          await shoot(page, `restore-monitor-${lang}`);
        } finally {
          acceptDialogs = false;
          await gate.open();
        }
        await waitForJobsToEnd(page, `the restore into ${target}`);
        assert.equal(psql(target, 'SELECT count(*) FROM z_gated'), '10000');
      }

      // A refused page lands with its reason in the session's language; /no_access asks no monitor.
      for (const [user, lang] of [
        [historian, 'en'],
        [historian, 'pl'],
        [nobody, 'en'],
        [nobody, 'pl'],
      ]) {
        await context.clearCookies();
        await page.goto(`${panel.url}/?lang=${lang}`);
        await page.fill('#username', user.name);
        await page.fill('#password', user.password);
        const statusAsks = [];
        const onRequest = (req) => {
          if (new URL(req.url()).pathname === '/status') statusAsks.push(req.url());
        };
        page.on('request', onRequest);
        await Promise.all([page.waitForNavigation(), page.click('#login-submit')]);
        await setLanguage(page, lang);
        if (user === historian) {
          await page.goto(`${panel.url}/multi_ui`);
          assert.match(page.url(), /\/history_html\?error=brak_uprawnien/);
          assert.equal((await page.textContent('#page-error')).trim(), T[lang].refusal);
          assert.ok(await page.isVisible('#page-error'));
          await shoot(page, `refusal-${lang}`);
        } else {
          await page.goto(`${panel.url}/no_access`);
          await page.waitForLoadState('networkidle');
          assert.equal(await page.locator('#monitor-strip').count(), 0);
          await shoot(page, `no-access-${lang}`);
        }
        page.off('request', onRequest);
        assert.deepEqual(statusAsks, [], `${user.name} never asks the monitor`);
      }
    });
  } finally {
    servers.stop();
    fs.rmSync(serverDir, { recursive: true, force: true });
    fs.rmSync(panelDir, { recursive: true, force: true });
  }
});
