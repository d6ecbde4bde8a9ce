// Proves the browser harness itself: chromium loads a page served by node, page problems are
// collected, screenshots land in the screenshot folder, and a stand-in panel is started with the
// caller's environment, awaited on /healthz and stopped.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import test from 'node:test';

import { SCREENSHOT_DIR, freePort, requireChromium, screenshot, startPanel, withE2E } from './harness.mjs';

requireChromium();

const PAGE = `<!doctype html><html><head><title>harness page</title></head>
<body><h1 id="h">Brenmoor harness</h1>
<script>
  console.error('deliberate console error');
  fetch('/missing.json').catch(() => {});
  fetch('http://127.0.0.1:${await freePort()}/closed').catch(() => {});
</script></body></html>`;

function serve() {
  return new Promise((resolve) => {
    const srv = http.createServer((req, res) => {
      if (req.url === '/') {
        res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
        res.end(PAGE);
      } else {
        res.writeHead(404).end('no');
      }
    });
    srv.listen(0, '127.0.0.1', () => resolve(srv));
  });
}

test('a page in chromium: problems collected, screenshot written', async () => {
  const srv = await serve();
  try {
    await withE2E({ name: 'harness-selftest' }, async ({ page, watch }) => {
      await page.goto(`http://127.0.0.1:${srv.address().port}/`);
      assert.equal(await page.title(), 'harness page');
      assert.equal(await page.textContent('#h'), 'Brenmoor harness');
      // Wait for the events themselves, not for a fixed time.
      const until = async (cond) => {
        for (const end = Date.now() + 10000; !cond() && Date.now() < end; ) await new Promise((r) => setTimeout(r, 20));
      };
      await until(
        () =>
          watch.consoleErrors.includes('deliberate console error') &&
          watch.errorResponses.some((r) => r.url.endsWith('/missing.json')) &&
          watch.failedRequests.some((r) => r.url.endsWith('/closed')),
      );
      assert.deepEqual(watch.consoleErrors.filter((t) => t === 'deliberate console error').length, 1);
      assert.ok(watch.errorResponses.some((r) => r.status === 404 && r.url.endsWith('/missing.json')));
      assert.ok(watch.failedRequests.some((r) => r.url.endsWith('/closed')));
      assert.throws(() => watch.assertClean(), /deliberate console error/);
      const file = await screenshot(page, 'harness selftest/page');
      assert.ok(file.startsWith(SCREENSHOT_DIR));
      assert.ok(fs.statSync(file).size > 0);
    });
  } finally {
    srv.close();
  }
});

// A stand-in for the panel: listens on the port it is given (0: any), reports it as the panel does,
// answers /healthz and echoes what it got.
const FAKE_PANEL = `
const http = require('http');
const srv = http.createServer((req, res) => {
  res.writeHead(req.url === '/healthz' ? 200 : 404, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ path: req.url, given: process.env.KELTO_SKIP_BACKGROUND || null,
                           leaked: process.env.KELTO_FROM_OUTSIDE || null, pid: process.pid }));
});
srv.listen(Number(process.env.KELTO_WAITRESS_PORT), process.env.KELTO_WAITRESS_HOST, () => {
  console.error('Brenmoor: nasłuchiwanie na ' + process.env.KELTO_WAITRESS_HOST + ':' + srv.address().port);
});
`;

test('panel start: environment passed, /healthz awaited, stop ends it', async () => {
  process.env.KELTO_FROM_OUTSIDE = 'must-not-reach-the-panel';
  const panel = await startPanel({
    binary: process.execPath,
    args: ['-e', FAKE_PANEL],
    env: { KELTO_SKIP_BACKGROUND: '1' },
  });
  delete process.env.KELTO_FROM_OUTSIDE;
  try {
    assert.equal(panel.healthStatus, 200);
    const body = await (await fetch(`${panel.url}/healthz`)).json();
    assert.equal(body.given, '1');
    assert.equal(body.pid, panel.process.pid, 'the answer comes from the panel started');
    assert.equal(body.leaked, null);
    await withE2E({ name: 'harness-panel' }, async ({ page }) => {
      await page.goto(`${panel.url}/healthz`);
      assert.match(await page.textContent('body'), /"path":"\/healthz"/);
    });
  } finally {
    await panel.stop();
  }
  assert.ok(panel.exited);
  assert.throws(() => process.kill(panel.process.pid, 0));
});

test('panel start: an early exit is reported with its output', async () => {
  await assert.rejects(
    startPanel({ binary: process.execPath, args: ['-e', 'console.error("no key"); process.exit(3)'] }),
    (err) => /exited before answering \/healthz \(3\)/.test(err.message) && /no key/.test(err.message),
  );
});
