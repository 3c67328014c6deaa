// The Dashboard: first start, the connect form and its refusals, the connection view, the
// disconnect, and the automatic connection at launch.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeNative, INTERNAL_ERROR } from './support/fake_native.mjs';
import { expectText, expectValue, settle, until, useBrowserSuite, PARALLEL } from './support/harness.mjs';

const suite = useBrowserSuite(before, after);

describe('Dashboard page', PARALLEL, () => {
  const REMEMBERED = { network_name: 'lab', network_password: 'pw' };
  const PEERS = [
    { connectionType: 'Direct', deviceName: 'desk', vpnIp: '10.10.0.3' },
    { connectionType: 'Relay', deviceName: 'laptop', vpnIp: '10.10.0.4' },
  ];

  const form = (page) => ({
    name: page.getByLabel('Network Name'),
    password: page.getByLabel('Password'),
    device: page.getByLabel('Device Name'),
    connect: page.getByRole('button', { name: 'Connect securely' }),
  });
  const statusBox = (page) => page.getByRole('status');
  const connectedView = (page) => page.getByText('Click to Disconnect', { exact: true });
  const powerButton = (page) => page.getByRole('button', { name: 'Disconnect' });

  // The text of the element that follows the one whose own text is `label` (a row of the
  // connection details).
  const valueBeside = (page, label) =>
    page.evaluate((text) => {
      const labelElement = [...document.querySelectorAll('main *')].find((el) => el.childElementCount === 0 && el.textContent === text);
      return labelElement?.nextElementSibling?.textContent ?? null;
    }, label);

  async function connectByForm(page, native, { name = 'lab', password = 'pw', device = null } = {}) {
    const f = form(page);
    await native.waitForCalls('get_my_device_name');
    await settle(page);
    await f.name.fill(name);
    await f.password.fill(password);
    if (device !== null) await f.device.fill(device);
    await f.connect.click();
  }

  describe('first start', PARALLEL, () => {
    test('the form shows with empty fields and no status box; the device name arrives', async (t) => {
      const { page, native } = await suite.open(t, { native: { config: null } });
      const f = form(page);
      await native.waitForCalls('get_my_device_name');
      await expectValue(f.device, 'LAB-PC');
      assert.equal(await f.name.inputValue(), '');
      assert.equal(await f.password.inputValue(), '');
      assert.equal(await f.name.getAttribute('placeholder'), 'e.g. MySecretLair');
      assert.equal(await f.password.getAttribute('placeholder'), '\u2022'.repeat(8));
      assert.equal(await f.password.getAttribute('type'), 'password');
      assert.equal(await f.device.getAttribute('placeholder'), 'e.g. My-Laptop');
      assert.equal(await f.name.evaluate((el) => el.required), true);
      assert.equal(await f.password.evaluate((el) => el.required), true);
      assert.equal(await f.device.evaluate((el) => el.required), false);
      assert.equal(await statusBox(page).count(), 0);
      await page.getByRole('heading', { name: 'VIZARA VEZ', level: 2 }).waitFor();
      // The start's reading of the running state, the page's status check, then the
      // configuration; nothing connects by itself.
      const opening = native.names().filter((n) => n !== 'get_app_version');
      assert.deepEqual(opening, ['get_status', 'get_status', 'load_config', 'get_auto_start_setting', 'get_auto_connect_setting', 'get_my_device_name']);
    });

    // A corrupt or unreadable configuration file: the form stays empty, and the status line says
    // why, with the command's text unchanged.
    const unreadable = [
      'Failed to parse the configuration file: expected value at line 1 column 1',
      'Failed to unprotect the configuration file: The data is invalid. (os error 13)',
    ];
    for (const text of unreadable) {
      test(`a configuration that cannot be read shows "${text}"`, async (t) => {
        const native = new FakeNative({ config: REMEMBERED });
        native.fail('load_config', text, Infinity);
        const { page, consoleLines } = await suite.open(t, { fake: native });
        await expectText(statusBox(page), text);
        assert.equal(await form(page).name.inputValue(), '');
        assert.equal(native.count('get_my_device_name'), 0);
        assert.ok(consoleLines.some((l) => l.type === 'error' && l.text.startsWith('Failed to load config')));
        // Settings asks again, and the line stays the command's text.
        await page.locator('aside nav a', { hasText: 'Settings' }).click();
        await native.waitForCalls('load_config', 2);
        await page.locator('aside nav a', { hasText: 'Dashboard' }).click();
        await native.waitForCalls('load_config', 3);
        await expectText(statusBox(page), text);
      });
    }

    test('a remembered network fills the form once the configuration arrives', async (t) => {
      const { page, native } = await suite.open(t, { native: { config: { ...REMEMBERED, device_name: 'studio' } } });
      await native.waitForCalls('get_my_device_name');
      const f = form(page);
      await expectValue(f.name, 'lab');
      await expectValue(f.password, 'pw');
      await expectValue(f.device, 'studio');
      assert.equal(native.count('join_network'), 0, 'auto-connect is off');
    });

    test('a name typed before the configuration stays; a typed device name is replaced', async (t) => {
      const native = new FakeNative({ config: REMEMBERED });
      const heldConfig = native.hold('load_config');
      const { page } = await suite.open(t, { fake: native });
      const f = form(page);
      await heldConfig.started;
      await f.name.fill('typed-net');
      await f.device.fill('my-own');
      heldConfig.release();
      await native.waitForCalls('get_my_device_name');
      await expectValue(f.device, 'LAB-PC');
      await expectValue(f.password, 'pw');
      assert.equal(await f.name.inputValue(), 'typed-net');
    });
  });

  describe('connect', PARALLEL, () => {
    test('the form sends the device name, then joins; the view turns into the connection view', async (t) => {
      const native = new FakeNative({ config: null, peers: PEERS });
      const { page } = await suite.open(t, { fake: native });
      const heldJoin = native.hold('join_network');
      await connectByForm(page, native, { device: 'workstation' });
      await heldJoin.started;
      await expectText(statusBox(page), 'Connecting to network...');
      assert.equal(await form(page).name.isEditable(), true, 'the form stays editable while joining');
      heldJoin.release();
      await connectedView(page).waitFor();
      await expectText(statusBox(page), 'Connected to network lab (Network IP: 10.10.0.2)');
      // The view may show the connection before its first peer refresh has gone out.
      await native.waitForCalls('sync_peers');

      const sinceSubmit = native.names().slice(native.names().indexOf('update_device_name'));
      assert.deepEqual(sinceSubmit.slice(0, 5), ['update_device_name', 'join_network', 'get_public_endpoint', 'get_nat_info', 'sync_peers']);
      assert.deepEqual(native.callsOf('update_device_name')[0].args, { name: 'workstation' });
      assert.deepEqual(native.callsOf('join_network')[0].args, { networkName: 'lab', password: 'pw' });

      await page.getByText('Secure', { exact: true }).waitFor();
      assert.equal(await page.getByRole('heading', { level: 2 }).textContent(), 'Status: Secure');
      assert.equal(await page.getByText('Secure', { exact: true }).evaluate((el) => getComputedStyle(el).color), 'rgb(34, 197, 94)');
      await page.getByText('lab', { exact: true }).waitFor();
      await page.getByText('Connection Details', { exact: true }).waitFor();
      assert.equal(await valueBeside(page, 'Network IP'), '10.10.0.2');
      assert.equal(await valueBeside(page, 'Device'), 'workstation');
      assert.equal(await valueBeside(page, 'Security'), 'Encrypted');
    });

    test('texts go out as typed, untrimmed, and an empty device name is sent too', async (t) => {
      const native = new FakeNative({ networks: { ' lab ': { password: ' p w ', vpnIp: '10.1.0.9' } } });
      const { page } = await suite.open(t, { fake: native });
      await connectByForm(page, native, { name: ' lab ', password: ' p w ', device: '' });
      await connectedView(page).waitFor();
      assert.deepEqual(native.callsOf('update_device_name')[0].args, { name: '' });
      assert.deepEqual(native.callsOf('join_network')[0].args, { networkName: ' lab ', password: ' p w ' });
    });

    test('an empty network name or password sends nothing', async (t) => {
      const { page, native } = await suite.open(t);
      const f = form(page);
      await native.waitForCalls('get_my_device_name');
      await f.connect.click();
      await f.password.fill('pw');
      await f.connect.click();
      await f.password.fill('');
      await f.name.fill('lab');
      await f.password.press('Enter');
      await settle(page);
      assert.equal(native.count('update_device_name'), 0);
      assert.equal(native.count('join_network'), 0);
      assert.equal(await f.password.evaluate((el) => el.validity.valueMissing), true);
    });

    test('a failed device-name update does not stop the join', async (t) => {
      const { page, native } = await suite.open(t);
      native.fail('update_device_name', 'disk is full');
      await connectByForm(page, native, { device: 'x' });
      await connectedView(page).waitFor();
      await expectText(statusBox(page), 'Connected to network lab (Network IP: 10.10.0.2)');
      assert.equal(native.count('join_network'), 1);
    });

    // Every refusal of join_network is shown unchanged, without a prefix; the form keeps its texts.
    const refusals = [
      'Connection is already active!',
      'Unable to connect to the network server. Please check your internet connection or the server address.',
      'A server error occurred. Please try again later.',
      'Validation error: name is too short, password is required',
      'The network is currently full and cannot accept new devices.',
      'The specified network was not found. Please check the name and try again.',
      'This network name is already taken. Please choose a different name.',
      'Incorrect password. Please verify your credentials and try again.',
      'This device has been blocked from this network by the administrator.',
      'Server error: <b>maintenance</b> & more',
      'Failed to initialize the virtual network adapter. Please ensure you have administrative privileges.',
      'Failed to start the virtual network session. Please refer to logs.',
      'Failed to configure the virtual network interface IP address. Please ensure you are running as Administrator and try again.',
      INTERNAL_ERROR,
    ];
    test('each refusal of the join is shown unchanged and the form stays as typed', async (t) => {
      const { page, native } = await suite.open(t);
      const f = form(page);
      await native.waitForCalls('get_my_device_name');
      await f.name.fill('lab');
      await f.password.fill('pw');
      await f.device.fill('dev');
      for (const [index, text] of refusals.entries()) {
        native.fail('join_network', text);
        await f.connect.click();
        await native.waitForCalls('join_network', index + 1);
        await expectText(statusBox(page), text);
        assert.equal(await f.name.inputValue(), 'lab');
        assert.equal(await f.password.inputValue(), 'pw');
        assert.equal(await f.device.inputValue(), 'dev');
        assert.equal(await connectedView(page).count(), 0);
      }
      // Rendered as text: the server's markup shows as characters.
      assert.equal(await statusBox(page).locator('b').count(), 0);
      assert.equal(native.running, false);
      assert.equal(native.count('get_public_endpoint'), 0);
    });

    test('a failed public-endpoint query after a join shows its error and keeps the connection view', async (t) => {
      const { page, native } = await suite.open(t);
      native.fail('get_public_endpoint', 'endpoint unknown');
      await connectByForm(page, native);
      await expectText(statusBox(page), 'endpoint unknown');
      await connectedView(page).waitFor();
    });

    test('while a join runs the button is busy and takes no click; the form stays editable', async (t) => {
      const { page, native } = await suite.open(t);
      const heldJoin = native.hold('join_network');
      const f = form(page);
      assert.equal(await f.connect.isEnabled(), true);
      assert.equal(await f.connect.getAttribute('aria-busy'), 'false');
      assert.equal(await page.getByTestId('busy-mark').count(), 0);
      await connectByForm(page, native);
      await heldJoin.started;
      assert.equal(await f.connect.isDisabled(), true);
      assert.equal(await f.connect.getAttribute('aria-busy'), 'true');
      await page.getByTestId('busy-mark').waitFor();
      assert.equal(await f.connect.evaluate((el) => getComputedStyle(el).cursor), 'wait');
      // A click on the busy button and Enter in a field start nothing.
      await f.connect.click({ force: true });
      await f.password.press('Enter');
      await f.device.fill('typed-meanwhile');
      assert.equal(await f.device.inputValue(), 'typed-meanwhile');
      await settle(page);
      // Away from the page and back: the join is still under way.
      await page.locator('aside nav a', { hasText: 'Peers' }).click();
      await page.locator('aside nav a', { hasText: 'Dashboard' }).click();
      assert.equal(await form(page).connect.isDisabled(), true);
      await page.getByTestId('busy-mark').waitFor();
      heldJoin.release();
      await connectedView(page).waitFor();
      assert.equal(native.count('join_network'), 1);
    });

    test('the busy mark shows with animations off, and goes when the join is refused', async (t) => {
      const { page, native } = await suite.open(t);
      await page.emulateMedia({ reducedMotion: 'reduce' });
      const heldJoin = native.hold('join_network');
      native.fail('join_network', 'Incorrect password. Please verify your credentials and try again.');
      await connectByForm(page, native);
      await heldJoin.started;
      const mark = page.getByTestId('busy-mark');
      await mark.waitFor();
      const box = await mark.boundingBox();
      assert.ok(box && box.width >= 12 && box.height >= 12, JSON.stringify(box));
      heldJoin.release();
      await expectText(statusBox(page), 'Incorrect password. Please verify your credentials and try again.');
      await until(async () => (await form(page).connect.isEnabled()) && (await mark.count()) === 0, 'the button ready again');
      assert.equal(await form(page).connect.getAttribute('aria-busy'), 'false');
    });
  });

  describe('connection view', PARALLEL, () => {
    test('falls back to "Connected", "This Device" and "Connected Network"', async (t) => {
      // The page opens while the native side is connected; the configuration names no network,
      // the device name is empty and the peer list cannot be had.
      const native = new FakeNative({ running: true, config: { device_name: '' }, computerName: '' });
      native.fail('sync_peers', 'sync failed', Infinity);
      const { page, consoleLines } = await suite.open(t, { fake: native });
      await connectedView(page).waitFor();
      await native.waitForCalls('get_my_device_name');
      await settle(page);
      assert.equal(await valueBeside(page, 'Network IP'), 'Connected');
      assert.equal(await valueBeside(page, 'Device'), 'This Device');
      await page.getByText('Connected Network', { exact: true }).waitFor();
      assert.ok(consoleLines.some((l) => l.type === 'error' && l.text.startsWith('Failed to sync peers:')));
    });

    test('disconnect: "Disconnecting..." first, then the form with its texts and the answer', async (t) => {
      const native = new FakeNative({ peers: PEERS });
      const { page } = await suite.open(t, { fake: native });
      await connectByForm(page, native, { device: 'dev' });
      await connectedView(page).waitFor();
      const heldStop = native.hold('stop_vpn');
      await powerButton(page).click();
      await heldStop.started;
      await expectText(statusBox(page), 'Disconnecting...');
      assert.equal(await connectedView(page).count(), 1, 'the connection view stays while stopping');
      heldStop.release();
      await form(page).connect.waitFor();
      await expectText(statusBox(page), 'Disconnected successfully');
      await expectValue(form(page).name, 'lab');
      await expectValue(form(page).password, 'pw');
      await expectValue(form(page).device, 'dev');
      assert.equal(native.count('stop_vpn'), 1);
    });

    test('a failed stop shows its error and keeps the connection view', async (t) => {
      const { page, native } = await suite.open(t);
      await connectByForm(page, native);
      await connectedView(page).waitFor();
      // The shell's own text for a command that ended without answering.
      native.fail('stop_vpn', 'The command ended without an answer.');
      await powerButton(page).click();
      await expectText(statusBox(page), 'The command ended without an answer.');
      assert.equal(await connectedView(page).count(), 1);
    });

    test('each return to the Dashboard asks for the state and the configuration again', async (t) => {
      const { page, native } = await suite.open(t);
      await native.waitForCalls('get_my_device_name');
      for (let visit = 2; visit <= 3; visit++) {
        await page.locator('aside nav a', { hasText: 'Peers' }).click();
        await page.locator('aside nav a', { hasText: 'Dashboard' }).click();
        await native.waitForCalls('get_my_device_name', visit);
        assert.equal(native.count('get_status'), visit + 1, "the start's reading and one per opening");
        assert.equal(native.count('load_config'), visit);
      }
    });

    test('a stop that the native side makes by itself shows at the next status check', async (t) => {
      const native = new FakeNative({ peers: PEERS });
      const { page } = await suite.open(t, { fake: native });
      await connectByForm(page, native);
      await connectedView(page).waitFor();
      await native.waitForCalls('sync_peers');
      await settle(page);
      native.stopByItself();
      await page.locator('aside nav a', { hasText: 'Settings' }).click();
      await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor();
      await page.locator('aside nav a', { hasText: 'Dashboard' }).click();
      await form(page).connect.waitFor();
      // The status line no longer reads "Connected to network ...".
      await expectText(statusBox(page), 'Connection is not active!');
    });

    test('a stop that finds no connection running shows the form', async (t) => {
      const native = new FakeNative({ peers: PEERS });
      const { page } = await suite.open(t, { fake: native });
      await connectByForm(page, native);
      await connectedView(page).waitFor();
      // The connection view's own calls after the join are through first: on a slow machine one
      // of them answered after the stop would turn the view into the form before the click.
      await native.waitForCalls('sync_peers');
      await settle(page);
      native.stopByItself();
      await powerButton(page).click();
      await form(page).connect.waitFor();
      await expectText(statusBox(page), 'Connection is not active!');
    });
  });

  describe('automatic connection at launch', PARALLEL, () => {
    test('joins the remembered network once the configuration has arrived', async (t) => {
      const native = new FakeNative({ config: { ...REMEMBERED, auto_connect: true } });
      const { page } = await suite.open(t, { fake: native });
      await connectedView(page).waitFor();
      assert.equal(native.count('join_network'), 1);
      assert.deepEqual(native.callsOf('join_network')[0].args, { networkName: 'lab', password: 'pw' });
      // The device name had not arrived and none was typed: no device-name update.
      assert.equal(native.count('update_device_name'), 0);
      const order = native.names();
      assert.ok(order.indexOf('join_network') > order.indexOf('load_config'), order.join());
    });

    test('uses the remembered values, whatever the form holds, and a typed device name', async (t) => {
      const native = new FakeNative({ config: { ...REMEMBERED, auto_connect: true } });
      const heldConfig = native.hold('load_config');
      const { page } = await suite.open(t, { fake: native });
      await heldConfig.started;
      await form(page).name.fill('other');
      await form(page).device.fill('typed-device');
      heldConfig.release();
      await connectedView(page).waitFor();
      assert.deepEqual(native.callsOf('join_network')[0].args, { networkName: 'lab', password: 'pw' });
      assert.deepEqual(native.callsOf('update_device_name')[0]?.args, { name: 'typed-device' });
    });

    const noJoin = [
      { name: 'automatic connection off', config: { ...REMEMBERED, auto_connect: false } },
      { name: 'no remembered password', config: { network_name: 'lab', network_password: null, auto_connect: true } },
      { name: 'no remembered network', config: { network_name: '', network_password: 'pw', auto_connect: true } },
    ];
    for (const { name, config } of noJoin) {
      test(`nothing is joined with ${name}`, async (t) => {
        const { page, native } = await suite.open(t, { native: { config } });
        await native.waitForCalls('get_my_device_name');
        await settle(page);
        assert.equal(native.count('join_network'), 0);
      });
    }

    test('a failed automatic connection is not retried; the form joins by hand', async (t) => {
      const native = new FakeNative({ config: { ...REMEMBERED, auto_connect: true } });
      native.fail('join_network', 'Unable to connect to the network server. Please check your internet connection or the server address.');
      const { page, consoleLines } = await suite.open(t, { fake: native });
      await native.waitForCalls('join_network');
      await expectText(statusBox(page), 'Unable to connect to the network server. Please check your internet connection or the server address.');
      await until(() => consoleLines.some((l) => l.type === 'warning' && l.text.startsWith('Auto-connect on launch failed:')), 'console warning');
      await page.locator('aside nav a', { hasText: 'Settings' }).click();
      await page.locator('aside nav a', { hasText: 'Dashboard' }).click();
      await native.waitForCalls('get_my_device_name', 3);
      await settle(page);
      assert.equal(native.count('join_network'), 1, 'not retried');
      await expectValue(form(page).name, 'lab');
      await expectValue(form(page).password, 'pw');
      await form(page).connect.click();
      await connectedView(page).waitFor();
      assert.equal(native.count('join_network'), 2);
    });

    test('after a manual disconnect, leaving and coming back does not connect again', async (t) => {
      const native = new FakeNative({ config: { ...REMEMBERED, auto_connect: true } });
      const { page } = await suite.open(t, { fake: native });
      await connectedView(page).waitFor();
      await powerButton(page).click();
      await form(page).connect.waitFor();
      for (const label of ['Peers', 'Dashboard', 'Settings', 'Dashboard']) {
        await page.locator('aside nav a', { hasText: label }).click();
      }
      await native.waitForCalls('get_my_device_name', 3);
      await settle(page);
      assert.equal(native.count('join_network'), 1);
      await form(page).connect.waitFor();
    });

    test('opened while connected, no automatic connection follows in that run', async (t) => {
      const native = new FakeNative({ running: true, config: { ...REMEMBERED, auto_connect: true } });
      const { page } = await suite.open(t, { fake: native });
      await connectedView(page).waitFor();
      await powerButton(page).click();
      await form(page).connect.waitFor();
      await page.locator('aside nav a', { hasText: 'Peers' }).click();
      await page.locator('aside nav a', { hasText: 'Dashboard' }).click();
      await native.waitForCalls('get_my_device_name', 2);
      await settle(page);
      assert.equal(native.count('join_network'), 0);
    });
  });
});
