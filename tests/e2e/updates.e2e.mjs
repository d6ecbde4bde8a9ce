// The panel updates card on the settings page in the built panel: the channel, the available update
// from a local release site, the channel change, another version started as a job that the page
// follows to its end; screenshots at desktop and phone width in both languages.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import test from 'node:test';

import { BINARY, requireChromium, setLanguage, withE2E } from './harness.mjs';
import { psqlFor, seedAdmin, sleep, startServers } from './servers.mjs';

requireChromium();

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceDir = process.env.BRENMOOR_SOURCE_DIR || path.resolve(here, '..', '..');
const shotDir = process.env.BRENMOOR_UPDATES_SHOTS || path.join(sourceDir, 'build', 'e2e-screenshots');
const serverDir = fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-updates-'));
const servers = startServers(serverDir, ['postgres']);
const pg = servers.postgres;
const psql = psqlFor(pg);
const admin = { name: 'e2eadmin', password: `E2e-${crypto.randomBytes(6).toString('hex')}!` };

// The release site: plain http is accepted only on loopback.
const manifests = {
  '/releases/release_manifest.json': {
    latest_version: '1.0.70',
    release_notes_url: 'https://example.com/notes',
    channels: {
      windows: { filename: 'Brenmoor-Setup-1.0.70.exe', download_url: 'http://127.0.0.1/x.exe', sha256: 'ab'.repeat(32) },
      docker: { image: 'registry.example.com/brenmoor/app:1.0.70', sha256: 'cd'.repeat(32) },
    },
  },
  '/releases/beta/release_manifest.json': { latest_version: '1.0.71beta' },
};
const site = http.createServer((req, res) => {
  const body = manifests[req.url];
  res.writeHead(body ? 200 : 404, { 'Content-Type': 'application/json' });
  res.end(body ? JSON.stringify(body) : '{}');
});

async function shoot(page, label) {
  fs.mkdirSync(shotDir, { recursive: true });
  for (const [width, height] of [
    [1280, 900],
    [390, 844],
  ]) {
    await page.setViewportSize({ width, height });
    await page.waitForTimeout(150);
    await page.locator('#section-updates').screenshot({ path: path.join(shotDir, `updates-${label}-${width}.png`) });
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}

test('the settings page shows the channel, the available update and follows an update job', async () => {
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  const siteUrl = `http://127.0.0.1:${site.address().port}`;
  psql('postgres', 'CREATE DATABASE "Brenmoor";');
  try {
    seedAdmin(psql, admin);
    const env = {
      KELTO_SERVER: pg.host,
      KELTO_PG_PORT: String(pg.port),
      KELTO_PG_ADMIN_USER: pg.user,
      KELTO_PGPASSWORD: pg.password || '',
      KELTO_FERNET_KEY: crypto.randomBytes(32).toString('base64url') + '=',
      KELTO_SECRET_KEY: crypto.randomBytes(24).toString('hex'),
      KELTO_SKIP_BACKGROUND: '1',
      KELTO_USERNAME: '',
      KELTO_DATA_DIR: path.join(serverDir, 'panel-data'),
      KELTO_TEMPLATES_DIR: `${sourceDir}/templates`,
      KELTO_STATIC_DIR: `${sourceDir}/static`,
      KELTO_RELEASE_PAGE_URL: siteUrl,
      ProgramData: path.join(serverDir, 'programdata'),
      // A channel file an earlier run left beside the program must not decide this one.
      KELTO_FEATURE_CHANNEL: 'stable',
    };
    await withE2E({ name: 'updates', panel: { env, timeoutMs: 60000 } }, async ({ page, panel, watch }) => {
      for (let i = 0; i < 100 && psql('Brenmoor', "SELECT to_regclass('public.backup_plans') IS NOT NULL") !== 't'; i += 1)
        await sleep(200);
      await page.goto(`${panel.url}/`);
      await page.fill('#username', admin.name);
      await page.fill('#password', admin.password);
      await Promise.all([page.waitForURL(`${panel.url}/dashboard**`), page.click('#login-submit')]);
      await page.goto(`${panel.url}/settings`);
      await page.click('#tab-app');
      const status = page.locator('#updates-status.alert-info');
      await status.waitFor({ timeout: 20000 });
      assert.match(await status.textContent(), /1\.0\.70/);
      assert.equal(await page.inputValue('#updates-channel'), 'stable');
      assert.equal(await page.getAttribute('#updates-notes', 'href'), 'https://example.com/notes');
      await page.locator('#section-updates').scrollIntoViewIfNeeded();
      await shoot(page, 'available-en');

      // Another version: 1.0.70 was seen on the channel. The job runs and the page follows it to its end.
      await page.click('#updates-check');
      await page.locator('#updates-version option[value="1.0.70"]').waitFor({ state: 'attached', timeout: 20000 });
      await page.selectOption('#updates-version', '1.0.70');
      await page.click('#updates-install');
      await page.locator('#updates-job-bar.bg-danger').waitFor({ timeout: 30000 });
      assert.match(await page.textContent('#updates-job-status'), /failed/);
      assert.match(await page.textContent('#updates-job-log'), /Target version: 1\.0\.70/);
      await shoot(page, 'job-en');

      // The beta channel: saved, and the check reads the beta manifest at once.
      await page.selectOption('#updates-channel', 'beta');
      await page.click('#updates-channel-form button[type=submit]');
      await page.locator('#updates-channel-result.alert-success').waitFor();
      assert.match(await page.textContent('#updates-manifest'), /\/releases\/beta\/release_manifest\.json$/);
      await page.locator('#updates-status.alert-info').filter({ hasText: '1.0.71beta' }).waitFor({ timeout: 20000 });

      await setLanguage(page, 'pl');
      await page.click('#tab-app');
      await page.locator('#updates-status.alert-info').waitFor({ timeout: 20000 });
      assert.match(await page.textContent('#section-updates h2'), /Aktualizacje panelu/);
      await page.locator('#section-updates').scrollIntoViewIfNeeded();
      await shoot(page, 'beta-pl');
      watch.assertClean();
    });
  } finally {
    // Saving a channel also writes it beside the program.
    fs.rmSync(path.join(path.dirname(BINARY), 'feature_channel.txt'), { force: true });
    site.close();
    servers.stop();
    fs.rmSync(serverDir, { recursive: true, force: true });
  }
});
