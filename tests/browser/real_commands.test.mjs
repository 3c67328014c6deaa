// The page's main flows against the program's real command surface (the command driver), not the
// fake: the settings as the configuration file stores them, joins that the network server refuses,
// and, as root inside a network namespace of the test's own, a whole connection: the join form,
// the other members on the Peers page, the locked settings, the disconnect, and the automatic
// join at the page's next run.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import { DEFAULT_RELAY, DEFAULT_SIGNALING_URL } from './support/fake_native.mjs';
import { expectText, expectValue, until, useBrowserSuite } from './support/harness.mjs';
import { RealNative } from './support/real_native.mjs';
import { NetworkServer, StunServer, TestInternet, realConnectionUnavailable } from './support/test_network.mjs';

const suite = useBrowserSuite(before, after);

const nav = (page, label) => page.locator('aside nav a', { hasText: label }).click();
const controls = (page) => ({
  server: page.getByLabel('Server Address'),
  relaySwitch: page.getByRole('switch', { name: 'Relay Server' }),
  relayField: page.getByRole('textbox', { name: 'Relay Server' }),
  mtu: page.getByLabel('Packet Size (MTU)'),
  device: page.getByLabel('Device Name'),
  autoStart: page.getByRole('switch', { name: 'Start with Windows' }),
  autoConnect: page.getByRole('switch', { name: 'Auto-Connect to Last Network' }),
  reset: page.getByRole('button', { name: 'Reset to Defaults' }),
});

// A driver of the test's own, stopped (it must end with 0) and removed after the test.
async function startDriver(t, options) {
  const native = await RealNative.start(options);
  t.after(async () => {
    const code = await native.stop();
    const log = native.stderr;
    native.remove();
    assert.equal(code, 0, `the command driver ended with ${code}:\n${log}`);
  });
  return native;
}

// Waits until the stored record satisfies `probe`; answers it.
async function stored(native, probe, what) {
  let last;
  try {
    await until(async () => probe((last = await native.storedConfig())), what, 10_000);
  } catch {
    throw new Error(`the configuration file never showed ${what}; it holds ${JSON.stringify(last)}`);
  }
  return last;
}

async function openSettings(t, native) {
  const opened = await suite.open(t, { path: '/settings', fake: native });
  await native.waitForCalls('load_config');
  await native.allAnswered();
  return opened;
}

async function statusLine(page) {
  await nav(page, 'Dashboard');
  return page.getByRole('status');
}

describe('Settings against the real command surface', () => {
  test('every control shows what the configuration file stores, and a reload shows it again', async (t) => {
    const native = await startDriver(t, { listenPort: 0 });
    const { page } = await openSettings(t, native);
    const c = controls(page);

    // The first load made the record: the page shows its defaults and the computer's name.
    const fresh = await stored(native, (config) => config !== null, 'a record');
    assert.equal(fresh.signaling_server_url, DEFAULT_SIGNALING_URL);
    assert.equal(fresh.udp_relay_server, DEFAULT_RELAY);
    assert.equal(fresh.device_name, null);
    assert.equal(fresh.mtu, null);
    assert.equal(fresh.private_key_base64, undefined, 'the reply form carries no secret');
    await expectValue(c.server, fresh.signaling_server_url);
    await expectValue(c.relayField, fresh.udp_relay_server);

    await c.server.fill('http://127.0.0.2:8088');
    await c.relayField.fill('relay.test:3478');
    await c.mtu.selectOption('1360');
    await c.device.fill('studio pc');
    await c.autoConnect.click();
    await c.autoStart.click();
    const written = await stored(
      native,
      (config) => config.device_name === 'studio pc' && config.auto_start === true && config.auto_connect === true,
      'the edits',
    );
    assert.equal(written.signaling_server_url, 'http://127.0.0.2:8088');
    assert.equal(written.udp_relay_server, 'relay.test:3478');
    assert.equal(written.mtu, 1360);
    // Autostart is this platform's autostart entry, in the driver's own configuration folder.
    const entry = join(native.home, 'config', 'autostart', 'vizara-vez.desktop');
    assert.ok(existsSync(entry), 'no autostart entry');
    assert.match(readFileSync(entry, 'utf8'), /--minimized/);

    await page.reload();
    await native.allAnswered();
    await expectValue(c.server, 'http://127.0.0.2:8088');
    await expectValue(c.relayField, 'relay.test:3478');
    await expectValue(c.mtu, '1360');
    await expectValue(c.device, 'studio pc');
    assert.equal(await c.autoStart.getAttribute('aria-checked'), 'true');
    assert.equal(await c.autoConnect.getAttribute('aria-checked'), 'true');

    // The relay switch stores the word that turns the relay off; switched on again, the default.
    await c.relaySwitch.click();
    await stored(native, (config) => config.udp_relay_server === 'none', 'the relay off');
    assert.equal(await c.relayField.isDisabled(), true);
    await c.relaySwitch.click();
    await stored(native, (config) => config.udp_relay_server === DEFAULT_RELAY, 'the default relay');
    await c.autoStart.click();
    await stored(native, (config) => config.auto_start === false, 'autostart off');
    assert.ok(!existsSync(entry), 'the autostart entry is still there');

    await c.reset.click();
    const reset = await stored(
      native,
      (config) => config.signaling_server_url === DEFAULT_SIGNALING_URL && config.mtu === 1100,
      'the defaults',
    );
    assert.equal(reset.udp_relay_server, DEFAULT_RELAY);
    assert.equal(reset.device_name, 'studio pc', 'the reset keeps the device name');
    await expectValue(c.server, DEFAULT_SIGNALING_URL);
    await expectValue(c.mtu, '1100');
    await expectText(await statusLine(page), 'Settings reset to defaults.');
  });

  // What the field shows after a reload is what the next join uses: a local address is stored as
  // typed but answered as the default.
  const SERVER_ADDRESSES = [
    { name: 'an address of this machine other than 127.0.0.1 is kept', typed: 'http://127.0.0.2:3000', shown: 'http://127.0.0.2:3000' },
    { name: '127.0.0.1 is replaced by the default', typed: 'http://127.0.0.1:3000', shown: DEFAULT_SIGNALING_URL },
    { name: 'localhost is replaced by the default', typed: 'http://localhost:3000', shown: DEFAULT_SIGNALING_URL },
  ];
  for (const row of SERVER_ADDRESSES) {
    test(`server address: ${row.name}`, async (t) => {
      const native = await startDriver(t, { listenPort: 0 });
      const { page } = await openSettings(t, native);
      const c = controls(page);
      await c.server.fill(row.typed);
      await stored(native, (config) => config.signaling_server_url === row.typed, `the address ${row.typed}`);
      await page.reload();
      await native.allAnswered();
      await expectValue(c.server, row.shown);
    });
  }
});

describe('Joins that the network server refuses', () => {
  let server;
  before(async () => {
    server = await NetworkServer.start({ host: '127.0.0.2' });
  });
  after(async () => {
    await server?.stop();
  });

  const REFUSALS = [
    { name: 'an unknown network', network: 'nowhere', password: 'testpass',
      text: 'The specified network was not found. Please check the name and try again.' },
    { name: 'a wrong password', network: 'testnet', password: 'not-it',
      text: 'Incorrect password. Please verify your credentials and try again.' },
  ];
  for (const row of REFUSALS) {
    test(`${row.name}: the status line shows the native text and the form stays`, async (t) => {
      // STUN goes to an address of this machine where nothing answers; the relay is off, so the
      // join sends nothing beyond this machine.
      const native = await startDriver(t, { listenPort: 0, stun: '127.0.0.2:9' });
      const { page } = await openSettings(t, native);
      const c = controls(page);
      await c.server.fill(server.baseUrl);
      await c.relaySwitch.click();
      await stored(native, (config) => config.signaling_server_url === server.baseUrl && config.udp_relay_server === 'none',
        'the test server and no relay');

      await nav(page, 'Dashboard');
      await page.getByLabel('Network Name').fill(row.network);
      await page.getByLabel('Password').fill(row.password);
      await page.getByRole('button', { name: 'Connect securely' }).click();
      await expectText(page.getByRole('status'), row.text, 30_000);
      await page.getByRole('button', { name: 'Connect securely' }).waitFor();
      assert.equal(await native.command('get_status'), false);
      const config = await native.storedConfig();
      assert.equal(config.network_name, null, 'a refused join stored its network');
    });
  }
});

describe('A connection against the real command surface', () => {
  const unavailable = realConnectionUnavailable();
  const SERVER_ADDRESS = '10.201.0.1';
  const network = {};

  before(async () => {
    if (unavailable) return;
    network.internet = await TestInternet.create({ address: SERVER_ADDRESS });
    const servers = network.internet.servers.name;
    network.server = await NetworkServer.start({ netns: servers, host: SERVER_ADDRESS });
    network.stun = await StunServer.start({ netns: servers, address: SERVER_ADDRESS });
  });
  after(async () => {
    await network.stun?.stop();
    await network.server?.stop();
    await network.internet?.delete();
  });
  const skip = unavailable ? `skipped: ${unavailable}` : false;

  // Each test starts from the server's start-up state: network "testnet", no members.
  async function freshServer() {
    await network.server.control('reset');
  }

  // The Settings page points the driver at the test server, with the relay off and a device name.
  async function setUp(page, native, deviceName) {
    const c = controls(page);
    await c.server.fill(network.server.baseUrl);
    await c.relaySwitch.click();
    await c.device.fill(deviceName);
    await stored(native, (config) => config.signaling_server_url === network.server.baseUrl
      && config.udp_relay_server === 'none' && config.device_name === deviceName, 'the settings for the join');
  }

  async function connectFromTheForm(page) {
    await nav(page, 'Dashboard');
    await page.getByLabel('Network Name').fill('testnet');
    await page.getByLabel('Password').fill('testpass');
    await page.getByRole('button', { name: 'Connect securely' }).click();
    await page.getByText('Click to Disconnect', { exact: true }).waitFor({ timeout: 60_000 });
  }

  async function disconnect(page) {
    await nav(page, 'Dashboard');
    await page.getByRole('button', { name: 'Disconnect' }).click();
    await expectText(page.getByRole('status'), 'Disconnected successfully', 30_000);
    await page.getByRole('button', { name: 'Connect securely' }).waitFor();
  }

  const cards = (page) =>
    page.locator('main li').evaluateAll((items) =>
      items.map((item) =>
        [...item.querySelectorAll('span, p')]
          .filter((el) => el.childElementCount === 0 && el.textContent.trim() !== '')
          .map((el) => el.textContent),
      ),
    );

  test('join from the form, the other members on the Peers page, settings locked, disconnect, auto-connect', { skip }, async (t) => {
    const { server, stun, internet } = network;
    await freshServer();
    const device = await internet.addDevice();
    const native = await startDriver(t, { netns: device.name, stun: stun.endpoint });
    const { page } = await openSettings(t, native);
    const c = controls(page);
    await setUp(page, native, 'lab-desk');
    await c.mtu.selectOption('1240');
    await stored(native, (config) => config.mtu === 1240, 'the packet size');

    // The form: the device field shows the stored name; the join goes to the test server.
    await nav(page, 'Dashboard');
    await expectValue(page.getByLabel('Device Name'), 'lab-desk');
    await connectFromTheForm(page);
    await expectText(page.getByRole('status'), 'Connected to network testnet (Network IP: 10.77.0.2)');
    const details = page.locator('dl');
    await expectText(details.locator('dd').nth(0), '10.77.0.2');
    await expectText(details.locator('dd').nth(1), 'lab-desk');
    assert.equal(await native.command('get_status'), true);
    // The NAT detection that the join started ends with an answer from the STUN server.
    const nat = await until(async () => {
      const info = await native.command('get_nat_info');
      return info.natType !== null ? info : null;
    }, 'the NAT information', 30_000);
    assert.ok(['Cone', 'Symmetric'].includes(nat.natType), JSON.stringify(nat));
    assert.equal(typeof nat.isCgnat, 'boolean');
    const endpoint = await native.command('get_public_endpoint');
    assert.equal(endpoint.split(':')[0], device.address, 'the STUN server saw this device\'s address');
    // The adapter carries the packet size chosen on the Settings page.
    const links = JSON.parse(await device.ip('-j', 'link', 'show'));
    const adapter = links.find((link) => link.ifname !== 'lo' && link.ifname !== 'vz0');
    assert.ok(adapter, `no adapter among ${links.map((link) => link.ifname).join(', ')}`);
    assert.equal(adapter.mtu, 1240, `${adapter.ifname} has the packet size ${adapter.mtu}`);

    const joined = await server.members('testnet');
    assert.equal(joined.length, 1);
    assert.equal(joined[0].deviceName, 'lab-desk');
    const ownKey = joined[0].publicKey;
    const afterJoin = await native.storedConfig();
    assert.equal(afterJoin.network_name, 'testnet');
    assert.equal(afterJoin.network_password, 'testpass');
    assert.equal(afterJoin.public_key, ownKey);

    // Another device joins; the Peers page lists it at its next refresh, after this device.
    const other = await server.control('member', {
      network: 'testnet',
      peer: {
        publicKey: randomBytes(32).toString('base64'),
        deviceName: 'far-laptop',
        publicEndpoint: '192.0.2.77:51820',
        privateEndpoint: '192.0.2.77:51820',
      },
    });
    const otherIp = other.peer.vpnIp;
    assert.equal(otherIp, '10.77.0.3');
    await nav(page, 'Peers');
    await until(async () => (await cards(page)).length === 2, 'two cards', 30_000);
    assert.deepEqual(await cards(page), [
      ['lab-desk', 'You', '(10.77.0.2)', 'This Device', 'Online'],
      ['far-laptop', 'Relay', '(10.77.0.3)', 'Relay Connection', 'Relay'],
    ]);
    const routes = (await stored(native, (config) => config.routes.length === 1, 'the other device\'s route')).routes;
    assert.equal(routes[0].vpn_ip, otherIp);
    assert.equal(routes[0].pub_key, other.peer.publicKey);

    // It leaves: gone from the page and from the stored routes.
    await server.control('remove_member', { network: 'testnet', publicKey: other.peer.publicKey });
    await until(async () => (await cards(page)).length === 1, 'one card', 30_000);
    await stored(native, (config) => config.routes.length === 0, 'no routes');

    // While connected the network settings are locked; the device name is not, and the next
    // synchronisation takes a new one to the server and back to this device's card.
    await nav(page, 'Settings');
    await page.getByText('Please disconnect the VPN to change network settings.', { exact: true }).waitFor();
    assert.equal(await page.getByTestId('network-card').getAttribute('aria-disabled'), 'true');
    await c.device.fill('lab-desk-2');
    await stored(native, (config) => config.device_name === 'lab-desk-2', 'the new device name');
    await nav(page, 'Peers');
    await until(async () => (await cards(page))[0]?.[0] === 'lab-desk-2', 'the new name on this device\'s card', 30_000);
    assert.equal((await server.members('testnet'))[0].deviceName, 'lab-desk-2');

    // The disconnect: the form again, the native text, the server told.
    await disconnect(page);
    assert.equal(await native.command('get_status'), false);
    assert.deepEqual(await native.command('get_nat_info'), { natType: null, isCgnat: null });
    assert.equal(await native.command('get_public_endpoint'), endpoint, 'the stop cleared the public endpoint');
    const disconnects = await server.requestsTo('/networks/disconnect');
    assert.equal(disconnects.length, 1);
    assert.equal(JSON.parse(disconnects[0].body).publicKey, ownKey);
    assert.deepEqual(await server.members('testnet'), []);
    // The form keeps the network for the next join.
    await expectValue(page.getByLabel('Network Name'), 'testnet');

    // With auto-connect on, the next run of the page joins the stored network by itself.
    await nav(page, 'Settings');
    await c.autoConnect.click();
    await stored(native, (config) => config.auto_connect === true, 'auto-connect on');
    await page.goto('/');
    await page.getByText('Click to Disconnect', { exact: true }).waitFor({ timeout: 60_000 });
    await expectText(page.getByRole('status'), 'Connected to network testnet (Network IP: 10.77.0.2)');
    // Two joins from the page; each session's WebSocket also catches up with the member list
    // through the same request once it is open, so there may be up to two more.
    const joins = await server.requestsTo('/networks/join');
    assert.ok(joins.length >= 2 && joins.length <= 4, `${joins.length} join requests`);
    assert.equal(JSON.parse(joins.at(-1).body).deviceName, 'lab-desk-2');
    await disconnect(page);
    assert.equal(await native.command('get_status'), false);
  });

  test('a second device on the network: listed as a direct peer, reached through the tunnel, gone when it leaves', { skip }, async (t) => {
    const { server, stun, internet } = network;
    await freshServer();
    // The other device: a second driver in a namespace of its own, driven by its commands alone.
    const otherDevice = await internet.addDevice();
    const other = await startDriver(t, { netns: otherDevice.name, stun: stun.endpoint });
    await other.command('load_config');
    await other.command('update_signaling_url', { url: server.baseUrl });
    await other.command('update_udp_relay_server', { server: 'none' });
    await other.command('update_device_name', { name: 'far-desk' });
    assert.equal(await other.command('join_network', { networkName: 'testnet', password: 'testpass' }),
      'Connected to network testnet (Network IP: 10.77.0.2)');

    const device = await internet.addDevice();
    const native = await startDriver(t, { netns: device.name, stun: stun.endpoint });
    const { page } = await openSettings(t, native);
    await setUp(page, native, 'lab-desk');
    await connectFromTheForm(page);
    await expectText(page.getByRole('status'), 'Connected to network testnet (Network IP: 10.77.0.3)');

    // Packets have come straight from the other device: a direct peer.
    await nav(page, 'Peers');
    const expected = [
      ['lab-desk', 'You', '(10.77.0.3)', 'This Device', 'Online'],
      ['far-desk', 'Direct', '(10.77.0.2)', 'Direct Connection', 'Direct'],
    ];
    try {
      await until(async () => JSON.stringify(await cards(page)) === JSON.stringify(expected), 'a direct peer', 45_000);
    } catch {
      assert.deepEqual(await cards(page), expected);
    }
    // The tunnel carries this device's packets to the other one and back.
    await until(async () => device.exec(['ping', '-c', '1', '-W', '2', '10.77.0.2']).then(() => true, () => false),
      'a ping through the tunnel', 30_000);

    // The other device disconnects: the server tells the rest, and the page drops its card.
    assert.equal(await other.command('stop_vpn'), 'Disconnected successfully');
    await until(async () => (await cards(page)).length === 1, 'only this device', 30_000);
    await stored(native, (config) => config.routes.length === 0, 'no routes');
    await disconnect(page);
  });
});
