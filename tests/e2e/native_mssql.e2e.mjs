// The native SQL Server page: the catalogued FULL backups list with their chains, a restore is
// started from the page and its outcome shown; the backup management page links to it. The panel is
// a test program over a scratch metadata database with a catalogued chain whose files are not there,
// so the started restore ends in a clear failure.
import assert from 'node:assert/strict';
import test from 'node:test';

import { requireChromium, screenshot, withE2E, testPanel } from './harness.mjs';

const panelOptions = testPanel('native', { timeoutMs: 60000 });
requireChromium();

test('a chain is chosen and its restore started from the native page', () =>
  withE2E({ name: 'native', panel: panelOptions }, async ({ page, panel, watch }) => {
    for (const [lang, width] of [['en', 1280], ['pl', 390]]) {
      await page.setViewportSize({ width, height: 900 });
      await page.goto(`${panel.url}/_test/sign_in?lang=${lang}&next=/native_mssql`, { waitUntil: 'networkidle' });
      const rows = page.locator('#native-fulls tbody tr');
      await rows.first().waitFor();
      assert.equal(await rows.count(), 2);
      assert.match(await rows.first().innerText(), /Sales/);
      await screenshot(page, `native-list-${lang}-${width}`);

      await rows.first().locator('button[data-full]').click();
      await page.locator('#native-restore:not(.d-none)').waitFor();
      assert.equal(await page.locator('#nr-diffs input').count(), 1);
      assert.equal(await page.locator('#nr-logs input').count(), 2);
      assert.equal(await page.inputValue('#nr-target'), 'Sales_restored');
      await page.click('#nr-start');
      const result = page.locator('#nr-result.alert-danger');
      await result.waitFor({ timeout: 30000 });
      assert.match(await result.innerText(), /Native artifact file missing/);
      await screenshot(page, `native-restore-${lang}-${width}`);
    }

    await page.goto(`${panel.url}/manage_backups`, { waitUntil: 'networkidle' });
    await page.click('#manage-servers a[href="/native_mssql"]');
    assert.equal(new URL(page.url()).pathname, '/native_mssql');
    watch.assertClean();
  }));
