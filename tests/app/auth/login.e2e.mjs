// Signs in through the real sign-in page of the built panel and lands on the dashboard route.
// The metadata database is a scratch database on the PostgreSQL test server, dropped afterwards.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

import { SOURCE_DIR, requireChromium, screenshot, withE2E } from '../../e2e/harness.mjs';
import { panelEnv, psqlFor, seedAdmin, startServers } from '../../e2e/servers.mjs';

requireChromium();

// A private PostgreSQL for this run: the panel's metadata database has a fixed name.
const serverDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-auth-pg-'));
const servers = startServers(serverDir, ['postgres']);
const pg = servers.postgres;
function stopServer() {
  try {
    servers.stop();
  } finally {
    fs.rmSync(serverDir, { recursive: true, force: true });
  }
}

const dbName = 'Brenmoor';
const admin = { name: 'e2eadmin', password: `E2e-${crypto.randomBytes(6).toString('hex')}!` };
const psql = psqlFor(pg);

test('sign in through the page and land on the dashboard', async () => {
  psql('postgres', `CREATE DATABASE "${dbName}";`);
  try {
    seedAdmin(psql, admin);
    const env = panelEnv(pg, serverDir, SOURCE_DIR, { KELTO_IGNORE_CONFIG_LOCAL: '1', KELTO_TRUSTED_PROXIES: '127.0.0.1' });
    await withE2E({ name: 'auth-login', panel: { env, timeoutMs: 60000 } }, async ({ page, panel, watch }) => {
      const probe = await fetch(`${panel.url}/`, { redirect: 'manual' });
      assert.equal(probe.status, 200, 'the panel serves its sign-in page');
      assert.equal(probe.headers.get('cache-control'), null);
      await page.goto(`${panel.url}/`);
      await page.fill('#username', admin.name);
      await page.fill('#password', 'wrong-password');
      await page.click('#login-submit');
      await page.waitForSelector('#login-error');
      assert.match(await page.textContent('#login-error'), /Wrong username or password\./);
      await screenshot(page, 'auth-login-refused');

      await page.fill('#username', admin.name);
      await page.fill('#password', admin.password);
      await Promise.all([page.waitForURL(`${panel.url}/dashboard**`), page.click('#login-submit')]);
      assert.equal(new URL(page.url()).pathname, '/dashboard');
      await screenshot(page, 'auth-login-dashboard');

      // Ten wrong passwords from ten addresses slow the account for every client without the
      // browser's device cookie: the page says when to try again, and how to get in at once.
      for (let i = 1; i <= 10; i++) {
        const r = await fetch(`${panel.url}/`, {
          method: 'POST',
          headers: { Origin: panel.url, 'X-Forwarded-For': `198.51.100.${i}`, 'Content-Type': 'application/x-www-form-urlencoded' },
          body: new URLSearchParams({ username: admin.name, password: `guess-${i}` }),
          redirect: 'manual',
        });
        assert.equal(r.status, 200);
      }
      await page.context().clearCookies();
      await page.setExtraHTTPHeaders({ 'X-Forwarded-For': '203.0.113.77' });
      const said = {
        en: /Too many failed attempts\. Try again in \d+min \d+s, or sign in from a browser that signed in to this account before\./,
        pl: /Zbyt wiele nieudanych prób logowania\. Spróbuj ponownie za \d+min \d+s albo zaloguj się z przeglądarki/,
      };
      for (const lang of ['en', 'pl']) {
        await page.goto(`${panel.url}/?lang=${lang}`);
        await page.fill('#username', admin.name);
        await page.fill('#password', admin.password);
        await page.click('#login-submit');
        await page.waitForSelector('#login-error');
        assert.match(await page.textContent('#login-error'), said[lang]);
        await screenshot(page, `auth-login-slowed-${lang}`);
      }
      // The refused attempt is a 200 page; nothing else may go wrong in the browser.
      watch.assertClean();
    });
  } finally {
    stopServer();
  }
});
