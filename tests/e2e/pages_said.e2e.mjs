// The pages say what happened, in the user's language and zone, where the user looks, in English
// and Polish at desktop and phone width: a fresh installation's score says what to do first; a
// refused server test says why in view and marks no field valid; saving application settings keeps
// their tab and the page does not scroll itself; the report language and the mail's need of a
// login are explained, and so is the Logs "Restore errors" tab; History offers days in the
// application zone; "Back up now" never leaves the monitor on "Idle"; a report whose mail cannot go
// says so on the monitor and in its row; the dashboard names each operation once with its
// database; the monitor's bar shows the figure its line says.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

import { requireChromium, screenshotBothWidths, setLanguage, SOURCE_DIR, withE2E } from './harness.mjs';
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

const serverDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-said-pg-'));
const servers = startServers(serverDir, ['postgres']);
const pg = servers.postgres;
const panelDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-said-panel-'));
const backupDir = path.join(panelDir, 'backups');
const psql = psqlFor(pg);
const admin = { name: 'e2eadmin', password: `E2e-${crypto.randomBytes(6).toString('hex')}!` };
const ZONE = 'America/New_York';

const T = {
  en: {
    firstStep: 'Nothing is registered yet, so nothing can be recovered: add a database server first',
    testFailed: 'The connection test failed',
    reportLanguage: 'Until it is chosen here they are in Polish.',
    mail: 'the panel always signs in to the mail server before it sends',
    errors: 'The panel itself never writes this file',
    notMailed: 'The report was not e-mailed: no mail server or recipient is set up',
    starting: 'Starting…',
    userAdded: 'User {name} was added.',
    idle: 'Idle',
    running: 'Running',
  },
  pl: {
    firstStep: 'Nic jeszcze nie zarejestrowano, więc nic nie da się odtworzyć: najpierw dodaj serwer baz danych',
    testFailed: 'Test połączenia nie powiódł się',
    reportLanguage: 'Dopóki nie wybierze się go tutaj, są po polsku.',
    mail: 'panel zawsze loguje się do serwera poczty przed wysłaniem',
    errors: 'Sam panel nigdy nie zapisuje tego pliku',
    notMailed: 'Raport nie został wysłany e-mailem: nie ustawiono serwera poczty ani odbiorcy',
    starting: 'Uruchamianie…',
    userAdded: 'Dodano użytkownika {name}.',
    idle: 'Bezczynny',
    running: 'W toku',
  },
};

const shoot = (page, label) => screenshotBothWidths(page, `said-${label}`);


// "YYYY-MM-DD" of a date in UTC and in the zone.
const utcDay = (d) => d.toISOString().slice(0, 10);
const zoneDay = (d) => new Intl.DateTimeFormat('en-CA', { timeZone: ZONE }).format(d);
const shown = (d, lang) => {
  const [y, m, day] = zoneDay(d).split('-');
  return lang === 'pl' ? `${day}.${m}.${y}` : `${day}/${m}/${y}`;
};

test('the pages say what happened', async () => {
  psql('postgres', 'CREATE DATABASE "Brenmoor";');
  psql('postgres', 'CREATE DATABASE shop;');
  psql('shop', 'CREATE TABLE orders (id int PRIMARY KEY, v text); INSERT INTO orders SELECT g, md5(g::text) FROM generate_series(1, 300) g;');
  // Three days ago at 03:00 UTC is the evening before in New York; at 10:00 UTC it is that day.
  const base = new Date(Date.now() - 3 * 86400000);
  const early = new Date(`${utcDay(base)}T03:00:00Z`);
  const late = new Date(`${utcDay(base)}T10:00:00Z`);
  try {
    seedAdmin(psql, admin);
    fs.mkdirSync(path.join(panelDir, 'logs'), { recursive: true });
    fs.writeFileSync(
      path.join(panelDir, 'logs', 'history.csv'),
      'Data,Typ,Baza,Plik,Status,Użytkownik\n' +
        `${utcDay(early)} 03:00:00.123456,Backup,shop,shop_a.kvz,OK,${admin.name},1,1000\n` +
        `${utcDay(late)} 10:00:00.654321,Backup,shop,shop_b.kvz,OK,${admin.name},1,1000\n`,
    );
    fs.mkdirSync(path.join(backupDir, 'main'), { recursive: true });
    // The lines above are written in the panel's own clock, which is UTC here.
    const env = panelEnv(pg, serverDir, SOURCE_DIR, { KELTO_BACKUP_DIR: path.join(backupDir, 'main'), TZ: 'UTC' });
    await withE2E({ name: 'said', panel: { env, cwd: panelDir, timeoutMs: 60000 } }, async ({ page, panel }) => {
      await waitForTable(psql, 'backup_plans');
      psql('Brenmoor', `INSERT INTO repositories (name, path) VALUES ('Main', '${path.join(backupDir, 'main')}');`);
      let acceptDialogs = false;
      page.on('dialog', (d) => (acceptDialogs ? d.accept() : d.dismiss()));
      await signIn(page, panel.url, admin);

      // A fresh installation: the score as computed, and beside it what to do first.
      for (const lang of ['en', 'pl']) {
        await setLanguage(page, lang);
        await page.goto(`${panel.url}/dashboard`);
        assert.ok((await page.textContent('#score-first-step')).includes(T[lang].firstStep));
        assert.match(await page.textContent('#score-value'), /^\d+$/);
        await shoot(page, `fresh-dashboard-${lang}`);
      }
      await setLanguage(page, 'en');
      await page.goto(`${panel.url}/settings`);
      await addServerOnSettingsPage(page, pg, 'Test PostgreSQL');
      const serverId = psql('Brenmoor', "SELECT id FROM db_servers WHERE name = 'Test PostgreSQL'");

      // Saving the application settings comes back to their tab, and the page does not scroll itself.
      await page.goto(`${panel.url}/settings#app-settings`);
      await page.selectOption('#app-timezone', ZONE);
      await Promise.all([page.waitForNavigation(), page.click('#app-settings-form button[type="submit"]:not([name])')]);
      await page.waitForLoadState('load');
      assert.ok(await page.isVisible('#app-settings-form'), 'the application settings tab is open after its save');
      await page.waitForTimeout(300); // a scroll after load would show by now
      assert.equal(await page.evaluate(() => window.scrollY), 0, 'the page keeps its top');
      assert.equal(await page.getAttribute('body', 'data-app-timezone'), ZONE);
      await page.goto(`${panel.url}/settings`);
      await page.waitForLoadState('load');
      await page.waitForTimeout(300);
      assert.equal(await page.evaluate(() => window.scrollY), 0, 'a plain load keeps its top');

      for (const lang of ['en', 'pl']) {
        const t = T[lang];
        await setLanguage(page, lang);

        // A refused server test: its reason in view, no field marked valid.
        await page.goto(`${panel.url}/settings`);
        await page.fill('#as-name', `Wrong ${lang}`);
        await page.fill('#as-host', pg.host);
        await page.fill('#as-port', String(pg.port));
        await page.fill('#as-user', pg.user);
        await page.fill('#as-pass', 'not-the-password');
        await page.click('#add-server-submit');
        await page.locator('#add-server-anyway:not([hidden])').waitFor({ timeout: 30000 });
        const box = page.locator('#add-server-form [data-test-result]');
        assert.ok((await box.textContent()).includes(t.testFailed));
        // The page scrolls to it smoothly: in view once the scroll has ended.
        const seen = await page
          .waitForFunction(
            (el) => {
              const r = el.getBoundingClientRect();
              return r.top >= 0 && r.bottom <= window.innerHeight;
            },
            await box.elementHandle(),
            { timeout: 10000 },
          )
          .then(() => true, () => false);
        assert.ok(seen, 'the reason is where the user looks');
        assert.equal(await page.$eval('#add-server-form', (f) => f.classList.contains('was-validated')), false);
        await shoot(page, `server-test-${lang}`);

        // "Add user" says that the user was added.
        await page.click('#tab-users');
        const newUser = `reader_${lang}`;
        await page.fill('#au-name', newUser);
        await page.fill('#au-pass', `Rd-${crypto.randomBytes(6).toString('hex')}!Aa1`);
        await page.fill('#au-pass2', await page.inputValue('#au-pass'));
        await Promise.all([page.waitForNavigation(), page.click('#add-user-form button[type="submit"]')]);
        assert.equal((await page.textContent('.app-flashes .alert-success')).trim(), t.userAdded.replace('{name}', newUser));
        await shoot(page, `user-added-${lang}`);
        await page.goto(`${panel.url}/settings`);

        // The report language's default and the mail's need of a login are said on their page.
        await page.click('#tab-app');
        assert.ok((await page.textContent('#rb-lang-help')).includes(t.reportLanguage));
        assert.ok((await page.textContent('#mail-explained')).includes(t.mail));
        await shoot(page, `app-settings-${lang}`);

        // Logs: what the "Restore errors" tab shows, and why it is empty.
        await page.goto(`${panel.url}/logs`);
        await page.click('#tab-errors');
        assert.ok((await page.textContent('#errors-explained')).includes(t.errors));
        await shoot(page, `logs-errors-${lang}`);

        // History: the Date filter offers days in the application zone, in the page's format.
        await page.goto(`${panel.url}/history_html`);
        const options = await page.$$eval('#hf-0 option', (os) => os.map((o) => [o.value, o.textContent]));
        // Newest first, one per day (the runs of this test add today's), never a raw time.
        assert.ok(options.every(([v]) => !v.includes(':')), JSON.stringify(options));
        assert.deepEqual(
          options.slice(-2),
          [
            [zoneDay(late), shown(late, lang)],
            [zoneDay(early), shown(early, lang)],
          ],
          JSON.stringify(options),
        );
        await page.selectOption('#hf-0', zoneDay(early));
        assert.equal(await page.locator('#history-table tbody tr:not([hidden])').count(), 1);
        await shoot(page, `history-${lang}`);

        // "Back up now": the monitor never says "Idle" once it was pressed.
        await page.goto(`${panel.url}/multi_ui?server_id=${serverId}`);
        await page.selectOption('#backup-database', 'shop');
        // Held on this page (a listener after the monitor's stops the submit), the press already
        // says "Starting…"; then the real submit, and the next page goes on from there.
        await page.waitForFunction(() => !document.getElementById('monitor-strip').hidden);
        await page.evaluate(() => document.addEventListener('submit', (e) => e.preventDefault(), { once: true }));
        await page.click('#backup-start');
        assert.equal((await page.textContent('#monitor-state')).trim(), t.starting);
        await shoot(page, `backup-starting-${lang}`);
        await Promise.all([
          page.waitForURL(/\/multi_ui/),
          page.evaluate(() => document.getElementById('backup-form').requestSubmit()),
        ]);
        await page.waitForFunction(() => !document.getElementById('monitor-strip').hidden);
        const first = (await page.textContent('#monitor-state')).trim();
        const ended = await waitForJobsToEnd(page, 'the backup');
        // "Idle" only when the backup had already ended by the first answer.
        if (first === t.idle) assert.ok(/^backup/.test(String(ended.recent_jobs?.[0]?.id || '')), JSON.stringify(ended.recent_jobs?.[0]));
        else assert.ok([t.starting, t.running].some((s) => first.startsWith(s)), first);
        // The report's mail could not go: the monitor says so once, with why.
        const said = (ended.log || []).filter((l) => String(l).includes('✉️'));
        assert.equal(said.length, 1, JSON.stringify(ended.log));
        assert.ok(said[0].includes(t.notMailed), said[0]);

        // A restore of it into a new database; the dashboard names it once, with its database.
        const target = `shop_copy_${lang}`;
        await page.goto(`${panel.url}/multi_ui?server_id=${serverId}`);
        await page.waitForFunction(() => document.querySelectorAll('#restore-date option').length > 1);
        await page.selectOption('#restore-date', await page.$eval('#restore-date', (s) => s.options[1].value));
        await page.waitForFunction(() => [...document.querySelectorAll('#restore-database option')].some((o) => o.value === 'shop'));
        await page.selectOption('#restore-database', 'shop');
        await page.waitForFunction(() => document.querySelector('#restore-file').value !== '');
        // The chosen file's whole name is written out below the picker, where nothing cuts it.
        const chosenFile = await page.inputValue('#restore-file');
        assert.ok((await page.textContent('#restore-file-name')).includes(chosenFile), chosenFile);
        await page.locator('#restore-file').scrollIntoViewIfNeeded();
        await shoot(page, `restore-file-${lang}`);
        await page.fill('#restore-target', target);
        acceptDialogs = true;
        await page.click('#restore-start');
        await page.waitForFunction(() => /alert-(success|danger)/.test(document.querySelector('#restore-result').className));
        acceptDialogs = false;
        await waitForJobsToEnd(page, 'the restore');
        assert.equal(psql(target, 'SELECT count(*) FROM orders'), '300');
        await page.goto(`${panel.url}/dashboard?server_id=${serverId}`);
        const lines = await page.$$eval('#dashboard-audit .audit-row', (rows) => rows.map((r) => r.textContent.replace(/\s+/g, ' ').trim()));
        const restores = lines.filter((l) => / restore /.test(` ${l} `) && l.includes(target));
        assert.equal(restores.length, 1, lines.join('\n'));
        assert.equal(lines.filter((l) => / restore$/.test(l)).length, 0, `every restore line names its database:\n${lines.join('\n')}`);
        await shoot(page, `dashboard-${lang}`);

        // The report's row says its mail was not sent, in the report language (Polish by default).
        await page.goto(`${panel.url}/reports`);
        await page.locator('#reports-rows .report-mail-note').first().waitFor();
        assert.ok((await page.locator('#reports-rows .report-mail-note').first().textContent()).includes(T.pl.notMailed));
        await shoot(page, `reports-${lang}`);

        // The monitor's bar shows the figure its line says, whatever the job's own figure is.
        const bar = await page.evaluate(async () => {
          const { render } = await import('/static/js/monitor.js');
          const strip = document.getElementById('monitor-strip');
          const message = '📥 Loading database: shop (40%) — 4.0 MB of 10.0 MB · 1.0 MB/s, about 6 s left';
          render(strip, { running: true, progress: 82, message, jobs: [{ id: 'x', message, progress: 82 }] }, {});
          return [strip.querySelector('#monitor-progress-bar').style.width, strip.querySelector('#monitor-message').textContent];
        });
        assert.equal(bar[0], '40%');
        assert.equal((bar[1].match(/%/g) || []).length, 1, bar[1]);
      }

      // Deleting the last backups of a day takes the day out of the picker at once.
      await page.goto(`${panel.url}/multi_ui?server_id=${serverId}`);
      await page.waitForFunction(() => document.querySelectorAll('#restore-date option').length > 1);
      const today = await page.$eval('#restore-date', (s) => s.options[1].value);
      await page.selectOption('#restore-date', today);
      await page.waitForFunction(() => [...document.querySelectorAll('#restore-database option')].some((o) => o.value === 'shop'));
      await page.selectOption('#restore-database', 'shop');
      await page.waitForFunction(() => document.querySelector('#restore-file').value !== '');
      acceptDialogs = true;
      for (;;) {
        const left = await page.$$eval('#restore-file option', (os) => os.map((o) => o.value).filter(Boolean));
        if (!left.length) break;
        await page.selectOption('#restore-file', left[0]);
        await page.click('#file-delete');
        await page.waitForFunction((f) => ![...document.querySelectorAll('#restore-file option')].some((o) => o.value === f), left[0]);
      }
      acceptDialogs = false;
      await page.waitForFunction((d) => ![...document.querySelectorAll('#restore-date option')].some((o) => o.value === d), today);
    });
  } finally {
    servers.stop();
    fs.rmSync(serverDir, { recursive: true, force: true });
    fs.rmSync(panelDir, { recursive: true, force: true });
  }
});
