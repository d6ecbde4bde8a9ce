// What a careful user picks and reads, in English and Polish at desktop and phone width: the restore
// picker chooses only a file this panel made, a foreign one is chosen by hand and the confirmation
// names its origin; file options carry their size and the UTC mark; the delete dialog names the file;
// the dashboard keeps the newest backup of each server's database with its time; the monitor shows
// each job from its acceptance to its own outcome (never "Idle" while it runs, never a running bar
// after it ended, a stop ends on the stop); this installation's own .kvz is restored from an upload
// without its key; an upload's report is in the report language.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

import { requireChromium, screenshotBothWidths, setLanguage, SOURCE_DIR, withE2E } from './harness.mjs';
import {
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

const serverDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-picked-pg-'));
const servers = startServers(serverDir, ['postgres']);
const pg = servers.postgres;
const panelDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-picked-panel-'));
const backupDir = path.join(panelDir, 'backups', 'main');
const psql = psqlFor(pg);
const admin = { name: 'e2eadmin', password: `E2e-${crypto.randomBytes(6).toString('hex')}!` };

const T = {
  en: {
    foreign: 'not made by this panel',
    own: 'Origin: made by this panel.',
    trust: 'Restore it only if you trust where it came from.',
    upload: 'Origin: uploaded by you now',
    idle: 'Idle',
    running: 'Running',
    stopped: 'Stopped',
    starting: 'Starting…',
    stopRequest: 'Stop request',
    lateStop: 'Nothing was stopped: the operation had already ended.',
    zone: 'Times are in ',
  },
  pl: {
    foreign: 'nie wykonał jej ten panel',
    own: 'Pochodzenie: wykonał ją ten panel.',
    trust: 'Przywróć ją tylko wtedy, gdy ufasz jej źródłu.',
    upload: 'Pochodzenie: wgrany teraz przez Ciebie',
    idle: 'Bezczynny',
    running: 'W toku',
    stopped: 'Zatrzymane',
    starting: 'Uruchamianie…',
    stopRequest: 'Żądanie zatrzymania',
    zone: 'Godziny w strefie ',
  },
};

const shoot = (page, label) => screenshotBothWidths(page, `picked-${label}`);

test('the pages pick and say what a careful user expects', async () => {
  psql('postgres', 'CREATE DATABASE "Brenmoor";');
  psql('postgres', 'CREATE DATABASE shop;');
  psql('shop', 'CREATE TABLE orders (id int PRIMARY KEY, v text); INSERT INTO orders SELECT g, md5(g::text) FROM generate_series(1, 300) g;');
  try {
    seedAdmin(psql, admin);
    fs.mkdirSync(backupDir, { recursive: true });
    const env = panelEnv(pg, serverDir, SOURCE_DIR, { KELTO_BACKUP_DIR: backupDir, TZ: 'UTC' });
    await withE2E({ name: 'picked', panel: { env, cwd: panelDir, timeoutMs: 60000 } }, async ({ page, panel }) => {
      await waitForTable(psql, 'backup_plans');
      psql('Brenmoor', `INSERT INTO repositories (name, path) VALUES ('Main', '${backupDir}');`);
      const dialogs = [];
      let accept = false;
      page.on('dialog', (d) => {
        dialogs.push(d.message());
        return accept ? d.accept() : d.dismiss();
      });
      // Every change of the monitor's state or line, as the user saw it, on every page.
      const seen = [];
      await page.exposeBinding('noteMonitor', (_source, note) => seen.push(note));
      await page.addInitScript(() => {
        document.addEventListener('DOMContentLoaded', () => {
          const strip = document.getElementById('monitor-strip');
          if (!strip) return;
          const note = () =>
            window.noteMonitor({
              state: document.getElementById('monitor-state')?.textContent.trim() ?? '',
              message: document.getElementById('monitor-message')?.textContent.trim() ?? '',
              hidden: strip.hidden,
              at: Date.now(),
            });
          new MutationObserver(note).observe(strip, { subtree: true, childList: true, characterData: true, attributes: true });
        });
      });
      await signIn(page, panel.url, admin);
      await page.goto(`${panel.url}/settings`);
      await addServerOnSettingsPage(page, pg, 'First PG');
      await page.goto(`${panel.url}/settings`);
      await addServerOnSettingsPage(page, pg, 'Second PG');
      const first = psql('Brenmoor', "SELECT id FROM db_servers WHERE name = 'First PG'");
      const second = psql('Brenmoor', "SELECT id FROM db_servers WHERE name = 'Second PG'");
      assert.ok(first && second && first !== second, `two servers: ${first}, ${second}`);

      // What the monitor said from `from` on: while a job runs never "Idle", after its own outcome
      // never "Running" nor a figure behind a final line.
      const checkMonitor = (from, t, what) => {
        const all = seen.slice(from).filter((n) => !n.hidden);
        // From the press on: what came before it belongs to the job before.
        const pressed = all.findIndex((n) => n.state === t.starting || n.state.startsWith(t.running));
        assert.ok(pressed >= 0, `${what}: the monitor showed the start\n${JSON.stringify(all, null, 1)}`);
        const notes = all.slice(pressed);
        let ended = false;
        for (const n of notes) {
          const final = /(^|: )(\u2705|\u274C|\u26D4|\u26A0)/.test(n.message);
          if (final && n.state !== t.running) ended = true;
          if (!ended) assert.notEqual(n.state, t.idle, `${what}: "Idle" before its outcome\n${JSON.stringify(notes, null, 1)}`);
          if (final) {
            assert.ok(!n.state.startsWith(t.running), `${what}: running behind its outcome\n${JSON.stringify(n)}`);
            assert.ok(!/·\s*\d+\s?%$/.test(n.message), `${what}: a figure behind its outcome\n${JSON.stringify(n)}`);
          }
        }
        return notes[notes.length - 1];
      };
      const backUp = async (serverId, t, what) => {
        await page.goto(`${panel.url}/multi_ui?server_id=${serverId}`);
        await page.waitForFunction(() => !document.getElementById('monitor-strip').hidden);
        await page.selectOption('#backup-database', 'shop');
        const from = seen.length;
        await Promise.all([page.waitForURL(/\/multi_ui/), page.click('#backup-start')]);
        await waitForJobsToEnd(page, what);
        await page
          .waitForFunction(() => /(^|: )\u2705/.test(document.getElementById('monitor-message').textContent), null, { timeout: 20000 })
          .catch((e) => {
            throw new Error(`${what}: ${e.message}\n${JSON.stringify(seen.slice(from), null, 1)}`);
          });
        const last = checkMonitor(from, t, what);
        assert.equal(last.state, t.idle, JSON.stringify(last));
      };
      const filesOf = async (serverId) =>
        page.evaluate(async (sid) => (await (await fetch(`/api/backup_files?server_id=${sid}&db=shop`)).json()).files, serverId);

      await setLanguage(page, 'en');
      await backUp(first, T.en, 'the backup on the first server');
      // The second server's namesake is backed up later: the dashboard keeps both.
      await backUp(second, T.en, 'the backup on the second server');
      const [own] = await filesOf(first);
      assert.match(own, /^shop_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.kvz$/);
      const ownPath = filesIn(backupDir).find((f) => path.basename(f) === own);
      assert.ok(ownPath, own);
      // A file beside it that no record proves, named as the newest of the day.
      const day = own.slice(5, 15);
      const foreign = `shop_${day}_23-59-59.kvz`;
      fs.writeFileSync(path.join(path.dirname(ownPath), foreign), crypto.randomBytes(3000));

      for (const lang of ['en', 'pl']) {
        const t = T[lang];
        await setLanguage(page, lang);

        // The dashboard: one row per server's database, each with its time and the zone said.
        for (let i = 0; i < 100; i += 1) {
          await page.goto(`${panel.url}/dashboard`);
          if ((await page.locator('.latest-backup[data-db="shop"]').count()) === 2) break;
          await page.waitForTimeout(300);
        }
        const rows = await page.$$eval('.latest-backup[data-db="shop"]', (rs) =>
          rs.map((r) => ({ server: r.dataset.serverId, time: r.querySelector('.latest-time time')?.getAttribute('datetime') ?? '', shown: r.querySelector('.latest-time').textContent.trim() })));
        assert.deepEqual(rows.map((r) => r.server).sort(), [first, second].sort(), JSON.stringify(rows));
        for (const r of rows) {
          assert.match(r.time, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$/, JSON.stringify(r));
          assert.match(r.shown, /\d{2}:\d{2}:\d{2}/, JSON.stringify(r));
        }
        assert.equal(rows[0].server, second, 'the newer backup first');
        assert.ok((await page.textContent('#latest-zone')).startsWith(t.zone));
        await page.locator('#dashboard-latest').scrollIntoViewIfNeeded();
        await shoot(page, `dashboard-${lang}`);

        // The restore picker: the newest file this panel made is chosen, never the foreign one.
        await page.goto(`${panel.url}/multi_ui?server_id=${first}`);
        await page.waitForFunction((d) => [...document.querySelectorAll('#restore-date option')].some((o) => o.value === d), day);
        await page.selectOption('#restore-date', day);
        await page.waitForFunction(() => [...document.querySelectorAll('#restore-database option')].some((o) => o.value === 'shop'));
        await page.selectOption('#restore-database', 'shop');
        await page.waitForFunction(() => document.querySelectorAll('#restore-file option').length > 2);
        assert.equal(await page.inputValue('#restore-file'), own);
        const options = await page.$$eval('#restore-file option', (os) => os.filter((o) => o.value).map((o) => [o.value, o.textContent]));
        for (const [value, label] of options) {
          assert.ok(label.startsWith(`${value} (UTC) · `), label);
          assert.match(label, /\d+(\.\d+)? (B|KB|MB)/, label);
        }
        assert.ok(options.find(([v]) => v === foreign)[1].endsWith(t.foreign), JSON.stringify(options));
        assert.ok(!options.find(([v]) => v === own)[1].includes(t.foreign));
        assert.equal((await page.textContent('#restore-file-name .utc-mark')).trim(), 'UTC');
        await page.locator('#restore-file').scrollIntoViewIfNeeded();
        await shoot(page, `picker-${lang}`);

        // Chosen by hand, the foreign file's confirmation names its origin; the own file's its own.
        for (const [file, says] of [
          [foreign, [foreign, t.foreign, t.trust]],
          [own, [own, t.own]],
        ]) {
          await page.selectOption('#restore-file', file);
          dialogs.length = 0;
          await page.click('#restore-start');
          for (let i = 0; i < 100 && !dialogs.length; i += 1) await page.waitForTimeout(50);
          assert.equal(dialogs.length, 1, file);
          for (const part of says) assert.ok(dialogs[0].includes(part), `${dialogs[0]}\nsays ${part}`);
          if (file === own) assert.ok(!dialogs[0].includes(t.foreign), dialogs[0]);
          // The delete dialog names the file too.
          dialogs.length = 0;
          await page.click('#file-delete');
          for (let i = 0; i < 100 && !dialogs.length; i += 1) await page.waitForTimeout(50);
          assert.ok(dialogs[0]?.includes(`“${file}”`), String(dialogs[0]));
        }
        assert.ok(fs.existsSync(ownPath) && fs.readdirSync(path.dirname(ownPath)).includes(foreign), 'nothing deleted');

        // This installation's own .kvz, uploaded and restored without typing its key.
        const target = `shop_up_${lang}`;
        await page.setInputFiles('#upload-file', ownPath);
        await page.selectOption('#upload-mode', 'restore_upload');
        await page.fill('#upload-target', target);
        const from = seen.length;
        accept = true;
        dialogs.length = 0;
        await page.click('#upload-start');
        await page.waitForFunction(() => /alert-(success|danger)/.test(document.querySelector('#upload-result').className));
        accept = false;
        // The upload's confirmation names its file and origin, as the restore card's does.
        assert.equal(dialogs.length, 1);
        for (const part of [path.basename(ownPath), t.upload]) assert.ok(dialogs[0].includes(part), `${dialogs[0]}\nsays ${part}`);
        assert.match(await page.getAttribute('#upload-result', 'class'), /alert-success/, await page.textContent('#upload-result'));
        await waitForJobsToEnd(page, 'the upload restore');
        await page.waitForFunction(() => /(^|: )\u2705/.test(document.getElementById('monitor-message').textContent), null, { timeout: 20000 });
        checkMonitor(from, t, 'the upload restore');
        assert.equal(psql(target, 'SELECT count(*) FROM orders'), '300');
        await shoot(page, `upload-restored-${lang}`);
        if (lang !== 'en') continue;

        // A damaged archive restored over it fails; its report (Polish, the report language
        // unset) says the whole outcome: the failure and that the database was left unchanged.
        const damaged = path.join(panelDir, `shop_${day}_01-02-03.kvz`);
        fs.writeFileSync(damaged, Buffer.concat([fs.readFileSync(ownPath).subarray(0, 64), crypto.randomBytes(4000)]));
        await page.setInputFiles('#upload-file', damaged);
        await page.selectOption('#upload-mode', 'restore_upload');
        await page.fill('#upload-target', target);
        const failedFrom = seen.length;
        const before = (await waitForJobsToEnd(page, 'the upload restore')).recent_jobs?.[0]?.id;
        accept = true;
        // The box still shows the answer before: this upload's own answer is waited for.
        await Promise.all([page.waitForResponse((r) => r.url().includes('/api/repository/upload_backup')), page.click('#upload-start')]);
        accept = false;
        const answer = await page.textContent('#upload-result');
        const failed = await waitForJobsToEnd(page, 'the failed upload restore', { newerThan: before });
        assert.equal(failed.recent_jobs?.[0]?.status, 'error', `${answer}\n${JSON.stringify(failed.recent_jobs?.[0])}`);
        // No key was typed: the failure names the form's key field where another installation's key goes.
        assert.ok(String(failed.recent_jobs?.[0]?.message).includes('“Encryption key of the source installation (.kvz)” on this form'),
          JSON.stringify(failed.recent_jobs?.[0]));
        await page.waitForFunction(() => /(^|: )\u274C/.test(document.getElementById('monitor-message').textContent), null, { timeout: 20000 });
        checkMonitor(failedFrom, t, 'the failed upload restore');
        assert.equal(psql(target, 'SELECT count(*) FROM orders'), '300', 'left unchanged');
        // Its report follows the successful one's: the newest restore report of the target.
        let mine = [];
        for (let i = 0; i < 50 && mine.length < 2; i += 1) {
          const list = (await page.evaluate(async () => (await fetch('/api/reports', { headers: { Accept: 'application/json' } })).json())).reports || [];
          mine = list.filter((r) => r.operation_type === 'restore' && String(r.title).includes(target));
          if (mine.length < 2) await page.waitForTimeout(200);
        }
        assert.equal(mine.length, 2, JSON.stringify(mine));
        const newest = mine.reduce((a, b) => (Number(b.id) > Number(a.id) ? b : a));
        const preview = await page.evaluate(async (id) => (await fetch(`/api/reports/${id}/preview`, { headers: { Accept: 'application/json' } })).json(), newest.id);
        const status = String(preview.rows?.[0]?.at(-1) ?? '');
        assert.ok(status.startsWith('Błąd:'), JSON.stringify(preview));
        assert.ok(status.includes(`Istniejąca baza ${target} pozostała bez zmian.`), status);
        assert.ok(status.includes('Błąd odszyfrowania'), `the failure in the report language too: ${status}`);
      }

      // A stopped backup ends on the stop, its bar where it stopped: the dump waits on a lock.
      await setLanguage(page, 'en');
      const locker = spawn(
        'psql',
        ['-X', '-q', '-h', pg.host, '-p', String(pg.port), '-U', pg.user, '-d', 'shop', '-c',
          'BEGIN; LOCK TABLE orders IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(120);'],
        { env: { PATH: process.env.PATH, PGPASSWORD: pg.password || '' }, stdio: 'ignore' },
      );
      try {
        for (let i = 0; i < 100 && psql('postgres', "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation WHERE c.relname = 'orders' AND l.mode = 'AccessExclusiveLock' AND l.granted") !== '1'; i += 1)
          await page.waitForTimeout(100);
        await page.goto(`${panel.url}/multi_ui?server_id=${first}`);
        await page.selectOption('#backup-database', 'shop');
        await Promise.all([page.waitForURL(/\/multi_ui/), page.click('#backup-start')]);
        await page.locator('#monitor-stop:not([hidden])').waitFor({ timeout: 30000 });
        accept = true;
        await page.click('#monitor-stop');
        // Once the stop is asked for, the lock goes: wherever the run waits, it sees its stop next.
        await page.waitForFunction(
          ([asked, stopped]) =>
            document.getElementById('monitor-message').textContent.includes(asked) ||
            document.getElementById('monitor-state').textContent.trim() === stopped,
          [T.en.stopRequest, T.en.stopped],
          { timeout: 30000 },
        );
        locker.kill('SIGTERM');
        const ended = await waitForJobsToEnd(page, 'the stopped backup');
        accept = false;
        assert.match(String(ended.recent_jobs?.[0]?.status), /^cancel/, JSON.stringify(ended.recent_jobs?.[0]));
        await page.waitForFunction((s) => document.getElementById('monitor-state').textContent.trim() === s, T.en.stopped, { timeout: 15000 });
        const message = await page.textContent('#monitor-message');
        assert.ok(!message.includes(T.en.stopRequest), message);
        assert.ok(/\u26D4/.test(message), message);
        assert.notEqual(await page.$eval('#monitor-progress-bar', (b) => b.style.width), '100%');
        await shoot(page, 'stopped-en');
      } finally {
        locker.kill('SIGTERM');
      }

      // A job that gave its outcome while its slot is still held (its report being made) shows
      // that outcome: no "Running", no figure behind it; a running one keeps its figure.
      const rendered = await page.evaluate(async () => {
        const { render } = await import('/static/js/monitor.js');
        const strip = document.getElementById('monitor-strip');
        const labels = { running: 'R', idle: 'I', error: 'E', stopped: 'S', starting: 'W', jobs: 'J' };
        const say = (status) => {
          render(strip, status, labels);
          return [strip.querySelector('#monitor-state').textContent, strip.querySelector('#monitor-message').textContent];
        };
        const job = (extra) => ({ id: 'm', label: 'migration:shop', progress: 50, message: '🔄 Copying', ...extra });
        return [
          say({ running: true, jobs: [job({})] }),
          say({ running: false, jobs: [job({ ended: true, progress: 100, message: '\u2705 Migration completed' })] }),
          say({ running: false, jobs: [job({ ended: true, ended_error: true, progress: 0, message: '\u274C Restore error: x' })] }),
          say({ running: false, jobs: [job({ ended: true, progress: 30, message: '\u26D4\uFE0F Operation stopped.' })] }),
        ];
      });
      assert.deepEqual(rendered, [
        ['R', 'migration:shop: 🔄 Copying · 50%'],
        ['I', 'migration:shop: \u2705 Migration completed'],
        ['E', 'migration:shop: \u274C Restore error: x'],
        ['S', 'migration:shop: \u26D4\uFE0F Operation stopped.'],
      ]);

      // An upload stored in the repository: its report is in the report language (Polish unset),
      // whatever the uploader's language.
      await page.goto(`${panel.url}/multi_ui?server_id=${first}`);
      const stored = `shop_${day}_00-00-01.kvz`;
      const copy = path.join(panelDir, stored);
      fs.copyFileSync(ownPath, copy);
      await page.setInputFiles('#upload-file', copy);
      await page.selectOption('#upload-mode', 'import');
      await page.fill('#upload-database', 'shop');
      const beforeUpload = (await waitForJobsToEnd(page, 'the jobs before the upload')).recent_jobs?.[0]?.id;
      await page.click('#upload-start');
      await page.waitForFunction(() => /alert-(success|danger)/.test(document.querySelector('#upload-result').className));
      const uploaded = (await waitForJobsToEnd(page, 'the upload', { newerThan: beforeUpload })).recent_jobs?.[0];
      // Its confirmation says whose it is: this panel's own bytes, uploaded again, are its own.
      assert.ok(String(uploaded?.message).includes('Origin: made by this panel'), JSON.stringify(uploaded));

      // A Stop that lands after the job ended (its button still shown) says nothing was stopped and
      // how the job ended, instead of leaving only "Idle".
      accept = true;
      await page.evaluate((id) => {
        const b = document.getElementById('monitor-stop');
        b.dataset.jobIds = JSON.stringify([id]);
        b.hidden = false;
        b.disabled = false;
      }, uploaded.id);
      await page.click('#monitor-stop');
      await page.waitForFunction(() => !document.getElementById('monitor-notice').hidden, null, { timeout: 15000 });
      accept = false;
      const notice = await page.textContent('#monitor-notice');
      assert.ok(notice.includes(T.en.lateStop) && notice.includes('\u2705'), notice);
      await shoot(page, 'late-stop-en');
      let reports = [];
      for (let i = 0; i < 50 && !reports.some((r) => r.operation_type === 'upload'); i += 1) {
        reports = (await page.evaluate(async () => (await fetch('/api/reports', { headers: { Accept: 'application/json' } })).json())).reports || [];
        if (!reports.some((r) => r.operation_type === 'upload')) await page.waitForTimeout(200);
      }
      const upload = reports.find((r) => r.operation_type === 'upload');
      assert.ok(upload, JSON.stringify(reports));
      assert.ok(String(upload.title).startsWith('Raport przesłania'), JSON.stringify(upload));
    });
  } finally {
    servers.stop();
    fs.rmSync(serverDir, { recursive: true, force: true });
    fs.rmSync(panelDir, { recursive: true, force: true });
  }
});
