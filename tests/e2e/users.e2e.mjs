// The Users tab and the user menu in the built panel: an administrator adds an account, grants it
// History on one of two servers through the rights editor, and that account signs in, sees only
// History, and changes its own password from the user menu; screenshots in both languages.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import test from 'node:test';

import { requireChromium, screenshotBothWidths, setLanguage, withE2E } from './harness.mjs';
import {
  addServerOnSettingsPage,
  panelEnv,
  psqlFor,
  seedAdmin,
  signIn,
  startServers,
  waitForTable,
} from './servers.mjs';

requireChromium();

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.BRENMOOR_SOURCE_DIR || path.resolve(here, '..', '..');
const serverDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-users-pg-'));
const servers = startServers(serverDir, ['postgres']);
const pg = servers.postgres;
const psql = psqlFor(pg);

const admin = { name: 'e2eadmin', password: `E2e-${crypto.randomBytes(6).toString('hex')}!` };
const jan = { name: 'jan', password: `Jan-${crypto.randomBytes(6).toString('hex')}!1` };

async function submitAndWait(page, selector) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);
}

// Signs in as `user` and waits for whichever page the account lands on (its user menu).
async function signInAnywhere(page, url, user) {
  await page.goto(`${url}/`);
  await page.fill('#username', user.name);
  await page.fill('#password', user.password);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#login-submit')]);
  await page.waitForSelector('#user-menu');
}

async function signOut(page, url) {
  await page.goto(`${url}/logout`);
  await page.waitForSelector('#username');
}

test('rights from the Users tab, and one’s own password from the user menu', async () => {
  psql('postgres', 'CREATE DATABASE "Brenmoor";');
  try {
    seedAdmin(psql, admin);
    const env = panelEnv(pg, serverDir, sourceDir);
    await withE2E({ name: 'users', panel: { env, timeoutMs: 60000 } }, async ({ page, panel, watch }) => {
      page.on('dialog', (d) => d.accept());
      await waitForTable(psql, 'backup_plans');
      await signIn(page, panel.url, admin);

      await page.goto(`${panel.url}/settings`);
      await addServerOnSettingsPage(page, pg, 'Alpha');
      await addServerOnSettingsPage(page, pg, 'Beta');
      const ids = Object.fromEntries(
        psql('Brenmoor', 'SELECT name, id FROM db_servers ORDER BY id')
          .split('\n')
          .map((l) => l.split('|')),
      );

      // A new account has no rights and an editor to grant them.
      await page.click('#tab-users');
      await page.fill('#au-name', jan.name);
      await page.fill('#au-pass', jan.password);
      await page.fill('#au-pass2', jan.password);
      await submitAndWait(page, '#add-user-form button[type="submit"]');
      const row = page.locator('#user-list li', { hasText: jan.name });
      await row.waitFor();
      const janId = psql('Brenmoor', `SELECT id FROM users WHERE username='${jan.name}'`);
      await page.click(`#rights-toggle-${janId}`);
      const form = page.locator(`#rights-form-${janId}`);
      await form.waitFor({ state: 'visible' });
      await page.waitForTimeout(400); // the unfolding
      for (const key of ['can_dashboard', 'can_history', 'can_settings'])
        assert.equal(await page.isChecked(`#right-${janId}-${key}`), false, key);
      await page.check(`#right-${janId}-can_history`);
      await page.check(`#right-${janId}-server-${ids.Alpha}`);
      await screenshotBothWidths(page, 'users-rights-en');
      await page.click(`#rights-save-${janId}`);
      const answer = form.locator('[data-rights-result].alert');
      await answer.waitFor();
      assert.ok(await answer.evaluate((e) => e.classList.contains('alert-success')), await answer.textContent());
      assert.match(await answer.textContent(), /Rights saved/);
      const stored = JSON.parse(psql('Brenmoor', `SELECT permissions FROM users WHERE id=${janId}`));
      assert.equal(stored.can_history, true);
      assert.equal(stored.can_dashboard, false);
      assert.deepEqual(stored.allowed_servers, [Number(ids.Alpha)]);
      assert.deepEqual(stored.allowed_databases, []);

      // The page shows what was stored, in Polish too.
      await setLanguage(page, 'pl');
      await page.click('#tab-users');
      await page.click(`#rights-toggle-${janId}`);
      await form.waitFor({ state: 'visible' });
      assert.equal(await page.isChecked(`#right-${janId}-can_history`), true);
      assert.equal(await page.isChecked(`#right-${janId}-server-${ids.Alpha}`), true);
      assert.equal(await page.isChecked(`#right-${janId}-server-${ids.Beta}`), false);
      assert.match(await form.textContent(), /Zapisz uprawnienia/);
      await page.waitForTimeout(400);
      await screenshotBothWidths(page, 'users-rights-pl');
      await setLanguage(page, 'en');
      await signOut(page, panel.url);

      // The account sees History and nothing else.
      await signInAnywhere(page, panel.url, jan);
      const links = await page.locator('.app-nav a.nav-link').evaluateAll((as) => as.map((a) => new URL(a.href).pathname));
      assert.deepEqual(links, ['/history_html']);
      await page.goto(`${panel.url}/history_html`);
      assert.equal(new URL(page.url()).pathname, '/history_html');
      await page.goto(`${panel.url}/settings`);
      assert.notEqual(new URL(page.url()).pathname, '/settings', 'Settings stays closed');

      // Its own password, from the user menu: a wrong current password is refused on the form.
      await page.goto(`${panel.url}/history_html`);
      const newPassword = `Neu-${crypto.randomBytes(6).toString('hex')}!2`;
      await page.click('#user-menu');
      await page.click('#open-password-change');
      await page.locator('#password-change-form').waitFor({ state: 'visible' });
      await page.fill('#pc-current', 'Not-the-password-1!');
      await page.fill('#pc-new', newPassword);
      await page.fill('#pc-confirm', newPassword);
      await page.click('#pc-submit');
      const result = page.locator('#pc-result.alert');
      await result.waitFor();
      assert.ok(await result.evaluate((e) => e.classList.contains('alert-danger')));
      assert.match(await result.textContent(), /current password/i);
      await page.fill('#pc-current', jan.password);
      await page.click('#pc-submit');
      await page.locator('#pc-result.alert-success').waitFor();
      await screenshotBothWidths(page, 'users-password-en');
      await page.keyboard.press('Escape');
      await signOut(page, panel.url);

      // The old password no longer opens the account; the new one does.
      await page.fill('#username', jan.name);
      await page.fill('#password', jan.password);
      await Promise.all([page.waitForLoadState('load'), page.click('#login-submit')]);
      assert.ok(await page.isVisible('#username'), 'the old password is refused');
      await signInAnywhere(page, panel.url, { name: jan.name, password: newPassword });
      assert.ok(await page.isVisible('#user-menu'));
      // Refusals answered 4xx (a limited account's pages, the wrong password) are expected here.
      assert.deepEqual(watch.pageErrors, []);
    });
  } finally {
    servers.stop();
    fs.rmSync(serverDir, { recursive: true, force: true });
  }
});
