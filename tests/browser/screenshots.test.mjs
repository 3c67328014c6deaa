// Screenshots of every page at the window's size (800 x 590) in both themes, written to the
// build's browser-artifacts folder for a person to look at.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { FakeNative } from './support/fake_native.mjs';
import { artifactPath, barrier, documentThemeClasses, settle, useBrowserSuite, WINDOW, PARALLEL } from './support/harness.mjs';

const suite = useBrowserSuite(before, after);

describe('screenshots', PARALLEL, () => {
  const PEERS = [
    { connectionType: 'Direct', deviceName: 'design-studio', vpnIp: '10.10.0.3' },
    { connectionType: 'Relay', deviceName: 'home-nas', vpnIp: '10.10.0.4' },
    { connectionType: 'Relay', deviceName: '', vpnIp: '10.10.0.5' },
  ];
  const CONFIG = { network_name: 'lab', network_password: 'pw', device_name: 'my-laptop', mtu: 1240, auto_start: true };

  const nav = (page, label) => page.locator('aside nav a', { hasText: label }).click();

  function pngSize(path) {
    const png = readFileSync(path);
    assert.equal(png.subarray(1, 4).toString(), 'PNG');
    return { width: png.readUInt32BE(16), height: png.readUInt32BE(20) };
  }

  async function shoot(page, name) {
    await settle(page);
    // Animations (pulsing icons, the ring of the power button) stop at their start for a still.
    const path = artifactPath(`${name}.png`);
    await page.screenshot({ path, animations: 'disabled' });
    assert.deepEqual(pngSize(path), WINDOW);
  }

  for (const theme of ['light', 'dark']) {
    describe(`${theme} theme`, PARALLEL, () => {
      test('every page, disconnected and connected', async (t) => {
        const native = new FakeNative({ config: CONFIG, peers: PEERS });
        const { page } = await suite.open(t, { fake: native, colorScheme: theme });
        assert.deepEqual(await documentThemeClasses(page), [theme]);
        await native.waitForCalls('get_my_device_name');
        await barrier(page);
        await shoot(page, `${theme}-dashboard-disconnected`);

        await nav(page, 'Peers');
        await page.getByText('VPN Disconnected', { exact: true }).waitFor();
        await shoot(page, `${theme}-peers-disconnected`);

        await nav(page, 'Settings');
        await native.waitForCalls('get_my_device_name', 2);
        await shoot(page, `${theme}-settings`);
        await page.locator('main').evaluate((main) => main.scrollTo(0, main.scrollHeight));
        await shoot(page, `${theme}-settings-bottom`);

        await nav(page, 'Dashboard');
        const heldJoin = native.hold('join_network');
        await page.getByRole('button', { name: 'Connect securely' }).click();
        await heldJoin.started;
        await page.getByTestId('busy-mark').waitFor();
        await shoot(page, `${theme}-dashboard-connecting`);
        heldJoin.release();
        await page.getByText('Click to Disconnect', { exact: true }).waitFor();
        await native.waitForCalls('sync_peers');
        await shoot(page, `${theme}-dashboard-connected`);

        await nav(page, 'Peers');
        await page.getByText('design-studio', { exact: true }).waitFor();
        await shoot(page, `${theme}-peers-connected`);

        await nav(page, 'Settings');
        await page.getByText('Please disconnect the VPN to change network settings.', { exact: true }).waitFor();
        await shoot(page, `${theme}-settings-locked`);
      });
    });
  }
});
