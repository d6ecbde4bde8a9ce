// The settings page in the built panel: sign in, test and register a PostgreSQL server and a local
// repository through the page, see both with a green status, test the mail settings against the
// SMTP test server, preview a file name, save a setting and see it kept, edit and delete; screenshots
// at desktop and phone width in both languages.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import test from 'node:test';

import { requireChromium, screenshotBothWidths, setLanguage, withE2E } from './harness.mjs';
import { fillServerForm, panelEnv, psqlFor, seedAdmin, signIn, startServers, waitForTable } from './servers.mjs';

requireChromium();

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.BRENMOOR_SOURCE_DIR || path.resolve(here, '..', '..');
const serverDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-settings-pg-'));
const servers = startServers(serverDir, ['postgres', 'smtp']);
const pg = servers.postgres;
const smtp = servers.smtp;
const repoDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-settings-repo-'));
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

// Both widths, the whole page and each tab.
async function shoot(page, label) {
  await page.waitForTimeout(400); // the tab's fade
  await screenshotBothWidths(page, `settings-${label}`);
}

// A test button's inline answer: waits for the spinner to give way, returns [ok, text].
async function testAnswer(page, button) {
  await page.click(button);
  const box = page.locator(button).locator('xpath=..').locator('[data-test-result]');
  await box.locator('xpath=self::*[contains(@class, "alert")]').waitFor({ timeout: 30000 });
  return [await box.evaluate((e) => e.classList.contains('alert-success')), (await box.textContent()).trim()];
}

async function submitAndWait(page, selector) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);
}

// Opens a row's edit form and waits until it has stopped unfolding, so typing and the submit click
// land on a form that no longer moves.
async function openEditForm(row) {
  await row.locator('button[data-bs-toggle="collapse"]').click();
  await row.locator('.collapse.show').waitFor();
}

test('register, edit and delete a server and a repository on the settings page', async () => {
  psql('postgres', 'CREATE DATABASE "Brenmoor";');
  try {
    seedAdmin(psql, admin);
    const env = panelEnv(pg, serverDir, sourceDir, {
      SSL_CERT_FILE: smtp.ca_file, // the SMTP test server's private CA
    });
    await withE2E({ name: 'settings', panel: { env, timeoutMs: 60000 } }, async ({ page, panel, watch }) => {
      page.on('dialog', (d) => d.accept());
      // The start-up thread builds the schema in the background.
      await waitForTable(psql, 'backup_plans');

      await signIn(page, panel.url, admin);

      await page.click('.app-nav a[href="/settings"]');
      await page.waitForSelector('#servers-empty');
      assert.ok(await page.isVisible('#getting-started'), 'a new installation sees the first steps');
      await shoot(page, 'empty-en');

      // A PostgreSQL server: the test server itself.
      await page.fill('#as-name', 'Test PostgreSQL');
      await page.fill('#as-host', pg.host);
      await page.fill('#as-port', String(pg.port));
      await page.fill('#as-user', pg.user);
      // Testing from the form saves nothing; a wrong password is answered inline too.
      await page.fill('#as-pass', 'not-the-password');
      let [ok, text] = await testAnswer(page, '#add-server-test');
      assert.equal(ok, false, text);
      await page.fill('#as-pass', pg.password || '');
      [ok, text] = await testAnswer(page, '#add-server-test');
      assert.equal(ok, true, text);
      assert.equal(await page.locator('#server-list').count(), 0, 'a test does not register the server');
      await submitAndWait(page, '#add-server-submit');
      const server = page.locator('#server-list li', { hasText: 'Test PostgreSQL' });
      await server.waitFor();
      assert.equal(await server.locator('.server-status').getAttribute('data-status'), 'online');

      // A login that can back up but not restore: the test says what restores will lack, saving asks
      // once more, and the list shows the server as online with restores refused.
      const backupOnly = `e2e_backup_only_${crypto.randomBytes(3).toString('hex')}`;
      psql('postgres', `CREATE ROLE ${backupOnly} LOGIN PASSWORD 'pw-${backupOnly}' NOCREATEROLE;`);
      try {
        await fillServerForm(page, { ...pg, user: backupOnly, password: `pw-${backupOnly}` }, 'Backup-only PostgreSQL');
        await page.click('#add-server-test');
        const box = page.locator('#add-server-form [data-test-result]');
        await box.locator('xpath=self::*[contains(@class, "alert-warning")]').waitFor({ timeout: 30000 });
        assert.match(await box.textContent(), /restores on this server will be refused.*CREATEROLE/);
        await page.click('#add-server-submit');
        await page.locator('#add-server-anyway:not([hidden])').waitFor();
        await box.locator('xpath=self::*[contains(@class, "alert-warning")]').waitFor();
        await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('#add-server-anyway')]);
        const limited = page.locator('#server-list li', { hasText: 'Backup-only PostgreSQL' });
        await limited.waitFor();
        await limited.locator('.server-status[data-status="restricted"]').waitFor({ timeout: 30000 });
        assert.ok(await limited.locator('[data-restricted-hint]').isVisible(), 'the row says why');
        await limited.scrollIntoViewIfNeeded();
        await shoot(page, 'restricted-en');
        // In Polish the badge reads as a Polish user says it, with no English word in it.
        await setLanguage(page, 'pl');
        const limitedPl = page.locator('#server-list li', { hasText: 'Backup-only PostgreSQL' });
        await limitedPl.locator('.server-status[data-status="restricted"]').waitFor({ timeout: 30000 });
        assert.equal((await limitedPl.locator('.server-status').textContent()).trim(), 'Dostępny, bez uprawnień do przywracania');
        await limitedPl.scrollIntoViewIfNeeded();
        await shoot(page, 'restricted-pl');
        await setLanguage(page, 'en');
        await Promise.all([
          page.waitForNavigation({ waitUntil: 'load' }),
          limited.locator('form:has(input[value="delete_server"]) button').click(),
        ]);
        await page.locator('#server-list li', { hasText: 'Backup-only PostgreSQL' }).waitFor({ state: 'detached' });
      } finally {
        psql('postgres', `DROP ROLE IF EXISTS ${backupOnly};`);
      }

      // The SQL Server connection security choices show only for SQL Server.
      const security = page.locator('#add-server-form [data-engine-only="mssql"]');
      assert.equal(await security.isVisible(), false, 'hidden for PostgreSQL');
      assert.equal(await server.locator('[data-engine-only="mssql"]').count(), 1);
      await page.selectOption('#as-engine', 'mssql');
      assert.equal(await security.isVisible(), true, 'shown for SQL Server');
      await page.check('#as-trust');
      await page.locator('#add-server').scrollIntoViewIfNeeded();
      await shoot(page, 'add-mssql-en');
      await page.selectOption('#as-engine', 'postgres');
      assert.equal(await security.isVisible(), false, 'hidden again');

      // A local folder repository.
      await page.click('#tab-repos');
      await page.fill('#ar-name', 'Local backups');
      // A folder not there yet is checked as setup checks it: one that can be made is made on save,
      // one below a file is refused naming why.
      await page.fill('#ar-path', path.join(repoDir, 'missing'));
      [ok, text] = await testAnswer(page, '#add-repo-test');
      assert.equal(ok, true, text);
      assert.match(text, /does not exist yet; saving the repository makes it/);
      fs.writeFileSync(path.join(repoDir, 'a-file'), 'x');
      await page.fill('#ar-path', path.join(repoDir, 'a-file', 'missing'));
      [ok, text] = await testAnswer(page, '#add-repo-test');
      assert.equal(ok, false, text);
      assert.match(text, /cannot be made: .* is not a folder/);
      await page.fill('#ar-path', repoDir);
      [ok, text] = await testAnswer(page, '#add-repo-test');
      assert.equal(ok, true, text);
      await submitAndWait(page, '#add-repo-submit');
      const repo = page.locator('#repo-list li', { hasText: 'Local backups' });
      await repo.waitFor();
      assert.ok(await repo.isVisible(), 'the page opens on the repositories after a repository form');
      assert.equal(await repo.locator('.server-status').getAttribute('data-status'), 'online');
      assert.equal(await repo.locator('.repo-path').textContent(), repoDir);
      await page.click('#tab-servers');
      await shoot(page, 'servers-en');
      await page.click('#tab-repos');
      await shoot(page, 'repos-en');
      await page.click('#tab-users');
      await shoot(page, 'users-en');
      await page.click('#tab-app');
      await shoot(page, 'app-en');

      // Mail: the typed values are tested without saving, against the real SMTP server.
      await page.fill('#app-smtp', smtp.host);
      await page.fill('#app-smtp-port', smtp.starttls_port);
      await page.fill('#app-mail-from', 'panel@example.test');
      await page.fill('#app-mail-to', 'admin@example.test');
      await page.fill('#app-mail-user', 'e2e');
      await page.fill('#app-mail-pass', 'wrong');
      const seen = { answers: watch.errorResponses.length, console: watch.consoleErrors.length };
      [ok, text] = await testAnswer(page, '#app-mail-test');
      assert.equal(ok, false, text);
      assert.match(text, /SMTP/);
      // A refused login is the mail server's answer, not a fault of the panel: no error status.
      assert.deepEqual(watch.errorResponses.slice(seen.answers), []);
      assert.deepEqual(watch.consoleErrors.slice(seen.console), []);
      assert.doesNotMatch(text, /[ąćęłńóśźż]/i, 'the reason is in the page language');
      await page.fill('#app-mail-pass', smtp.password);
      [ok, text] = await testAnswer(page, '#app-mail-test');
      assert.equal(ok, true, text);
      const mails = fs.readdirSync(path.join(smtp.dir, 'messages')).filter((f) => f.endsWith('.json'));
      assert.equal(mails.length, 1, 'one test message reached the SMTP server');
      assert.match(fs.readFileSync(path.join(smtp.dir, 'messages', mails[0]), 'utf8'), /admin@example\.test/);

      // Webhook: a listener in this test takes the test alert.
      const hooks = [];
      const listener = http.createServer((req, res) => {
        let body = '';
        req.on('data', (c) => (body += c));
        req.on('end', () => {
          hooks.push(body);
          res.end('ok');
        });
      });
      await new Promise((r) => listener.listen(0, '127.0.0.1', r));
      try {
        await page.fill('#app-webhook', `http://127.0.0.1:${listener.address().port}/hook`);
        [ok, text] = await testAnswer(page, '#app-webhook-test');
        assert.equal(ok, true, text);
        assert.equal(hooks.length, 1);
        assert.match(hooks[0], /test webhook/);
      } finally {
        listener.close();
      }
      await page.fill('#app-webhook', '');

      // File-name preview follows the pattern as it is typed.
      await page.fill('#app-pattern', '{database}_nightly');
      await page.waitForFunction(() => /^shop_nightly\./.test(document.querySelector('#app-pattern-preview code').textContent));

      // Save: the setting and the mail password are kept after a reload; the password is never shown.
      await submitAndWait(page, '#app-settings-form button[type="submit"]:not([name])');
      await page.click('#tab-app');
      assert.equal(await page.inputValue('#app-pattern'), '{database}_nightly');
      assert.equal(await page.inputValue('#app-smtp-port'), smtp.starttls_port);
      assert.equal(await page.inputValue('#app-mail-pass'), '');
      [ok, text] = await testAnswer(page, '#app-mail-test');
      assert.equal(ok, true, `the stored password is used: ${text}`);
      await shoot(page, 'app-tested-en');

      // The client programs are listed, and the probe names the one the test server would use.
      await page.locator('#pg-clients-rows td.font-monospace').first().waitFor();
      await page.click('#pg-probe-submit');
      await page.locator('#pg-probe-form [data-test-result].alert-success').waitFor({ timeout: 30000 });
      assert.match(await page.textContent('#pg-probe-form [data-test-result]'), /pg_dump/);

      // Branding is its own form: a new header is kept after a reload.
      await page.fill('#rb-header', 'Nightly backups');
      await page.click('#branding-submit');
      await page.locator('#branding-form [data-test-result].alert-success').waitFor();
      await page.reload();
      await page.click('#tab-app');
      assert.equal(await page.inputValue('#rb-header'), 'Nightly backups');

      // Polish. The reload keeps the tab the address names (application settings).
      await setLanguage(page, 'pl');
      assert.ok(await page.isVisible('#app-settings-form'));
      await page.click('#tab-servers');
      await page.waitForSelector('#server-list');
      assert.match(await page.textContent('#tab-servers'), /Serwery baz danych/);
      await shoot(page, 'servers-pl');
      await page.click('#tab-repos');
      await shoot(page, 'repos-pl');
      await page.click('#tab-users');
      await shoot(page, 'users-pl');
      await page.click('#tab-app');
      await shoot(page, 'app-pl');
      await setLanguage(page, 'en');

      // A second account, made an administrator from the list without leaving the page.
      await page.click('#tab-users');
      await page.fill('#au-name', 'operator');
      await page.fill('#au-pass', 'Operator-123!');
      await page.fill('#au-pass2', 'Operator-123!');
      await submitAndWait(page, '#add-user-form button[type="submit"]');
      const operator = page.locator('#user-list li', { hasText: 'operator' });
      await operator.waitFor();
      assert.equal(psql('Brenmoor', "SELECT role FROM users WHERE username='operator'"), 'user');
      await operator.locator('select[name="role"]').selectOption('admin');
      await operator.locator('[data-role-save]').click();
      await operator.locator('[data-role-result].alert-success').waitFor();
      assert.equal((await operator.locator('[data-role-badge]').textContent()).trim(), 'Administrator');
      assert.equal(psql('Brenmoor', "SELECT role FROM users WHERE username='operator'"), 'admin');
      await shoot(page, 'users-role-en');

      // Edit both: a blank password keeps the stored one, so the server stays online.
      await page.click('#tab-servers');
      await openEditForm(server);
      await server.locator('input[name="name"]').fill('Main PostgreSQL');
      await Promise.all([page.waitForNavigation(), server.locator('form:has(input[value="edit_server"]) button[type="submit"]').click()]);
      const edited = page.locator('#server-list li', { hasText: 'Main PostgreSQL' });
      await edited.waitFor();
      assert.equal(await edited.locator('.server-status').getAttribute('data-status'), 'online');

      await page.click('#tab-repos');
      await openEditForm(repo);
      await repo.locator('input[name="name"]').fill('Backups on disk');
      await Promise.all([page.waitForNavigation(), repo.locator('form:has(input[value="edit_repo"]) button[type="submit"]').click()]);
      const editedRepo = page.locator('#repo-list li', { hasText: 'Backups on disk' });
      await editedRepo.waitFor();

      // Delete both.
      await Promise.all([page.waitForNavigation(), editedRepo.locator('form:has(input[value="delete_repo"]) button').click()]);
      await page.waitForSelector('#repos-empty');
      await page.click('#tab-servers');
      await Promise.all([page.waitForNavigation(), edited.locator('form:has(input[value="delete_server"]) button').click()]);
      await page.waitForSelector('#servers-empty');
      const audit = psql('Brenmoor', 'SELECT string_agg(action_type, \',\' ORDER BY id) FROM audit_log');
      for (const action of ['server_create', 'repo_create', 'server_update', 'repo_update', 'repo_delete', 'server_delete'])
        assert.ok(audit.includes(action), `audit row ${action} in ${audit}`);
      watch.assertClean();
    });
  } finally {
    cleanUp();
  }
});
