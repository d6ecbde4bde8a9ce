// Browser check of the page foundation: the landing (sign-in) page, a signed-in page with the
// navigation and the monitor strip, and the 500 page load their styles and scripts without errors.
import assert from 'node:assert/strict';
import path from 'node:path';
import { captureTo, launchBrowser, startPanel, watchPage, SCREENSHOT_DIR, SOURCE_DIR, testPanel } from '../../e2e/harness.mjs';

const panel = await startPanel(testPanel('core', { env: { BRENMOOR_SOURCE_DIR: SOURCE_DIR } }));
const browser = await launchBrowser();
let failed = false;
try {
  const shot = (page, name) => captureTo(page, path.join(SCREENSHOT_DIR, `core-${name}.png`));

  // Landing page (signed out) at desktop width.
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const watch = watchPage(page);
  const res = await page.goto(`${panel.url}/`, { waitUntil: 'networkidle' });
  assert.equal(res.status(), 200);
  const sheets = await page.evaluate(() => [...document.styleSheets].map((s) => s.href || ''));
  assert.ok(sheets.some((h) => h.endsWith('/static/css/app.css')), `app.css missing: ${sheets}`);
  assert.ok(sheets.some((h) => h.includes('/static/vendor/bootstrap/dist/css/')), `bootstrap missing: ${sheets}`);
  // Bootstrap's stylesheet really applies (its reboot sets the body margin to 0).
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).margin), '0px');
  assert.ok(await page.evaluate(() => typeof window.bootstrap === 'object'), 'bootstrap script did not run');
  await shot(page, 'landing');
  assert.deepEqual(watch.consoleErrors, [], 'console errors on the landing page');
  assert.deepEqual(watch.pageErrors, []);
  assert.deepEqual(watch.failedRequests, []);
  const csp = res.headers()['content-security-policy'] || '';
  assert.match(csp, /script-src 'self'/);

  // Signed-in page: navigation, user, monitor strip polling /status, one-time notice.
  const res2 = await page.goto(`${panel.url}/_test/sign_in`, { waitUntil: 'networkidle' });
  assert.equal(res2.status(), 200);
  assert.match(await page.textContent('#signed-in-user'), /admin/);
  assert.ok(await page.isVisible('.alert-success'), 'one-time notice not shown');
  assert.ok((await page.locator('#app-nav a.nav-link').count()) >= 5, 'navigation missing');
  await page.waitForSelector('#monitor-strip:not([hidden])', { timeout: 10000 });
  await shot(page, 'signed-in');
  await page.reload({ waitUntil: 'networkidle' });
  assert.equal(await page.locator('.alert-success').count(), 0, 'notice shown twice');
  // Keyboard: the skip link is the first focusable element and leads to the main area.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('href')), '#main');
  assert.deepEqual(watch.consoleErrors, [], 'console errors on the signed-in page');
  assert.deepEqual(watch.pageErrors, []);

  // A running operation shows in the monitor strip and is stopped from the page.
  const started = await page.evaluate(async () => {
    const r = await fetch('/_test/start_job', { method: 'POST', headers: { Accept: 'application/json' } });
    return r.json();
  });
  assert.ok(started.job_id, 'test job did not start');
  await page.waitForSelector('#monitor-stop:not([hidden])', { timeout: 15000 });
  await page.waitForFunction(() => Number(document.querySelector('#monitor-progress').getAttribute('aria-valuenow')) > 0);
  await shot(page, 'monitor-running');
  page.once('dialog', (d) => d.accept());
  await page.click('#monitor-stop');
  let last = null;
  for (let i = 0; i < 100; i++) {
    last = await page.evaluate(async () => (await fetch('/status', { headers: { Accept: 'application/json' } })).json());
    if (!last.running && last.recent_jobs.length && last.recent_jobs[0].id === started.job_id) break;
    await page.waitForTimeout(100);
  }
  assert.equal(last.running, false, 'job still running after the stop');
  assert.equal(last.recent_jobs[0].status, 'cancelled');
  await page.waitForSelector('#monitor-stop[hidden]', { state: 'attached', timeout: 15000 });
  assert.deepEqual(watch.consoleErrors, [], 'console errors while stopping');

  // Phone width: the navigation folds behind the menu button.
  const phone = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true });
  const p2 = await phone.newPage();
  const w2 = watchPage(p2);
  await p2.goto(`${panel.url}/_test/sign_in`, { waitUntil: 'networkidle' });
  assert.equal(await p2.isVisible('#app-nav'), false);
  await p2.click('#nav-toggle');
  assert.equal(await p2.isVisible('#app-nav'), true);
  await shot(p2, 'phone');
  assert.deepEqual(w2.consoleErrors, []);

  // The 500 page.
  const p3 = await context.newPage();
  const r3 = await p3.goto(`${panel.url}/_test/boom`);
  assert.equal(r3.status(), 500);
  assert.match(await p3.textContent('h1'), /A server error occurred\./);
  await shot(p3, '500');
} catch (err) {
  failed = true;
  console.error(err);
  console.error(panel.output().slice(-3000));
} finally {
  await browser.close();
  await panel.stop();
}
console.log(failed ? '0 passed, 1 failed' : '1 passed, 0 failed');
process.exit(failed ? 1 : 0);
