// Runs the embedded page as the desktop window shows it: the test host serves the page files
// through the program's own serving rules, Debian's Chromium renders them at the window's size,
// and an in-page bridge hands every command call to the native side: a FakeNative in this process,
// or a RealNative that forwards it to the command driver.
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { FakeNative } from './fake_native.mjs';

export const WINDOW = { width: 800, height: 590 };

export const ARTIFACTS_DIR = process.env.VEZ_BROWSER_ARTIFACTS ?? join(process.cwd(), 'browser-artifacts');

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the browser tests through ctest`);
  return value;
}

// Starts the page host and answers its base URL ("http://127.0.0.2:<port>").
export async function startPageHost() {
  const host = spawn(required('VEZ_PAGE_HOST'), ['--watch-stdin'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: host.stdout });
  const baseUrl = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('page host did not start within 10 s')), 10_000);
    host.once('exit', (code) => reject(new Error(`page host exited with ${code}`)));
    lines.once('line', (line) => {
      clearTimeout(timer);
      const match = line.match(/^listening (127\.0\.0\.2:\d+)$/);
      if (match) resolve(`http://${match[1]}`);
      else reject(new Error(`unexpected page host output: ${line}`));
    });
  });
  return {
    baseUrl,
    async stop() {
      if (host.exitCode !== null) return;
      const exited = new Promise((resolve) => host.once('exit', resolve));
      host.stdin.end();
      host.kill('SIGTERM');
      await exited;
    },
  };
}

// Debian's Chromium, headless. Playwright starts it with a fresh profile folder of its own
// (--user-data-dir in a new temporary folder) each time, and removes it on close.
export async function launchBrowser() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return { browser, close: () => browser.close() };
}

// The in-page half of the bridge: installs the command bridge before the page's script runs.
// Answers come back as the shell gives them: fulfilled with the value, rejected with the text.
// Like the shell's, each answer crosses into the page as one JSON text that the page parses.
function installBridge() {
  window.__VEZ_NATIVE__ = {
    invoke(name, argsJson) {
      return window.__vezNativeCall(name, argsJson).then((text) => {
        const answer = JSON.parse(text);
        return answer.ok ? answer.value : Promise.reject(answer.error);
      });
    },
  };
}

// Opens the page at `path` in a fresh browser context of the window's size. Answers the page,
// the native side behind its bridge, and the page's console lines and uncaught errors. The native
// side is `fake` (a FakeNative, or a RealNative: the program's command surface in the command
// driver) when given, else a FakeNative made from `native`.
export async function openApp(t, browser, baseUrl, {
  path = '/',
  native = {},
  fake = null,
  colorScheme = 'light',
  clock = false,
  waitForReady = true,
  initScript = null,         // a function run in the page before its own script
} = {}) {
  const context = await browser.newContext({
    viewport: WINDOW,
    deviceScaleFactor: 1,
    colorScheme,
    baseURL: baseUrl,
  });
  t.after(() => context.close());
  // Generous: these only bound how long a failing wait takes, on a loaded machine too.
  context.setDefaultTimeout(60_000);
  context.setDefaultNavigationTimeout(60_000);
  const page = await context.newPage();
  const nativeSide = fake ?? new FakeNative(native);
  const consoleLines = [];
  const pageErrors = [];
  page.on('console', (message) => consoleLines.push({ type: message.type(), text: message.text() }));
  page.on('pageerror', (error) => pageErrors.push(error));
  await page.exposeFunction('__vezNativeCall', async (name, argsJson) =>
    JSON.stringify(await nativeSide.dispatch(name, argsJson)));
  await page.addInitScript(installBridge);
  if (initScript) await page.addInitScript(initScript);
  if (clock) {
    // Fake timers whose time moves only when the test runs it forward. The installed clock runs
    // until it is paused, so the pause point lies well ahead of it even on a slow machine (no page
    // timer exists yet: nothing fires on the way there).
    await page.clock.install({ time: new Date('2026-01-01T00:00:00Z') });
    await page.clock.pauseAt(new Date('2026-01-01T00:10:00Z'));
  }
  await page.goto(path);
  if (waitForReady) await page.locator('aside nav').waitFor();
  t.after(() => {
    // Every call must fit what the shell accepts, and the page must not throw.
    if (nativeSide.refusals.length > 0) {
      throw new Error(`the shell refused calls: ${JSON.stringify(nativeSide.refusals)}`);
    }
    if (pageErrors.length > 0) throw new Error(`uncaught page errors: ${pageErrors.map(String).join('; ')}`);
  });
  return { page, context, native: nativeSide, consoleLines, pageErrors };
}

// Polls until the function answers a truthy value; fails with the last answer after the time-out.
export async function until(probe, what, timeoutMs = 20_000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}; last: ${JSON.stringify(last)}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

// Waits until the locator's text equals the expected text exactly.
export async function expectText(locator, expected, timeoutMs = 20_000) {
  let last;
  try {
    await until(async () => {
      last = await locator.textContent({ timeout: 1_000 }).catch(() => undefined);
      return last === expected;
    }, `text ${JSON.stringify(expected)}`, timeoutMs);
  } catch {
    throw new Error(`expected text ${JSON.stringify(expected)}, found ${JSON.stringify(last)}`);
  }
}

export async function expectValue(locator, expected, timeoutMs = 20_000) {
  let last;
  try {
    await until(async () => (last = await locator.inputValue({ timeout: 1_000 }).catch(() => undefined)) === expected,
      `value ${JSON.stringify(expected)}`, timeoutMs);
  } catch {
    throw new Error(`expected value ${JSON.stringify(expected)}, found ${JSON.stringify(last)}`);
  }
}

export async function documentThemeClasses(page) {
  return page.evaluate(() => [...document.documentElement.classList].filter((c) => c === 'light' || c === 'dark'));
}

// Lets the page finish what it has started: every pending command answered and drawn.
export async function settle(page) {
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
}

// Settles once every command call that the page has made so far has reached the FakeNative
// (the bridge keeps calls in order). Works with the page's clock faked, too.
export async function barrier(page) {
  await page.evaluate(() => window.__vezNativeCall('__barrier', '{}'));
}

export function artifactPath(name) {
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  return join(ARTIFACTS_DIR, name);
}

// One page host and one browser for a whole test file.
export function useBrowserSuite(before, after) {
  const suite = {};
  before(async () => {
    suite.host = await startPageHost();
    suite.launched = await launchBrowser();
    suite.browser = suite.launched.browser;
    suite.baseUrl = suite.host.baseUrl;
  });
  after(async () => {
    await suite.launched?.close();
    await suite.host?.stop();
  });
  suite.open = (t, options) => openApp(t, suite.browser, suite.baseUrl, options);
  return suite;
}

// Tests of one file share the browser and run a few at a time, each in its own context.
export const PARALLEL = { concurrency: 2 };
