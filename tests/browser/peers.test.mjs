// The Peers page: the disconnected and empty panels, the cards of direct and relayed peers in
// their order, and the 2,000 ms refresh while connected (timers driven by a fake page clock).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeNative } from './support/fake_native.mjs';
import { barrier, expectText, until, useBrowserSuite, PARALLEL } from './support/harness.mjs';

const suite = useBrowserSuite(before, after);

describe('Peers page', PARALLEL, () => {
  const ME = { connectionType: 'Local', deviceName: 'my-pc', isSelf: true, vpnIp: '10.10.0.2' };
  const DESK = { connectionType: 'Direct', deviceName: 'desk', vpnIp: '10.10.0.3' };
  const LAPTOP = { connectionType: 'Relay', deviceName: 'laptop', vpnIp: '10.10.0.4' };
  const NAMELESS = { connectionType: 'Relay', deviceName: '', vpnIp: '10.10.0.5' };

  const nav = (page, label) => page.locator('aside nav a', { hasText: label }).click();
  const refreshButton = (page) => page.getByRole('button', { name: 'Refresh Devices' });
  const cards = (page) => page.locator('main li');

  // The cards as the user reads them.
  function readCards(page) {
    return page.locator('main li').evaluateAll((items) =>
      items.map((item) => {
        const leaves = [...item.querySelectorAll('span, p')].filter((el) => el.childElementCount === 0 && el.textContent.trim() !== '');
        return leaves.map((el) => el.textContent);
      }),
    );
  }

  // Connects through the Dashboard's form and opens the Peers page.
  async function connectAndOpenPeers(page, native) {
    await native.waitForCalls('get_my_device_name');
    await page.getByLabel('Network Name').fill('lab');
    await page.getByLabel('Password').fill('pw');
    await page.getByRole('button', { name: 'Connect securely' }).click();
    await page.getByText('Click to Disconnect', { exact: true }).waitFor();
    await native.waitForCalls('sync_peers');
    await barrier(page);
    const syncsBefore = native.count('sync_peers');
    await nav(page, 'Peers');
    await page.getByRole('heading', { name: 'Peers', exact: true }).waitFor();
    return syncsBefore;
  }

  describe('display states', PARALLEL, () => {
    test('opened at /peers while not connected: "VPN Disconnected", and only the running state is asked', async (t) => {
      const { page, native } = await suite.open(t, { path: '/peers', native: { running: false, peers: [DESK] } });
      await page.getByText('VPN Disconnected', { exact: true }).waitFor();
      await page.getByText('Connect to a network to discover connected devices.', { exact: true }).waitFor();
      assert.equal(await refreshButton(page).isDisabled(), true);
      assert.equal(await refreshButton(page).getAttribute('title'), 'Refresh Devices');
      await refreshButton(page).click({ force: true });
      await barrier(page);
      assert.equal(native.count('sync_peers'), 0);
      assert.equal(native.count('get_status'), 1);
      assert.equal(await cards(page).count(), 0);
    });

    // A reload at /peers while connected (the page's own start reads the running state first).
    test('opened at /peers while connected: the cards at once, and the refresh runs', async (t) => {
      const native = new FakeNative({ running: true, peers: [DESK] });
      // The first drawing must not show the panel, not even for a moment.
      const { page } = await suite.open(t, {
        path: '/peers',
        fake: native,
        initScript: () => {
          window.__panelBeforeCards = false;
          const observer = new MutationObserver(() => {
            if (document.querySelector('main li')) observer.disconnect();
            else if (document.body?.textContent.includes('VPN Disconnected')) window.__panelBeforeCards = true;
          });
          observer.observe(document, { childList: true, subtree: true, characterData: true });
        },
      });
      await page.getByText('desk', { exact: true }).waitFor();
      assert.equal(await page.evaluate(() => window.__panelBeforeCards), false, 'the "VPN Disconnected" panel showed first');
      assert.equal(native.names()[0], 'get_status', native.names().join());
      assert.equal(await refreshButton(page).isEnabled(), true);
      await native.waitForCalls('sync_peers', 2);
    });

    test('an entry without a VPN address shows no address at all', async (t) => {
      const native = new FakeNative({ peers: [{ connectionType: 'Direct', deviceName: 'no-address' }, { ...DESK, vpnIp: '' }, { ...LAPTOP, vpnIp: null }] });
      const { page } = await suite.open(t, { fake: native });
      await connectAndOpenPeers(page, native);
      await until(async () => (await cards(page).count()) === 4, 'four cards');
      assert.deepEqual(await readCards(page), [
        ['LAB-PC', 'You', '(10.10.0.2)', 'This Device', 'Online'],
        ['no-address', 'Direct', 'Direct Connection', 'Direct'],
        ['desk', 'Direct', 'Direct Connection', 'Direct'],
        ['laptop', 'Relay', 'Relay Connection', 'Relay'],
      ]);
      assert.doesNotMatch(await page.locator('main').textContent(), /\(\s*\)|undefined|null/);
    });

    test('own entry first, the others in the order of the answer; direct and relayed peers told apart', async (t) => {
      const native = new FakeNative({ peers: [DESK, ME, LAPTOP, NAMELESS], selfEntry: false });
      const { page } = await suite.open(t, { fake: native });
      await connectAndOpenPeers(page, native);
      await until(async () => (await cards(page).count()) === 4, 'four cards');
      assert.deepEqual(await readCards(page), [
        ['my-pc', 'You', '(10.10.0.2)', 'This Device', 'Online'],
        ['desk', 'Direct', '(10.10.0.3)', 'Direct Connection', 'Direct'],
        ['laptop', 'Relay', '(10.10.0.4)', 'Relay Connection', 'Relay'],
        ['Unknown Device', 'Relay', '(10.10.0.5)', 'Relay Connection', 'Relay'],
      ]);
      // Green for direct, amber for relayed: the status words and the badges.
      const colours = await page.locator('main li').evaluateAll((items) =>
        items.map((item) => {
          const leaves = [...item.querySelectorAll('span')].filter((el) => el.childElementCount === 0 && el.textContent.trim() !== '');
          return getComputedStyle(leaves[leaves.length - 1]).color;
        }),
      );
      const emerald600 = 'rgb(5, 150, 105)';
      const amber600 = 'rgb(217, 119, 6)';
      assert.deepEqual(colours, [emerald600, emerald600, amber600, amber600]);
      const badgeClass = (name) => page.locator('main li').filter({ hasText: name }).getByText(name === 'desk' ? 'Direct' : 'Relay', { exact: true }).first().getAttribute('class');
      assert.match(await badgeClass('desk'), /emerald/);
      assert.match(await badgeClass('laptop'), /amber/);
      // Nothing else of an entry is shown: no endpoint, key or identifier, and no count.
      const text = await page.locator('main').textContent();
      assert.doesNotMatch(text, /203\.0\.113|peer-key|00000000-0000/);
    });

    test('only the own entry: one card, no empty panel; an empty list: "No Other Devices Found"', async (t) => {
      const native = new FakeNative();
      const { page } = await suite.open(t, { fake: native });
      await connectAndOpenPeers(page, native);
      await until(async () => (await cards(page).count()) === 1, 'one card');
      assert.deepEqual(await readCards(page), [['LAB-PC', 'You', '(10.10.0.2)', 'This Device', 'Online']]);
      assert.equal(await page.getByText('No Other Devices Found').count(), 0);

      native.selfEntry = false;
      await refreshButton(page).click();
      await page.getByText('No Other Devices Found', { exact: true }).waitFor();
      await page.getByText('You are the only one on this network right now.', { exact: true }).waitFor();
      assert.equal(await refreshButton(page).isEnabled(), true);
    });

    test('device names are shown as text, never as markup', async (t) => {
      const hostile = { connectionType: 'Direct', deviceName: '<img src=x onerror="window.__injected=1">', vpnIp: '10.10.0.9' };
      const native = new FakeNative({ peers: [hostile] });
      const { page } = await suite.open(t, { fake: native });
      await connectAndOpenPeers(page, native);
      await page.getByText(hostile.deviceName, { exact: true }).waitFor();
      assert.equal(await page.locator('main img').count(), 0);
      assert.equal(await page.evaluate(() => window.__injected), undefined);
    });
  });

  describe('refresh', PARALLEL, () => {
    test('at once when shown, every 2,000 ms while shown, never while another page is shown', async (t) => {
      const native = new FakeNative({ peers: [DESK] });
      const { page } = await suite.open(t, { fake: native, clock: true });
      let expected = (await connectAndOpenPeers(page, native)) + 1;
      await native.waitForCalls('sync_peers', expected);
      const ticks = async (ms, more) => {
        await page.clock.runFor(ms);
        await barrier(page);
        expected += more;
        assert.equal(native.count('sync_peers'), expected, `after ${ms} ms`);
      };
      await ticks(1_999, 0);
      await ticks(1, 1);
      await ticks(4_000, 2);

      // Two presses in quick succession make two calls and do not shift the timer.
      await ticks(500, 0);
      await refreshButton(page).click();
      await refreshButton(page).click();
      await barrier(page);
      expected += 2;
      assert.equal(native.count('sync_peers'), expected);
      await ticks(1_499, 0);
      await ticks(1, 1);

      await nav(page, 'Settings');
      await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor();
      await ticks(10_000, 0);
      await nav(page, 'Dashboard');
      await page.getByText('Click to Disconnect', { exact: true }).waitFor();
      await native.waitForCalls('get_my_device_name', 3);
      expected = native.count('sync_peers');  // the Dashboard's status check syncs too
      await ticks(10_000, 0);

      await nav(page, 'Peers');
      expected += 1;
      await native.waitForCalls('sync_peers', expected);
      await ticks(2_000, 1);
    });

    test('a failed refresh changes nothing on the page and the next tick tries again', async (t) => {
      const native = new FakeNative({ peers: [DESK, LAPTOP] });
      const { page, consoleLines } = await suite.open(t, { fake: native, clock: true });
      await connectAndOpenPeers(page, native);
      await until(async () => (await cards(page).count()) === 3, 'three cards');
      const before = await readCards(page);
      native.fail('sync_peers', 'A server error occurred. Please try again later.', 2);
      const count = native.count('sync_peers');
      await page.clock.runFor(4_000);
      await barrier(page);
      assert.equal(native.count('sync_peers'), count + 2);
      await until(() => consoleLines.filter((l) => l.type === 'error' && l.text.startsWith('Failed to sync peers:')).length >= 2, 'two console errors');
      assert.deepEqual(await readCards(page), before);

      // The next successful answer replaces the list.
      native.peers = [LAPTOP];
      await page.clock.runFor(2_000);
      await until(async () => (await cards(page).count()) === 2, 'the new list');
      assert.deepEqual((await readCards(page)).map((c) => c[0]), ['LAB-PC', 'laptop']);
    });

    test('turning connected while shown: one call at once and the timer starts', async (t) => {
      const native = new FakeNative({ peers: [DESK] });
      const { page } = await suite.open(t, { fake: native, clock: true });
      await native.waitForCalls('get_my_device_name');
      const heldJoin = native.hold('join_network');
      await page.getByLabel('Network Name').fill('lab');
      await page.getByLabel('Password').fill('pw');
      await page.getByRole('button', { name: 'Connect securely' }).click();
      await heldJoin.started;
      await nav(page, 'Peers');
      await page.getByText('VPN Disconnected', { exact: true }).waitFor();
      await page.clock.runFor(4_000);
      await barrier(page);
      assert.equal(native.count('sync_peers'), 0);
      heldJoin.release();
      await page.getByText('desk', { exact: true }).waitFor();
      // The page's own call at once, and the one that ends the join.
      await native.waitForCalls('sync_peers', 2);
      await barrier(page);
      assert.equal(native.count('sync_peers'), 2);
      await page.clock.runFor(2_000);
      await barrier(page);
      assert.equal(native.count('sync_peers'), 3);
    });

    test('turning disconnected while shown: the panel replaces the cards and the calls stop', async (t) => {
      const native = new FakeNative({ peers: [DESK] });
      const { page } = await suite.open(t, { fake: native, clock: true });
      await native.waitForCalls('get_my_device_name');
      await page.getByLabel('Network Name').fill('lab');
      await page.getByLabel('Password').fill('pw');
      await page.getByRole('button', { name: 'Connect securely' }).click();
      await page.getByText('Click to Disconnect', { exact: true }).waitFor();
      await native.waitForCalls('sync_peers');
      const heldStop = native.hold('stop_vpn');
      await page.getByRole('button', { name: 'Disconnect' }).click();
      await heldStop.started;
      await nav(page, 'Peers');
      await page.getByText('desk', { exact: true }).waitFor();
      heldStop.release();
      await page.getByText('VPN Disconnected', { exact: true }).waitFor();
      assert.equal(await refreshButton(page).isDisabled(), true);
      await barrier(page);
      const count = native.count('sync_peers');
      await page.clock.runFor(10_000);
      await barrier(page);
      assert.equal(native.count('sync_peers'), count);
    });

    test('a stop the page did not ask for: the next refresh shows it everywhere at once', async (t) => {
      const native = new FakeNative({ peers: [DESK] });
      const { page, consoleLines } = await suite.open(t, { fake: native, clock: true });
      await connectAndOpenPeers(page, native);
      await page.getByText('desk', { exact: true }).waitFor();
      await barrier(page);
      native.stopByItself();  // the server blocked this device
      const count = native.count('sync_peers');
      await page.clock.runFor(2_000);
      await page.getByText('VPN Disconnected', { exact: true }).waitFor();
      assert.equal(await cards(page).count(), 0);
      assert.equal(await refreshButton(page).isDisabled(), true);
      assert.ok(consoleLines.some((l) => l.text.startsWith('Failed to sync peers:') && l.text.includes('Connection is not active!')));
      // No more calls.
      await page.clock.runFor(10_000);
      await barrier(page);
      assert.equal(native.count('sync_peers'), count + 1);

      // Settings is unlocked, and the Dashboard shows the form with a status line that no longer
      // speaks of the connection.
      await nav(page, 'Settings');
      await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor();
      assert.equal(await page.getByRole('button', { name: 'Reset to Defaults' }).isEnabled(), true);
      assert.equal(await page.getByText('Please disconnect the VPN to change network settings.').count(), 0);
      await nav(page, 'Dashboard');
      await page.getByRole('button', { name: 'Connect securely' }).waitFor();
      await expectText(page.getByRole('status'), 'Connection is not active!');
    });

    test('a refresh that fails for another reason keeps the connection and the cards', async (t) => {
      const native = new FakeNative({ peers: [DESK] });
      const { page } = await suite.open(t, { fake: native, clock: true });
      await connectAndOpenPeers(page, native);
      await page.getByText('desk', { exact: true }).waitFor();
      native.fail('sync_peers', 'Unable to connect to the network server. Please check your internet connection or the server address.', 3);
      const count = native.count('sync_peers');
      await page.clock.runFor(6_000);
      await barrier(page);
      assert.equal(native.count('sync_peers'), count + 3);
      await expectText(page.getByText('desk', { exact: true }), 'desk');
      assert.equal(await refreshButton(page).isEnabled(), true);
    });
  });
});
