// Every JSON answer follows the session's language: a table of routes answered with a refusal or
// an error, asked once in an English session and once in a Polish one. An English answer holding
// Polish, or a Polish answer left in English, fails.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import test from 'node:test';

import { requireChromium, withE2E } from './harness.mjs';
import { panelEnv, psqlFor, seedAdmin, signIn, startServers, waitForTable } from './servers.mjs';

requireChromium();

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.BRENMOOR_SOURCE_DIR || path.resolve(here, '..', '..');
const serverDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-language-pg-'));
const servers = startServers(serverDir, ['postgres']);
const pg = servers.postgres;
const psql = psqlFor(pg);
const admin = { name: 'e2eadmin', password: `E2e-${crypto.randomBytes(6).toString('hex')}!` };

const POLISH = /[ąćęłńóśźż]|\b(brak|nie|nieprawidłow\w*|wybierz|podaj|plik|hasło|uprawnie\w*|serwer\w*|bazy|błąd)\b/i;

// [name, method, path, body (JSON, or a string sent as a form)]; `me` is the admin's own id.
const cases = (me) => [
  ['rights of an unknown account', 'POST', '/api/update_permissions', { user_id: 999999, can_history: true }],
  ['an empty new password', 'POST', '/api/change_password', { user_id: me, new_password: '', new_password_confirm: '' }],
  ['a confirmation that differs', 'POST', '/api/change_password', { user_id: me, new_password: 'Abcdef-1!x', new_password_confirm: 'Abcdef-1!y' }],
  ['a weak new password', 'POST', '/api/change_password', { user_id: me, new_password: 'short', new_password_confirm: 'short' }],
  ['a wrong current password', 'POST', '/api/change_password', { user_id: me, current_password: 'wrong', new_password: 'Abcdef-1!x', new_password_confirm: 'Abcdef-1!x' }],
  ['blocking oneself', 'POST', '/api/toggle_block', { user_id: me }],
  ['an unknown account’s password', 'POST', '/api/change_password', { user_id: 999999, new_password: 'Abcdef-1!x', new_password_confirm: 'Abcdef-1!x' }],
  ['the configured account’s e-mail', 'POST', '/api/update_user_email', { user_id: 0, email: 'a@example.test' }],
  ['a webhook test without a URL', 'POST', '/api/test_webhook', {}],
  ['a Gotify test while it is off', 'POST', '/api/test_gotify', {}],
  ['a mail test without settings', 'POST', '/test_email', 'smtp_server='],
  ['a migration without databases', 'POST', '/migrate_database', { source_server_id: 1, target_server_id: 2 }],
  ['a migration without servers', 'POST', '/migrate_databases', { databases: ['a'] }],
  ['a roles copy with a huge id', 'POST', '/migrate_roles_between_servers', { source_server_id: '12345678901', target_server_id: 1 }],
  ['clearing no repository', 'POST', '/api/repository/clear', {}],
  ['a plan without servers', 'POST', '/plans', { name: 'lang-walk' }],
  ['a SQL download of no file', 'POST', '/api/prepare_kvz_sql', {}],
  ['a roles replay of a file that is no dump', 'POST', '/restore_roles', 'roles_file_path=/etc/passwd'],
  ['a roles replay of a dump that does not exist', 'POST', '/restore_roles', 'roles_file_path=/nowhere/roles_x.sql'],
  ['a restore onto a target server id that is no number', 'POST', '/restore_to_target', 'source_db=shop&backup_file=shop_2026-01-01_10-00-00.kvz&target_server_id=abc'],
];

async function ask(page, method, url, body) {
  return page.evaluate(
    async ([method, url, body]) => {
      const headers = { Accept: 'application/json', 'X-Requested-With': 'XMLHttpRequest' };
      let payload;
      if (typeof body === 'string') {
        headers['Content-Type'] = 'application/x-www-form-urlencoded';
        payload = body;
      } else if (body !== undefined) {
        headers['Content-Type'] = 'application/json';
        payload = JSON.stringify(body);
      }
      const res = await fetch(url, { method, headers, body: payload });
      const text = await res.text();
      let data = {};
      try {
        data = JSON.parse(text);
      } catch {
        data = { raw: text };
      }
      return { status: res.status, message: String(data.error || data.message || data.raw || '') };
    },
    [method, url, body],
  );
}

async function language(page, lang) {
  const status = await page.evaluate(async (lang) => {
    const res = await fetch('/api/set_language', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
      body: JSON.stringify({ language: lang }),
    });
    return res.status;
  }, lang);
  assert.equal(status, 200);
}

test('JSON answers follow the session language', async () => {
  psql('postgres', 'CREATE DATABASE "Brenmoor";');
  try {
    seedAdmin(psql, admin);
    const env = panelEnv(pg, serverDir, sourceDir);
    await withE2E({ name: 'language', panel: { env, timeoutMs: 60000 } }, async ({ page, panel }) => {
      await waitForTable(psql, 'backup_plans');
      await signIn(page, panel.url, admin);
      // A page without the monitor: its polls would race the language switch for the session.
      await page.goto(`${panel.url}/api/me`);
      const me = await page.evaluate(async () => (await (await fetch('/api/me')).json()).user_id);
      const problems = [];
      for (const [name, method, url, body] of cases(me)) {
        await language(page, 'en');
        const en = await ask(page, method, url, body);
        await language(page, 'pl');
        const pl = await ask(page, method, url, body);
        if (en.status < 400 && !/error/i.test(en.message)) problems.push(`${name}: not refused (${en.status} ${en.message})`);
        if (!en.message) problems.push(`${name}: no text (${en.status})`);
        if (POLISH.test(en.message)) problems.push(`${name}: Polish in English: ${en.message}`);
        if (pl.message === en.message || !POLISH.test(pl.message)) problems.push(`${name}: English in Polish: ${pl.message}`);
      }
      assert.deepEqual(problems, []);
    });
  } finally {
    servers.stop();
    fs.rmSync(serverDir, { recursive: true, force: true });
  }
});
