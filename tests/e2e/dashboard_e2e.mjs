// After a backup made through the launch route, the dashboard shows the new backup, its size and its
// chart point; before it, the empty states say what to do next. The panel is a test program over a
// scratch metadata database on the PostgreSQL test server, with that server registered.
import assert from 'node:assert/strict';
import test from 'node:test';

import { requireChromium, screenshot, withE2E, testPanel } from './harness.mjs';

const panelOptions = testPanel('dashboard', { env: { BRENMOOR_DASH_SCENARIO: 'one' }, timeoutMs: 60000 });
requireChromium();

test('a new backup shows on the dashboard with its size and chart point', () =>
  withE2E(
    { name: 'dashboard', panel: panelOptions },
    async ({ page, panel, watch }) => {
      const db = /database (\S+) on server/.exec(panel.output())?.[1];
      assert.ok(db, 'the panel names its database');
      await page.setViewportSize({ width: 1280, height: 900 });
      await page.goto(`${panel.url}/_test/sign_in?lang=en`, { waitUntil: 'networkidle' });
      assert.equal(new URL(page.url()).pathname, '/dashboard');
      assert.ok(await page.isVisible('#latest-empty'), 'the empty state of the backups list');
      assert.equal(await page.locator('.dashboard-server').count(), 1);
      await screenshot(page, 'dashboard-before-backup');

      // The launch route starts the backup as a job; the dashboard shows it once the job is done
      // and the chart cache has taken the new backup in.
      const launched = await page.evaluate(async (name) => {
        const r = await fetch('/backup', {
          method: 'POST',
          headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
          body: new URLSearchParams({ database: name, server_id: '1' }),
        });
        return r.status;
      }, db);
      assert.equal(launched, 200, 'the launch route answered');
      let job = null;
      for (let i = 0; i < 300 && !job; i++) {
        const status = await page.evaluate(async () => (await fetch('/status', { headers: { Accept: 'application/json' } })).json());
        if (!status.running && status.recent_jobs?.length) job = status.recent_jobs[0];
        else await page.waitForTimeout(100);
      }
      assert.equal(job?.status, 'ok', `backup job: ${JSON.stringify(job)}`);
      const info = job.details || {};
      for (let i = 0; i < 100; i++) {
        const html = await (await page.context().request.get(`${panel.url}/dashboard`)).text();
        if (html.includes(`data-db="${db}"`)) break;
        await page.waitForTimeout(200);
      }

      await page.goto(`${panel.url}/dashboard`, { waitUntil: 'networkidle' });
      const row = page.locator(`.latest-backup[data-db="${db}"]`);
      assert.equal(await row.count(), 1, 'the new backup is listed');
      const size = (await row.locator('.latest-size').textContent()).trim();
      assert.match(size, /\d+(\.\d+)?\s*(B|KB|KiB|MB|MiB)/, `size shown: ${size}`);
      const figure = page.locator(`.size-chart[data-name="${db}"]`);
      assert.equal(await figure.count(), 1, 'its chart is drawn');
      const series = JSON.parse(await figure.getAttribute('data-series'));
      assert.equal(series.length, 1, 'one chart point');
      assert.ok(series[0].size_kb > 0, 'the point has the backup size');
      if (info.size_bytes) assert.equal(series[0].size_kb, Math.floor(Number(info.size_bytes) / 1024));
      // Chart.js drew into the canvas.
      assert.ok(await page.evaluate(() => typeof window.Chart === 'function' && !!window.Chart.getChart(document.querySelector('.size-chart canvas'))));

      // The backup files of the database, with a readable time.
      await page.goto(`${panel.url}/dashboard?server_id=1&database=${encodeURIComponent(db)}`, { waitUntil: 'networkidle' });
      assert.equal(await page.locator('#backup-files tbody tr').count(), 1);
      // The name's UTC time, read in the application zone in the page language's format.
      assert.match(await page.locator('#backup-files tbody td').first().textContent(), /^\d{2}\/\d{2}\/\d{4}, \d{2}:\d{2}:\d{2}$/);
      assert.equal((await page.locator('#backup-files tbody .utc-mark').textContent()).trim(), 'UTC');
      await screenshot(page, 'dashboard-after-backup');

      // The same page on a phone, in Polish.
      await page.setViewportSize({ width: 390, height: 844 });
      await page.goto(`${panel.url}/_test/sign_in?lang=pl`, { waitUntil: 'networkidle' });
      assert.match(await page.textContent('#dashboard-title'), /Pulpit/);
      await screenshot(page, 'dashboard-after-backup-phone-pl');
      // The brand link leads a signed-in user to the dashboard.
      assert.equal(await page.getAttribute('.navbar-brand', 'href'), '/dashboard');
      // A navigation that replaces a loading page aborts it; nothing else may go wrong.
      watch.failedRequests = watch.failedRequests.filter((r) => r.failure !== 'net::ERR_ABORTED');
      watch.assertClean();
    },
  ));
