// The frame around the pages: the served files, the start page, routes and deep links, the
// sidebar and its version line, the colour theme and the key filter.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { documentThemeClasses, expectText, settle, until, useBrowserSuite, PARALLEL } from './support/harness.mjs';

const suite = useBrowserSuite(before, after);

describe('frame', PARALLEL, () => {  const SCRIPT = '/assets/index-e0e7f8c8.js';
  const STYLE = '/assets/index-b4adbed7.css';

  function distFile(key) {
    return readFileSync(join(process.env.VEZ_PAGE_DIST, key));
  }

  describe('served page files', PARALLEL, () => {
    const cases = [
      { path: '/', key: '/index.html', type: 'text/html' },
      { path: '/index.html', key: '/index.html', type: 'text/html' },
      { path: '/peers', key: '/index.html', type: 'text/html' },
      { path: '/settings', key: '/index.html', type: 'text/html' },
      { path: '/settings/', key: '/index.html', type: 'text/html' },
      { path: SCRIPT, key: SCRIPT, type: 'text/javascript' },
      { path: '/assets/index%2De0e7f8c8.js', key: SCRIPT, type: 'text/javascript' },
      { path: STYLE, key: STYLE, type: 'text/css' },
      { path: '/favicon.ico', key: '/index.html', type: 'text/html' },
    ];
    for (const { path, key, type } of cases) {
      test(`${path} is answered with ${key} as ${type}`, async () => {
        const response = await fetch(suite.baseUrl + path);
        assert.equal(response.status, 200);
        assert.equal(response.headers.get('content-type'), type);
        assert.equal(response.headers.get('content-security-policy'), null);
        assert.deepEqual(Buffer.from(await response.arrayBuffer()), distFile(key));
      });
    }

    test('the page loads the script and the style sheet and nothing else', async (t) => {
      const requested = [];
      const { page } = await suite.open(t, { path: '/settings', waitForReady: false });
      page.on('request', (request) => requested.push(new URL(request.url()).pathname));
      await page.reload();
      await page.locator('aside nav').waitFor();
      await settle(page);
      assert.deepEqual([...new Set(requested)].sort(), ['/settings', STYLE, SCRIPT].sort());
    });
  });

  test('start page: language, head in order, body classes, one root', async (t) => {
    const { page } = await suite.open(t, { waitForReady: false });
    const html = readFileSync(join(process.env.VEZ_PAGE_DIST, 'index.html'), 'utf8');
    const shape = await page.evaluate((source) => {
      const doc = new DOMParser().parseFromString(source, 'text/html');
      return {
        lang: doc.documentElement.lang,
        head: [...doc.head.children].map((el) => {
          if (el.tagName === 'META') return el.getAttribute('charset') ? `charset ${el.getAttribute('charset')}` : `${el.name} ${el.content}`;
          if (el.tagName === 'TITLE') return `title ${el.textContent}`;
          if (el.tagName === 'SCRIPT') return `script ${el.type} ${el.hasAttribute('crossorigin')} ${el.getAttribute('src')}`;
          if (el.tagName === 'LINK') return `link ${el.rel} ${el.getAttribute('href')}`;
          return el.tagName;
        }),
        bodyClass: doc.body.className,
        bodyChildren: [...doc.body.children].map((el) => `${el.tagName}#${el.id}:${el.childNodes.length}`),
      };
    }, html);
    assert.equal(shape.lang, 'en');
    assert.deepEqual(shape.head, [
      'charset UTF-8',
      'viewport width=device-width, initial-scale=1.0',
      'title VIZARA VEZ',
      `script module true ${SCRIPT}`,
      `link stylesheet ${STYLE}`,
    ]);
    assert.equal(shape.bodyClass, 'bg-slate-900 text-white antialiased');
    assert.deepEqual(shape.bodyChildren, ['DIV#root:0']);
    assert.equal(await page.title(), 'VIZARA VEZ');
  });

  describe('routes and deep links', PARALLEL, () => {
    const entries = ['Dashboard', 'Peers', 'Settings'];
    // The location changes before the sidebar renders again: wait for the highlight to settle.
    const highlights = async (page) => {
      const found = {};
      for (const entry of entries) {
        const link = page.locator('aside nav a', { hasText: entry });
        const classes = (await link.getAttribute('class')).split(/\s+/);
        found[entry] = ['bg-indigo-500/10', 'text-indigo-600', 'dark:text-indigo-400', 'font-medium'].every((c) => classes.includes(c));
      }
      return found;
    };
    const activeOnly = async (page, label) => {
      const expected = Object.fromEntries(entries.map((entry) => [entry, entry === label]));
      let found = {};
      await until(async () => {
        found = await highlights(page);
        return entries.every((entry) => found[entry] === expected[entry]);
      }, `only ${label} highlighted`).catch(() => {});
      assert.deepEqual(found, expected, `highlights at ${page.url()}`);
    };

    const deepLinks = [
      { path: '/', heading: null, active: 'Dashboard' },
      { path: '/peers', heading: 'Peers', active: 'Peers' },
      { path: '/settings', heading: 'Settings', active: 'Settings' },
    ];
    for (const { path, heading, active } of deepLinks) {
      test(`a reload at ${path} shows that page with only "${active}" highlighted`, async (t) => {
        const { page } = await suite.open(t, { path });
        assert.equal(new URL(page.url()).pathname, path);
        if (heading) await page.getByRole('heading', { level: 2, name: heading, exact: true }).waitFor();
        else await page.getByRole('button', { name: 'Connect securely' }).waitFor();
        await activeOnly(page, active);
      });
    }

    // Paths are matched exactly: "/peers/" names no page either.
    const redirects = ['/x', '/index.html', '/Peers', '/settings/extra', '/peers/'];
    for (const path of redirects) {
      test(`${path} ends at "/" with the Dashboard and leaves no history entry`, async (t) => {
        const { page } = await suite.open(t, { path: '/settings' });
        await page.goto(path);
        await until(() => new URL(page.url()).pathname === '/', 'redirect to /', 3_000);
        await page.getByRole('button', { name: 'Connect securely' }).waitFor();
        await activeOnly(page, 'Dashboard');
        await page.goBack();
        await until(() => new URL(page.url()).pathname === '/settings', 'back at /settings');
      });
    }

    test('the sidebar moves between pages without reloading the document', async (t) => {
      const { page, native } = await suite.open(t);
      await page.evaluate(() => (window.__sameDocument = true));
      for (const [label, path] of [['Peers', '/peers'], ['Settings', '/settings'], ['Dashboard', '/']]) {
        await page.locator('aside nav a', { hasText: label }).click();
        await until(() => new URL(page.url()).pathname === path, `at ${path}`);
        await activeOnly(page, label);
      }
      assert.equal(await page.evaluate(() => window.__sameDocument), true);
      assert.equal(native.count('get_app_version'), 1, 'the version is asked once per page load');
    });
  });

  describe('version line', PARALLEL, () => {
    test('reads "Version 1.0.0" until the version arrives, then "Version 1.0.28"', async (t) => {
      const suiteFake = await import('./support/fake_native.mjs');
      const native = new suiteFake.FakeNative();
      const held = native.hold('get_app_version');
      const { page } = await suite.open(t, { fake: native });
      await held.started;
      await expectText(page.locator('aside > div').last(), 'Version 1.0.0');
      held.release();
      await expectText(page.locator('aside > div').last(), 'Version 1.0.28');
    });

    test('keeps "Version 1.0.0" when the version query fails, and says so on the console', async (t) => {
      const { FakeNative } = await import('./support/fake_native.mjs');
      const native = new FakeNative();
      native.fail('get_app_version', 'no version here');
      const { page, consoleLines } = await suite.open(t, { fake: native });
      await until(() => consoleLines.some((l) => l.type === 'error' && l.text.startsWith('Failed to get app version:') && l.text.includes('no version here')), 'console error');
      await expectText(page.locator('aside > div').last(), 'Version 1.0.0');
    });
  });

  describe('colour theme', PARALLEL, () => {
    test('"system" follows the operating system, without a reload', async (t) => {
      const { page } = await suite.open(t, { colorScheme: 'dark' });
      assert.deepEqual(await documentThemeClasses(page), ['dark']);
      await page.evaluate(() => (window.__sameDocument = true));
      await page.emulateMedia({ colorScheme: 'light' });
      await until(async () => (await documentThemeClasses(page)).join() === 'light', 'light');
      await page.emulateMedia({ colorScheme: 'dark' });
      await until(async () => (await documentThemeClasses(page)).join() === 'dark', 'dark again');
      assert.equal(await page.evaluate(() => window.__sameDocument), true);
    });

    test('a chosen theme ignores the operating system; "system" follows it again at once', async (t) => {
      const { page, native } = await suite.open(t, { path: '/settings', colorScheme: 'dark' });
      await native.waitForCalls('get_my_device_name');
      await settle(page);
      // Record every state of the document element's classes.
      await page.evaluate(() => {
        window.__themeStates = [];
        new MutationObserver(() => window.__themeStates.push(document.documentElement.className)).observe(
          document.documentElement, { attributes: true, attributeFilter: ['class'] });
      });
      const callsBefore = native.calls.length;
      await page.getByRole('button', { name: 'Light', exact: true }).click();
      await until(async () => (await documentThemeClasses(page)).join() === 'light', 'light');
      await page.getByRole('button', { name: 'Dark', exact: true }).click();
      await until(async () => (await documentThemeClasses(page)).join() === 'dark', 'dark');
      await page.emulateMedia({ colorScheme: 'light' });
      await settle(page);
      assert.deepEqual(await documentThemeClasses(page), ['dark'], 'a switch of the system keeps "dark"');
      await page.getByRole('button', { name: 'System', exact: true }).click();
      await until(async () => (await documentThemeClasses(page)).join() === 'light', 'system now light');
      const states = await page.evaluate(() => window.__themeStates);
      for (const state of states) {
        const classes = state.split(/\s+/);
        assert.ok(!(classes.includes('light') && classes.includes('dark')), `both classes at once: ${state}`);
      }
      assert.equal(native.calls.length, callsBefore, 'choosing a theme sends no command');
    });

    test('the dark styles follow the class: the frame turns slate-950', async (t) => {
      const { page } = await suite.open(t, { path: '/settings', colorScheme: 'light' });
      const frameBackground = () => page.evaluate(() => getComputedStyle(document.querySelector('#root > div')).backgroundColor);
      assert.equal(await frameBackground(), 'rgb(255, 255, 255)');
      await page.getByRole('button', { name: 'Dark', exact: true }).click();
      await until(async () => (await frameBackground()) === 'rgb(2, 6, 23)', 'slate-950 frame');
      // The bare body under the frame stays slate-900 whatever the theme.
      assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(15, 23, 42)');
    });

    test('a reload starts at "system" again, whatever was chosen', async (t) => {
      const { page } = await suite.open(t, { path: '/settings', colorScheme: 'light' });
      await page.getByRole('button', { name: 'Dark', exact: true }).click();
      await until(async () => (await documentThemeClasses(page)).join() === 'dark', 'dark');
      await page.reload();
      await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor();
      assert.deepEqual(await documentThemeClasses(page), ['light']);
      assert.equal(await page.getByRole('button', { name: 'System', exact: true }).getAttribute('aria-pressed'), 'true');
    });
  });

  describe('key filter', PARALLEL, () => {
    test('F11 and Alt+Enter lose their default action; other keys keep it and all keys propagate', async (t) => {
      const { page } = await suite.open(t);
      const outcome = await page.evaluate(() => {
        const keys = [
          { key: 'F11' },
          { key: 'Enter', altKey: true },
          { key: 'Enter', altKey: true, ctrlKey: true },
          { key: 'Enter', altKey: true, shiftKey: true },
          { key: 'Enter' },
          { key: 'F5' },
          { key: 'a', altKey: true },
          { key: 'F12' },
        ];
        return keys.map((init) => {
          let seenAfterFilter = false;
          const listener = () => (seenAfterFilter = true);
          window.addEventListener('keydown', listener);
          const event = new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true });
          document.body.dispatchEvent(event);
          window.removeEventListener('keydown', listener);
          return { ...init, prevented: event.defaultPrevented, propagated: seenAfterFilter };
        });
      });
      const prevented = outcome.filter((o) => o.prevented).map((o) => JSON.stringify(o));
      assert.deepEqual(outcome.map((o) => o.prevented), [true, true, true, true, false, false, false, false], prevented.join());
      assert.ok(outcome.every((o) => o.propagated));
    });

    test('Alt+Enter in a connect form field does not submit it; Enter does', async (t) => {
      const { page, native } = await suite.open(t);
      await page.getByLabel('Network Name').fill('lab');
      await page.getByLabel('Password').fill('pw');
      await page.getByLabel('Password').press('Alt+Enter');
      await page.getByLabel('Network Name').press('Control+Alt+Enter');
      await settle(page);
      assert.equal(native.count('join_network'), 0);
      await page.getByLabel('Password').press('Enter');
      await native.waitForCalls('join_network');
      assert.deepEqual(native.callsOf('join_network')[0].args, { networkName: 'lab', password: 'pw' });
    });
  });

  test('the page writes nothing to its storage areas or cookies', async (t) => {
    const { page } = await suite.open(t, { path: '/settings' });
    await page.getByRole('button', { name: 'Dark', exact: true }).click();
    await page.locator('aside nav a', { hasText: 'Dashboard' }).click();
    await page.getByLabel('Network Name').fill('lab');
    await page.getByLabel('Password').fill('pw');
    await page.getByRole('button', { name: 'Connect securely' }).click();
    await page.getByText('Click to Disconnect').waitFor();
    const stored = await page.evaluate(() => ({ local: localStorage.length, session: sessionStorage.length, cookie: document.cookie }));
    assert.deepEqual(stored, { local: 0, session: 0, cookie: '' });
  });
});
