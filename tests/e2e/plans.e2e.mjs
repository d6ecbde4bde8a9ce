// The plans page in the built panel: with no plans, create a daily plan in the wizard, see it
// listed, run it now and see its last run; a test-restore plan of a chosen backup point created in
// the wizard, run, and its result in the monitor; thirty plans; screenshots at desktop and phone
// width in both languages.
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
  fillServerForm,
  panelEnv,
  psqlFor,
  seedAdmin,
  signIn,
  sleep,
  startServers,
  waitForTable,
} from './servers.mjs';

requireChromium();

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.BRENMOOR_SOURCE_DIR || path.resolve(here, '..', '..');
const serverDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-plans-pg-'));
const servers = startServers(serverDir, ['postgres']);
const pg = servers.postgres;
const repoDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-plans-repo-'));
function cleanUp() {
  try {
    servers.stop();
  } finally {
    fs.rmSync(serverDir, { recursive: true, force: true });
    fs.rmSync(repoDir, { recursive: true, force: true });
  }
}

const admin = { name: 'e2eadmin', password: `E2e-${crypto.randomBytes(6).toString('hex')}!` };
const psql = psqlFor(pg);

// The wizard once its opening slide has ended: a click while the dialog still moves lands where a
// button was a moment before, and is lost.
async function wizardShown(page) {
  await page.waitForFunction(() => {
    const modal = document.getElementById('plan-wizard');
    return modal.classList.contains('show') && getComputedStyle(modal.querySelector('.modal-dialog')).transform === 'none';
  });
}

// Next, and the wizard on the step after the one it was on.
async function nextStep(page) {
  await wizardShown(page);
  const from = Number(await page.getAttribute('[data-step-label][aria-current="step"]', 'data-step-label'));
  await page.click('#plan-next');
  await page.waitForSelector(`[data-step-label="${from + 1}"][aria-current="step"]`);
}

async function shoot(page, label) {
  await page.waitForTimeout(400);
  await screenshotBothWidths(page, `plans-${label}`);
}

test('create a daily plan in the wizard, run it and see its result', async () => {
  psql('postgres', 'CREATE DATABASE "Brenmoor";');
  psql('postgres', 'CREATE DATABASE shop;');
  psql('shop', 'CREATE TABLE orders (id int); INSERT INTO orders SELECT generate_series(1, 10);');
  try {
    seedAdmin(psql, admin);
    const env = panelEnv(pg, serverDir, sourceDir);
    await withE2E({ name: 'plans', panel: { env, timeoutMs: 60000 } }, async ({ page, panel, watch }) => {
      page.on('dialog', (d) => d.accept());
      await waitForTable(psql, 'backup_plans');
      await signIn(page, panel.url, admin);

      // A server and a repository through the settings page (the password is sealed there).
      await page.goto(`${panel.url}/settings`);
      await addServerOnSettingsPage(page, pg, 'Main PostgreSQL');
      await addRepositoryOnSettingsPage(page, 'Local backups', repoDir);

      await page.click('.app-nav a[href="/plans"]');
      await page.waitForSelector('#plans-empty');
      await shoot(page, 'empty-en');
      await setLanguage(page, 'pl');
      await page.waitForSelector('#plans-empty');
      await shoot(page, 'empty-pl');
      await setLanguage(page, 'en');
      await page.waitForSelector('#plans-empty');

      // The wizard: name and repository, one database of the server, every day at 02:30.
      await page.click('#plan-new');
      await page.waitForSelector('#plan-name', { state: 'visible' });
      await wizardShown(page);
      await page.fill('#plan-name', 'Nightly shop');
      await page.check('.plan-repo');
      await shoot(page, 'wizard-1-en');
      await nextStep(page);
      await page.check('.plan-server');
      await page.check('#scope-list');
      await page.waitForSelector('.plan-db[value$=":shop"]');
      await page.check('.plan-db[value$=":shop"]');
      await shoot(page, 'wizard-2-en');
      await nextStep(page);
      await page.selectOption('#plan-schedule', 'daily');
      // The schedule step says what the due rule does: a time already past today starts the first
      // run at once, and a monthly day 29-31 skips the months without it.
      await page.fill('#plan-time', '00:00');
      assert.ok(await page.isVisible('#plan-first-run-note'), 'midnight has passed today');
      const appNow = await page.getAttribute('#plan-texts', 'data-app-now');
      if (!/ 23:5\d$/.test(appNow)) {
        await page.fill('#plan-time', '23:59');
        assert.ok(!(await page.isVisible('#plan-first-run-note')), `23:59 is still ahead (${appNow})`);
      }
      await page.selectOption('#plan-schedule', 'monthly');
      await page.fill('#plan-day', '31');
      assert.match(await page.textContent('#plan-day-note'), /Months without day 31 are skipped/);
      await page.fill('#plan-day', '15');
      assert.ok(!(await page.isVisible('#plan-day-note')), 'day 15 is in every month');
      await page.selectOption('#plan-schedule', 'daily');
      await page.fill('#plan-time', '02:30');
      await shoot(page, 'wizard-3-en');
      await nextStep(page);
      await shoot(page, 'wizard-4-en');
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#plan-save')]);
      const card = page.locator('.plan-card', { hasText: 'Nightly shop' });
      await card.waitFor();
      assert.match(await card.locator('.plan-schedule').textContent(), /every day at 02:30/);
      await shoot(page, 'one-en');

      // Run it now and wait for its last run.
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), card.locator('.plan-run').click()]);
      let lastRun = '';
      for (let i = 0; i < 120; i += 1) {
        lastRun = psql('Brenmoor', "SELECT COALESCE(last_run_at::text, '') FROM backup_plans WHERE name = 'Nightly shop'");
        if (lastRun) break;
        await sleep(500);
      }
      assert.ok(lastRun, 'the run ended');
      await page.goto(`${panel.url}/plans`);
      assert.doesNotMatch(await card.locator('.plan-last-run').textContent(), /never/);
      const jobs = psql('Brenmoor', "SELECT count(*) FROM operation_jobs WHERE plan_id = (SELECT id FROM backup_plans WHERE name = 'Nightly shop')");
      assert.ok(Number(jobs) >= 1, `the monitor recorded the run (${jobs})`);
      await shoot(page, 'after-run-en');
      // The card says how the run ended in the word every record of it uses, in both languages.
      assert.equal((await card.locator('.plan-last-result').textContent()).trim(), 'OK');
      await setLanguage(page, 'pl');
      await page.goto(`${panel.url}/plans`);
      assert.equal((await card.locator('.plan-last-result').textContent()).trim(), 'OK');
      await setLanguage(page, 'en');

      // The add route refuses a plan the scheduler could never run, saying why over the list, in the
      // reader's language, and adds nothing.
      const serverId = psql('Brenmoor', "SELECT id FROM db_servers WHERE name = 'Main PostgreSQL'");
      const repoId = psql('Brenmoor', "SELECT id FROM repositories WHERE name = 'Local backups'");
      const postAdd = async (fields) => {
        await Promise.all([
          page.waitForNavigation({ waitUntil: 'load' }),
          page.evaluate((f) => {
            const form = document.createElement('form');
            form.method = 'post';
            form.action = '/plans';
            for (const [name, value] of Object.entries(f)) {
              const input = document.createElement('input');
              input.type = 'hidden';
              input.name = name;
              input.value = value;
              form.appendChild(input);
            }
            document.body.appendChild(form);
            form.submit();
          }, fields),
        ]);
      };
      const plansBefore = psql('Brenmoor', 'SELECT count(*) FROM backup_plans');
      const refusedSchedule = { en: /The schedule "every tuesday" cannot be read/, pl: /Nie można odczytać harmonogramu "every tuesday"/ };
      for (const lang of ['en', 'pl']) {
        await setLanguage(page, lang);
        await page.goto(`${panel.url}/plans`);
        await postAdd({ form_type: 'add_plan', name: 'Tuesdays', server_id: serverId, repository_id: repoId,
          databases_all: '1', schedule_cron: 'every tuesday' });
        assert.match(await page.textContent('#plan-add-error'), refusedSchedule[lang]);
        await page.locator('.plan-card', { hasText: 'Nightly shop' }).waitFor();
        await shoot(page, `add-refused-${lang}`);
      }
      await setLanguage(page, 'en');
      assert.equal(psql('Brenmoor', 'SELECT count(*) FROM backup_plans'), plansBefore, 'nothing was added');
      // The refusals' own answers are the 400s asked for (a screenshot's reload posts the form again).
      const refusals = watch.errorResponses.filter((r) => r.method === 'POST' && r.url.endsWith('/plans') && r.status === 400);
      assert.ok(refusals.length >= 2, JSON.stringify(watch.errorResponses));
      watch.errorResponses = watch.errorResponses.filter((r) => !refusals.includes(r));
      // Chromium says so in the console for each of them; any other 400 stays in errorResponses.
      watch.consoleErrors = watch.consoleErrors.filter((t) => !/status of 400 \(Bad Request\)/.test(t));
      await page.goto(`${panel.url}/plans`);

      // Edit: the wizard reads the plan back.
      await card.locator('.plan-edit').click();
      await page.waitForFunction(() => document.getElementById('plan-name').value === 'Nightly shop');
      await nextStep(page);
      await nextStep(page);
      await page.selectOption('#plan-schedule', 'weekly');
      await page.selectOption('#plan-weekday', '6');
      await nextStep(page);
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#plan-save')]);
      assert.match(await card.locator('.plan-schedule').textContent(), /every Sunday at 02:30/);

      // A server whose login cannot make what a restore needs: the list says so, and every picker of
      // restore targets marks it, in both languages: the restore card cannot start on it, the upload
      // cannot restore into it, the migration target and the plan's test server say why.
      const backupOnly = `e2e_plans_backup_only_${crypto.randomBytes(3).toString('hex')}`;
      psql('postgres', `CREATE ROLE ${backupOnly} LOGIN PASSWORD 'pw-${backupOnly}' NOCREATEROLE NOCREATEDB;`);
      try {
        await page.goto(`${panel.url}/settings`);
        await fillServerForm(page, { ...pg, user: backupOnly, password: `pw-${backupOnly}` }, 'Zeta backup-only');
        await page.click('#add-server-submit');
        await page.locator('#add-server-anyway:not([hidden])').waitFor();
        await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#add-server-anyway')]);
        const limited = page.locator('#server-list li', { hasText: 'Zeta backup-only' });
        await limited.locator('.server-status[data-status="restricted"]').waitFor({ timeout: 30000 });
        const limitedId = await limited.locator('form:has(input[value="delete_server"]) input[name="server_id"]').inputValue();
        const refusedWord = { en: 'restores refused', pl: 'bez uprawnień do przywracania' };
        for (const lang of ['en', 'pl']) {
          await setLanguage(page, lang);
          await page.goto(`${panel.url}/multi_ui?server_id=${limitedId}`);
          await page.waitForSelector('#restore-refused');
          assert.ok(await page.isDisabled('#restore-start'), 'the restore card cannot start');
          assert.ok((await page.textContent(`#server-select option[value="${limitedId}"]`)).includes(refusedWord[lang]));
          assert.ok(await page.isDisabled('#upload-mode option[value="restore_upload"]'), 'no upload restore into it');
          assert.ok((await page.textContent(`#migrate-target-server option[value="${limitedId}"]`)).includes(refusedWord[lang]));
          await shoot(page, `restore-refused-${lang}`);
          // A server that can take restores is offered as before.
          const mainId = await page.$eval('#server-select', (sel) =>
            [...sel.options].find((o) => o.textContent.startsWith('Main PostgreSQL')).value);
          await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.selectOption('#server-select', mainId)]);
          await page.waitForSelector('#restore-form');
          assert.equal(await page.locator('#restore-refused').count(), 0);
          assert.ok(!(await page.isDisabled('#upload-mode option[value="restore_upload"]')));

          await page.goto(`${panel.url}/plans`);
          await page.click('#plan-new');
          await page.waitForSelector('#plan-name', { state: 'visible' });
          await wizardShown(page);
          await page.fill('#plan-name', 'Refused target');
          await page.check('#mode-test');
          await page.check('.plan-repo');
          await nextStep(page);
          for (const box of await page.locator('.plan-server').all()) await box.check();
          const refused = page.locator(`#target-postgres option[value="${limitedId}"]`);
          assert.ok(await refused.isDisabled(), 'no test restore into it');
          assert.ok((await refused.textContent()).includes(refusedWord[lang]));
          const offered = page.locator('#target-postgres option:not([disabled]):not([value=""])');
          assert.equal(await offered.count(), 1);
          assert.match(await offered.textContent(), /^Main PostgreSQL/);
          await page.focus('#target-postgres');
          await shoot(page, `wizard-refused-target-${lang}`);
          await page.keyboard.press('Escape');
          await page.waitForSelector('#plan-wizard', { state: 'hidden' });
        }
        await setLanguage(page, 'en');
        await page.goto(`${panel.url}/settings`);
        await Promise.all([
          page.waitForNavigation({ waitUntil: 'load' }),
          page.locator('#server-list li', { hasText: 'Zeta backup-only' }).locator('form:has(input[value="delete_server"]) button').click(),
        ]);
        await page.locator('#server-list li', { hasText: 'Zeta backup-only' }).waitFor({ state: 'detached' });
      } finally {
        psql('postgres', `DROP ROLE IF EXISTS ${backupOnly};`);
      }
      await page.goto(`${panel.url}/plans`);

      // A test-restore plan in the wizard: the backup just made, chosen from the backup points,
      // restored into shop_test on the same server, counted and dropped.
      await page.click('#plan-new');
      await page.waitForSelector('#plan-name', { state: 'visible' });
      await wizardShown(page);
      await page.fill('#plan-name', 'Prove shop');
      await page.check('#mode-test');
      await page.check('.plan-repo');
      await nextStep(page);
      await page.check('.plan-server');
      await page.check('#scope-list');
      await page.waitForSelector('.plan-db[value$=":shop"]');
      await page.check('.plan-db[value$=":shop"]');
      await page.selectOption('#target-postgres', { index: 1 });
      await page.check('#pick-specific');
      await page.waitForFunction(() => document.getElementById('plan-point').options.length > 0);
      const point = await page.inputValue('#plan-point');
      assert.match(point, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$/);
      // The point is the UTC time of the backups' names; the list reads it in the application zone.
      const shownPoint = await page.$eval('#plan-point', (s) => s.selectedOptions[0].textContent);
      const zone = await page.getAttribute('body', 'data-app-timezone');
      const locale = (await page.getAttribute('html', 'lang')) === 'pl' ? 'pl-PL' : 'en-GB';
      const inZone = new Intl.DateTimeFormat(locale, {
        timeZone: zone, year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', second: '2-digit',
      }).format(new Date(`${point}Z`));
      assert.equal(shownPoint, inZone);
      await shoot(page, 'wizard-test-2-en');
      await nextStep(page);
      assert.equal(await page.inputValue('#plan-schedule'), 'manual');
      assert.ok(await page.isDisabled('#plan-schedule'), 'a chosen point runs by hand only');
      await shoot(page, 'wizard-test-3-en');
      await nextStep(page);
      // A test plan keeps nothing: its last step has no retention, and says why.
      assert.ok(!(await page.isVisible('#plan-ret-kind')), 'no retention for a test restore');
      assert.ok(await page.isVisible('.wizard-step[data-step="4"] p.plan-test-only'));
      await shoot(page, 'wizard-test-4-en');
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#plan-save')]);
      const testCard = page.locator('.plan-card', { hasText: 'Prove shop' });
      await testCard.waitFor();
      assert.match(await testCard.textContent(), /manual only/);
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), testCard.locator('.plan-run').click()]);
      let tested = '';
      for (let i = 0; i < 120 && !tested; i += 1) {
        tested = psql('Brenmoor', "SELECT COALESCE(last_run_at::text, '') FROM backup_plans WHERE name = 'Prove shop'");
        if (!tested) await sleep(500);
      }
      assert.ok(tested, 'the test restore ended');
      const details = JSON.parse(psql('Brenmoor',
        "SELECT details_json FROM operation_jobs WHERE plan_id = (SELECT id FROM backup_plans WHERE name = 'Prove shop') ORDER BY finished_at DESC NULLS LAST LIMIT 1"));
      assert.equal(details.length, 1);
      assert.equal(details[0].status, 'OK', JSON.stringify(details));
      assert.equal(details[0].target_db, 'shop_test');
      assert.equal(psql('postgres', "SELECT count(*) FROM pg_database WHERE datname = 'shop_test'"), '0', 'scratch dropped');
      await page.goto(`${panel.url}/plans`);
      assert.doesNotMatch(await testCard.locator('.plan-last-run').textContent(), /never/);
      await shoot(page, 'few-en');
      // Its result in the monitor's history.
      await page.goto(`${panel.url}/operations`);
      const row = page.locator('#ops-history tr', { hasText: 'Prove shop' }).first();
      await row.waitFor();
      await row.click();
      await page.waitForSelector('#ops-detail', { state: 'visible' });
      const items = await page.locator('#ops-detail-items').textContent();
      assert.match(items, /shop_test/);
      assert.match(items, /OK/);
      await shoot(page, 'test-result-en');
      await page.goto(`${panel.url}/plans`);
      await setLanguage(page, 'pl');
      await page.waitForSelector('#plans-list');
      await shoot(page, 'few-pl');
      await testCard.locator('.plan-edit').click();
      await page.waitForFunction(() => document.getElementById('plan-name').value === 'Prove shop');
      await nextStep(page);
      await page.waitForFunction(() => document.getElementById('plan-point').value !== '');
      await shoot(page, 'wizard-test-2-pl');
      await nextStep(page);
      await nextStep(page);
      assert.ok(!(await page.isVisible('#plan-ret-kind')), 'the edited test plan has no retention step either');
      await shoot(page, 'wizard-test-4-pl');
      await page.keyboard.press('Escape');
      await setLanguage(page, 'en');

      // Thirty plans, one switched off and one a test restore.
      psql(
        'Brenmoor',
        `INSERT INTO backup_plans (name, schedule_type, schedule_cron, servers_json, repositories_json, databases_json, enabled, plan_mode)
         SELECT 'Plan ' || lpad(g::text, 2, '0'), 'daily', (g % 60) || ' 3 * * *',
                (SELECT '[' || min(id) || ']' FROM db_servers), (SELECT '[' || min(id) || ']' FROM repositories), 'all',
                g <> 5, CASE WHEN g = 7 THEN 'test_restore' ELSE 'backup' END
         FROM generate_series(1, 29) g;`,
      );
      await page.reload();
      await shoot(page, 'thirty-en');
      // Switch one off and delete one.
      const p3 = page.locator('.plan-card', { hasText: 'Plan 03' });
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), p3.locator('.plan-toggle').click()]);
      assert.equal(psql('Brenmoor', "SELECT enabled FROM backup_plans WHERE name = 'Plan 03'"), 'f');
      await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.locator('.plan-card', { hasText: 'Plan 04' }).locator('.plan-delete').click()]);
      assert.equal(psql('Brenmoor', "SELECT count(*) FROM backup_plans WHERE name = 'Plan 04'"), '0');

      await setLanguage(page, 'pl');
      await page.waitForSelector('#plans-list');
      await shoot(page, 'thirty-pl');
      await page.click('#plan-new');
      await page.waitForSelector('#plan-name', { state: 'visible' });
      await wizardShown(page);
      await shoot(page, 'wizard-1-pl');
      await setLanguage(page, 'en');

      const audit = psql('Brenmoor', "SELECT string_agg(DISTINCT action_type, ',') FROM audit_log");
      for (const action of ['plan_create', 'plan_update', 'plan_run', 'plan_toggle', 'plan_delete'])
        assert.ok(audit.includes(action), `audit row ${action} in ${audit}`);
      watch.assertClean();
    });
  } finally {
    cleanUp();
  }
});
