// The manual backup and restore page in the browser: a backup started from the page shows in the
// live monitor and lands in the repository; three rows are then deleted and the restore started
// from the same page brings them back. Also screenshots of the info pages at desktop and phone
// width in both languages.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { captureTo, launchBrowser, startPanel, watchPage, SCREENSHOT_DIR, SOURCE_DIR, testPanel } from '../../e2e/harness.mjs';

const panelOptions = testPanel('manual', { env: { BRENMOOR_SOURCE_DIR: SOURCE_DIR, KELTO_SKIP_BACKGROUND: '1' } });

const shotDir = process.env.BRENMOOR_INFO_SHOTS || SCREENSHOT_DIR;
fs.mkdirSync(shotDir, { recursive: true });
const panel = await startPanel(panelOptions);
const browser = await launchBrowser();
let failed = false;

async function getJson(page, url) {
  return page.evaluate(async (u) => {
    const r = await fetch(u, { credentials: 'same-origin', headers: { Accept: 'application/json' } });
    return { status: r.status, body: r.headers.get('content-type')?.includes('json') ? await r.json() : null };
  }, url);
}

// Waits until no job runs and the newest finished one carries `labelPart`; returns it.
async function waitForJob(page, labelPart, timeoutMs = 90000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const { body } = await getJson(page, '/status');
    const recent = (body?.recent_jobs || []).find((j) => String(j.label || '').includes(labelPart));
    if (body && body.active_jobs_count === 0 && recent) return recent;
    if (Date.now() > end) throw new Error(`job ${labelPart} did not finish: ${JSON.stringify(body)}`);
    await page.waitForTimeout(500);
  }
}

try {
  // ---- screenshots ----
  for (const lang of ['en', 'pl']) {
    for (const width of [1280, 390]) {
      const context = await browser.newContext({ viewport: { width, height: 900 } });
      const page = await context.newPage();
      const watch = watchPage(page);
      await page.goto(`${panel.url}/_test/sign_in?lang=${lang}&next=/multi_ui`, { waitUntil: 'load' });
      for (const name of ['multi_ui', 'logs', 'docs', 'changelog']) {
        const res = await page.goto(`${panel.url}/${name}`, { waitUntil: 'load' });
        assert.equal(res.status(), 200, name);
        await captureTo(page, path.join(shotDir, `info-${name}-${lang}-${width}.png`));
      }
      await page.goto(`${panel.url}/logs#app`, { waitUntil: 'load' });
      assert.ok(await page.isVisible('#app-content'), 'the #app address opens the application log');
      await page.waitForTimeout(400);  // the tab's fade-in
      await captureTo(page, path.join(shotDir, `info-logs-app-${lang}-${width}.png`));
      await page.goto(`${panel.url}/static/docs/index.html`, { waitUntil: 'load' });
      await captureTo(page, path.join(shotDir, `info-manual-${lang}-${width}.png`));
      assert.deepEqual(watch.pageErrors, [], `page errors (${lang}, ${width})`);
      // A list request still under way when the test moves to the next page is aborted, not failed.
      const failedRequests = watch.failedRequests.filter((r) => r.failure !== 'net::ERR_ABORTED');
      assert.deepEqual(failedRequests, [], `failed requests (${lang}, ${width})`);
      await context.close();
    }
  }

  // ---- back up from the page ----
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const watch = watchPage(page);
  page.on('dialog', (d) => d.accept());
  await page.goto(`${panel.url}/_test/sign_in?lang=en&next=/multi_ui`, { waitUntil: 'load' });
  const shop = (await getJson(page, '/_test/shop')).body;
  assert.equal(shop.rows, '3');
  await page.selectOption('#backup-database', shop.database);
  await Promise.all([page.waitForURL(/\/multi_ui/), page.click('#backup-start')]);
  await page.waitForSelector('#monitor-strip:not([hidden])', { timeout: 30000 });
  const backup = await waitForJob(page, `backup:${shop.database}`);
  assert.equal(backup.status, 'ok', JSON.stringify(backup));
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => /✅/.test(document.querySelector('#monitor-message')?.textContent || ''), null, {
    timeout: 15000,
  });
  await captureTo(page, path.join(shotDir, 'info-multi_ui-after-backup.png'));

  // ---- restore from the page ----
  {
    await getJson(page, '/_test/shop');
    await page.evaluate(() => fetch('/_test/shop', { method: 'POST', credentials: 'same-origin' }));
    assert.equal((await getJson(page, '/_test/shop')).body.rows, '1');
    await page.goto(`${panel.url}/multi_ui`, { waitUntil: 'load' });
    await page.waitForFunction(() => document.querySelectorAll('#restore-date option').length > 1, null, {
      timeout: 15000,
    });
    const day = await page.$eval('#restore-date', (s) => s.options[1].value);
    await page.selectOption('#restore-date', day);
    await page.waitForFunction((db) => [...document.querySelectorAll('#restore-database option')].some((o) => o.value === db),
      shop.database, { timeout: 15000 });
    await page.selectOption('#restore-database', shop.database);
    await page.waitForFunction(() => document.querySelector('#restore-file').value !== '', null, { timeout: 15000 });
    assert.ok(await page.isEnabled('#restore-start'));
    await page.click('#restore-start');
    await page.waitForFunction(() => /alert-success/.test(document.querySelector('#restore-result').className), null, {
      timeout: 15000,
    });
    const restore = await waitForJob(page, `restore:${shop.database}`, 120000);
    assert.equal(restore.status, 'ok', JSON.stringify(restore));
    // The monitor strip shows the restore's own outcome (it polls, so reload rather than wait for it).
    await page.reload({ waitUntil: 'load' });
    await page.waitForFunction(
      (db) => {
        const t = document.querySelector('#monitor-message')?.textContent || '';
        return t.includes('✅') && t.includes(`Restored ${db}`);
      },
      shop.database,
      { timeout: 20000 },
    );
    await captureTo(page, path.join(shotDir, 'info-multi_ui-after-restore.png'));
    assert.equal((await getJson(page, '/_test/shop')).body.rows, '3', 'the restore brought the rows back');
  }
  assert.deepEqual(watch.pageErrors, []);
  await context.close();
} catch (err) {
  failed = true;
  console.error(err);
  console.error(panel.output?.() ?? '');
} finally {
  await browser.close();
  await panel.stop();
}
process.exit(failed ? 1 : 0);
