// Browser-test helpers: the Debian chromium driven through playwright-core, the built panel on a
// free loopback port, page error collection, screenshots, and clean-up on every path.
//
// A test script (run by ctest as `node <script>`) typically reads:
//
//   import test from 'node:test';
//   import { withE2E } from './harness.mjs';
//   test('login page renders', () => withE2E({ panel: { env: {...} } }, async ({ page, panel, watch }) => {
//     await page.goto(panel.url + '/');
//     watch.assertClean();
//   }));

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));

export const SOURCE_DIR = process.env.BRENMOOR_SOURCE_DIR || path.resolve(HERE, '..', '..');
export const BINARY = process.env.BRENMOOR_BINARY || path.join(SOURCE_DIR, 'build', 'brenmoor');
export const SCREENSHOT_DIR =
  process.env.BRENMOOR_SCREENSHOT_DIR || path.join(SOURCE_DIR, 'build', 'e2e-screenshots');

// ctest treats this exit code as "skipped" (SKIP_RETURN_CODE).
export const SKIP_EXIT_CODE = 77;

// Everything started here, so an exit on any path (error, signal) can still stop it.
const livePanels = new Set();
const liveBrowsers = new Set();

function killPanelSync(panel) {
  if (panel.exited) return;
  try {
    process.kill(-panel.process.pid, 'SIGKILL');
  } catch {
    // already gone
  }
}

process.on('exit', () => {
  for (const p of livePanels) killPanelSync(p);
});
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(sig, async () => {
    await stopAll();
    process.exit(128 + os.constants.signals[sig]);
  });
}

async function stopAll() {
  await Promise.allSettled([...liveBrowsers].map((b) => b.close()));
  await Promise.allSettled([...livePanels].map((p) => p.stop()));
}

function isExecutable(file) {
  try {
    fs.accessSync(file, fs.constants.X_OK);
    return fs.statSync(file).isFile();
  } catch {
    return false;
  }
}

// The chromium to drive: BRENMOOR_CHROMIUM, else the first chromium on PATH; null when none.
export function findChromium() {
  const given = process.env.BRENMOOR_CHROMIUM;
  if (given) return isExecutable(given) ? given : null;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (isExecutable(candidate)) return candidate;
    }
  }
  return null;
}

// Skips the whole script (exit 77) when chromium is missing, unless the run requires every test
// peer (BRENMOOR_REQUIRE_SERVERS=1), where a missing browser is a failure.
export function requireChromium() {
  const found = findChromium();
  if (found) return found;
  const msg = 'chromium not found (PATH or BRENMOOR_CHROMIUM)';
  if (process.env.BRENMOOR_REQUIRE_SERVERS === '1') throw new Error(msg);
  console.log(`SKIP: ${msg}`);
  process.exit(SKIP_EXIT_CODE);
}

// Headless chromium through playwright-core. playwright gives every launch a fresh temporary
// profile folder of its own and never downloads a browser when executablePath is set.
export async function launchBrowser({ executablePath = requireChromium(), args = [] } = {}) {
  const { chromium } = await import('playwright-core');
  const flags = [
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (typeof process.geteuid === 'function' && process.geteuid() === 0) flags.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath, headless: true, args: [...flags, ...args] });
  liveBrowsers.add(browser);
  browser.on('disconnected', () => liveBrowsers.delete(browser));
  return browser;
}

// A free TCP port on 127.0.0.1.
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function httpStatus(url, timeoutMs) {
  return new Promise((resolve) => {
    const req = http.get(url, { timeout: timeoutMs }, (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve(null));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The port a panel reports once it listens: "Brenmoor: nasłuchiwanie na <host>:<port>" from the
// real program, "listening on <port>" from the test panels.
const LISTENING = /(?:nasłuchiwanie na \S+:|listening on )(\d+)/;

// Starts the panel (or `binary` with `args`) on port 0 and waits until it reports the port it bound
// and GET /healthz answers there: no other program can hold that port, so the answer is the
// panel's own. `env` is added to our environment after every KELTO_ variable of ours is dropped, so
// only what the caller gives reaches the panel; KELTO_WAITRESS_HOST/PORT are set here.
// Resolves to { url, port, process, output(), stop() }; rejects (after stopping the child) when
// it exits early or /healthz does not answer within `timeoutMs`.
export async function startPanel({ env = {}, binary = BINARY, args = [], cwd, timeoutMs = 30000 } = {}) {
  if (!isExecutable(binary)) throw new Error(`panel program not found: ${binary}`);
  const ownCwd = cwd ? null : fs.mkdtempSync(path.join(os.tmpdir(), 'brenmoor-e2e-'));
  const childEnv = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('KELTO_')) childEnv[k] = v;
  // The panel's log goes into this run's own folder, never the build folder's logs/ that
  // scripts/run's panel writes.
  childEnv.KELTO_LOG_DIR = path.join(cwd || ownCwd, 'logs');
  Object.assign(childEnv, env, { KELTO_WAITRESS_HOST: '127.0.0.1', KELTO_WAITRESS_PORT: '0' });

  // Own process group, so a stop reaches the panel's own children too.
  const child = spawn(binary, args, {
    cwd: cwd || ownCwd,
    env: childEnv,
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  let reportPort;
  const reported = new Promise((resolve) => {
    reportPort = resolve;
  });
  const keep = (chunk) => {
    out += chunk.toString();
    const m = LISTENING.exec(out);
    if (m) reportPort(Number(m[1]));
    if (out.length > 1 << 20) out = out.slice(-(1 << 19));
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);

  const panel = {
    url: null,
    port: null,
    process: child,
    exited: false,
    exitCode: null,
    output: () => out,
    stop: async () => {
      if (!panel.exited) {
        try {
          process.kill(-child.pid, 'SIGTERM');
        } catch {
          // already gone
        }
        const deadline = Date.now() + 5000;
        while (!panel.exited && Date.now() < deadline) await sleep(50);
        if (!panel.exited) {
          killPanelSync(panel);
          while (!panel.exited) await sleep(20);
        }
      }
      livePanels.delete(panel);
      if (ownCwd) fs.rmSync(ownCwd, { recursive: true, force: true });
    },
  };
  const exitedPromise = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      panel.exited = true;
      panel.exitCode = code === null ? `signal ${signal}` : code;
      resolve();
    });
    child.on('error', (err) => {
      panel.exited = true;
      panel.exitCode = `spawn error: ${err.message}`;
      resolve();
    });
  });
  livePanels.add(panel);

  const deadline = Date.now() + timeoutMs;
  // The start-up timer is cleared once the port is known: left pending, it would keep the test's
  // process alive for the whole `timeoutMs` after the test ended.
  let startTimer;
  const timedOut = new Promise((r) => {
    startTimer = setTimeout(() => r(null), timeoutMs);
  });
  const port = await Promise.race([reported, exitedPromise.then(() => null), timedOut]);
  clearTimeout(startTimer);
  if (port) {
    panel.port = port;
    panel.url = `http://127.0.0.1:${port}`;
  }
  for (;;) {
    if (panel.exited) {
      await panel.stop();
      throw new Error(`panel exited before answering /healthz (${panel.exitCode}):\n${out.slice(-4000)}`);
    }
    const status = panel.url ? await httpStatus(`${panel.url}/healthz`, 1000) : null;
    if (status !== null) {
      panel.healthStatus = status;
      return panel;
    }
    if (Date.now() > deadline) {
      await panel.stop();
      throw new Error(
        `panel did not ${panel.url ? 'answer /healthz' : 'report its port'} within ${timeoutMs} ms:\n${out.slice(-4000)}`,
      );
    }
    await Promise.race([sleep(100), exitedPromise]);
  }
}

// Options for startPanel that start the browser tests' own panel program (tests/e2e/panel, given
// as BRENMOOR_TEST_PANEL) with one seed: core, dashboard, manual or native. Exits as skipped when
// the program or the PostgreSQL test server it runs on is not there (fails for a missing server
// when BRENMOOR_REQUIRE_SERVERS=1).
export function testPanel(seed, { args = [], ...options } = {}) {
  const binary = process.env.BRENMOOR_TEST_PANEL;
  if (!binary) {
    console.log('SKIP: BRENMOOR_TEST_PANEL not set');
    process.exit(SKIP_EXIT_CODE);
  }
  if (!process.env.BRENMOOR_TEST_PG_HOST) {
    if (process.env.BRENMOOR_REQUIRE_SERVERS === '1') throw new Error('PostgreSQL test server missing');
    console.log('SKIP: no PostgreSQL test server');
    process.exit(SKIP_EXIT_CODE);
  }
  return { ...options, binary, args: [seed, ...args] };
}

// Collects what goes wrong in a page: console errors, uncaught exceptions, requests that failed
// at the network level, and answers with status 400 or above.
export function watchPage(page) {
  const watch = {
    consoleErrors: [],
    pageErrors: [],
    failedRequests: [],
    errorResponses: [],
    // Throws when anything went wrong; error answers count too unless `allowErrorResponses`.
    assertClean({ allowErrorResponses = false } = {}) {
      const problems = [
        ...watch.consoleErrors.map((t) => `console error: ${t}`),
        ...watch.pageErrors.map((t) => `page error: ${t}`),
        ...watch.failedRequests.map((r) => `request failed: ${r.method} ${r.url} (${r.failure})`),
        ...(allowErrorResponses ? [] : watch.errorResponses.map((r) => `HTTP ${r.status}: ${r.method} ${r.url}`)),
      ];
      if (problems.length) throw new Error(`page problems:\n${problems.join('\n')}`);
    },
  };
  // Requests sent and never answered, so a failure can say what the page was still waiting for.
  const pending = new Map();
  watch.pendingRequests = () =>
    [...pending.entries()].map(([req, at]) => `${req.method()} ${req.url()} (${req.resourceType()}, ${Date.now() - at} ms)`);
  page.on('request', (req) => pending.set(req, Date.now()));
  page.on('response', (res) => pending.delete(res.request()));
  page.on('console', (msg) => {
    if (msg.type() === 'error') watch.consoleErrors.push(msg.text());
  });
  page.on('pageerror', (err) => watch.pageErrors.push(String(err && err.message ? err.message : err)));
  page.on('requestfailed', (req) => {
    pending.delete(req);
    const failure = req.failure()?.errorText || '';
    // A page's own background read, or an image or the tab icon still loading, cut short because
    // the test moved on is no fault of the page (a missing file shows as a 404 response instead).
    // Chromium fetches the icon as resource type "other".
    const abortable = ['fetch', 'xhr', 'image', 'font', 'stylesheet', 'script', 'media', 'other'];
    if (failure === 'net::ERR_ABORTED' && req.method() === 'GET' && abortable.includes(req.resourceType()))
      return;
    watch.failedRequests.push({ method: req.method(), url: req.url(), failure });
  });
  page.on('response', (res) => {
    if (res.status() >= 400)
      watch.errorResponses.push({ method: res.request().method(), url: res.url(), status: res.status() });
  });
  return watch;
}

// Saves a full-page screenshot as <SCREENSHOT_DIR>/<name>.png and returns its path.
export async function screenshot(page, name) {
  fs.mkdirSync(SCREENSHOT_DIR, { recursive: true });
  const safe = String(name).replace(/[^A-Za-z0-9._-]+/g, '_').slice(0, 120) || 'page';
  return captureTo(page, path.join(SCREENSHOT_DIR, `${safe}.png`));
}

// Saves a full-page screenshot as `file` and returns it.
export async function captureTo(page, file) {
  // A busy machine sometimes has Chromium refuse a capture while it is still compositing; a
  // moment later the same capture works.
  for (let attempt = 1; ; attempt++) {
    try {
      await page.screenshot({ path: file, fullPage: true });
      return file;
    } catch (e) {
      if (attempt >= 3 || !/Unable to capture screenshot/.test(String(e && e.message))) throw e;
      await new Promise((r) => setTimeout(r, 500 * attempt));
    }
  }
}

// Full-page screenshots at desktop and phone width ("<name>-1280", "<name>-390"); back to desktop after.
export async function screenshotBothWidths(page, name) {
  for (const [width, height] of [
    [1280, 900],
    [390, 844],
  ]) {
    await page.setViewportSize({ width, height });
    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshot(page, `${name}-${width}`);
  }
  await page.setViewportSize({ width: 1280, height: 900 });
}

// Switches the signed-in session's language (as the top bar's switch does) and reloads the page.
export async function setLanguage(page, language) {
  const status = await page.evaluate(async (lang) => {
    const res = await fetch('/api/set_language', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest' },
      body: JSON.stringify({ language: lang }),
    });
    await res.text();
    return res.status;
  }, language);
  if (status !== 200) throw new Error(`language switch answered ${status}`);
  await page.reload();
}

// Runs `fn({ browser, context, page, watch, panel })` with a fresh browser (and the panel when
// `panel` options are given), screenshots the page as "<name>-failure" when fn throws, and stops
// everything whatever happens.
export async function withE2E({ panel: panelOptions, name = 'e2e', browserArgs = [] } = {}, fn) {
  let panel = null;
  let browser = null;
  try {
    if (panelOptions) panel = await startPanel(panelOptions);
    browser = await launchBrowser({ args: browserArgs });
    const context = await browser.newContext();
    const page = await context.newPage();
    const watch = watchPage(page);
    try {
      return await fn({ browser, context, page, watch, panel });
    } catch (err) {
      try {
        const file = await screenshot(page, `${name}-failure`);
        err.message += `\n(screenshot: ${file})`;
      } catch {
        // the page may be gone; the original error matters more
      }
      const waiting = watch.pendingRequests();
      if (waiting.length) err.message += `\n(requests without an answer)\n${waiting.slice(-20).join('\n')}`;
      if (panel) err.message += `\n(panel output tail)\n${panel.output().slice(-2000)}`;
      throw err;
    }
  } finally {
    if (browser) await browser.close().catch(() => {});
    if (panel) await panel.stop();
  }
}
