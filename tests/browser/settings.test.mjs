// The Settings page: write-through controls with their success texts and failure prefixes, the
// relay switch and field, the packet size, the lock while connected (pointer and keyboard), and
// the reset to defaults.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { DEFAULT_RELAY, DEFAULT_SIGNALING_URL, FakeNative } from './support/fake_native.mjs';
import { barrier, expectText, expectValue, settle, until, useBrowserSuite, PARALLEL } from './support/harness.mjs';

const suite = useBrowserSuite(before, after);

describe('Settings page', PARALLEL, () => {
  const OS_ERROR = 'Access is denied. (os error 5)';
  const CUSTOM = {
    signaling_server_url: 'https://vpn.example.org',
    udp_relay_server: 'relay.example.org:51821',
    mtu: 1360,
    device_name: 'studio',
    auto_start: true,
    auto_connect: false,
  };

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
  const networkCard = (page) => page.locator('section', { has: page.getByRole('heading', { name: 'Network Configuration' }) });
  const stateWord = (switchLocator) => switchLocator.evaluate((el) => el.parentElement.textContent.trim());
  const selectedLabel = (select) => select.evaluate((el) => el.options[el.selectedIndex].textContent);
  const switchOn = async (switchLocator) => (await switchLocator.getAttribute('aria-checked')) === 'true';

  async function openSettings(t, options) {
    const opened = await suite.open(t, { path: '/settings', ...options });
    await opened.native.waitForCalls('get_my_device_name');
    await barrier(opened.page);
    await settle(opened.page);
    return opened;
  }

  // The status line shows on the Dashboard only.
  async function statusLine(page) {
    await nav(page, 'Dashboard');
    const text = await page.getByRole('status').textContent();
    await nav(page, 'Settings');
    await page.getByRole('heading', { name: 'Settings', exact: true }).waitFor();
    return text;
  }

  async function connect(page, native) {
    await nav(page, 'Dashboard');
    await native.waitForCalls('get_my_device_name', 2);
    await page.getByLabel('Network Name').fill('lab');
    await page.getByLabel('Password').fill('pw');
    await page.getByRole('button', { name: 'Connect securely' }).click();
    await page.getByText('Click to Disconnect', { exact: true }).waitFor();
  }

  test('the page shows its cards, texts and the loaded settings', async (t) => {
    const { page, native } = await openSettings(t, { native: { config: CUSTOM } });
    const c = controls(page);
    const headings = await page.locator('main h2, main h3').allTextContents();
    assert.deepEqual(headings, ['Settings', 'Appearance', 'Network Configuration', 'Device Profile', 'Startup & Connection']);
    for (const text of [
      'Manage your network server and connection preferences.',
      'The address of the network coordination server.',
      'Routes traffic when devices cannot establish a direct peer connection.',
      'Fallback server used when direct connection between devices is unavailable.',
      'Adjust packet size if you experience connection drops or timeouts during remote desktop sessions.',
      'Set a custom name for this device as it will appear to other devices on the network.',
      'Configure system startup and automatic network connection preferences.',
      'Automatically start VIZARA VEZ in the background (minimized to system tray) when Windows boots.',
      'Automatically connect to your last remembered network whenever the application launches.',
    ]) {
      await page.getByText(text, { exact: true }).waitFor();
    }
    assert.equal(await page.getByText('Please disconnect the VPN to change network settings.').count(), 0);
    await expectValue(c.server, 'https://vpn.example.org');
    assert.equal(await c.server.getAttribute('placeholder'), DEFAULT_SIGNALING_URL);
    await expectValue(c.relayField, 'relay.example.org:51821');
    assert.equal(await c.relayField.getAttribute('placeholder'), `e.g. ${DEFAULT_RELAY}`);
    assert.equal(await stateWord(c.relaySwitch), 'Enabled');
    assert.deepEqual(await c.mtu.locator('option').allTextContents(), [
      'Recommended (1100 - Balanced & Reliable)',
      'Standard (1240 - High Throughput)',
      'Performance (1360 - Direct Connections)',
      'Compatibility (900 - Strict Firewalls)',
    ]);
    assert.equal(await selectedLabel(c.mtu), 'Performance (1360 - Direct Connections)');
    await expectValue(c.device, 'studio');
    assert.equal(await c.device.getAttribute('placeholder'), 'Enter custom device name (e.g. My-Laptop)');
    assert.equal(await switchOn(c.autoStart), true);
    assert.equal(await stateWord(c.autoStart), 'Enabled');
    assert.equal(await switchOn(c.autoConnect), false);
    assert.equal(await stateWord(c.autoConnect), 'Disabled');
    assert.equal(await c.reset.isEnabled(), true);
    assert.deepEqual(native.names().filter((n) => n !== 'get_app_version'),
      ['get_status', 'get_status', 'load_config', 'get_auto_start_setting', 'get_auto_connect_setting', 'get_my_device_name']);
  });

  test('until the settings arrive the controls show the store\'s initial values', async (t) => {
    const native = new FakeNative({ config: CUSTOM });
    const held = native.hold('load_config');
    const { page } = await suite.open(t, { path: '/settings', fake: native });
    await held.started;
    const c = controls(page);
    await expectValue(c.server, DEFAULT_SIGNALING_URL);
    await expectValue(c.relayField, DEFAULT_RELAY);
    assert.equal(await selectedLabel(c.mtu), 'Recommended (1100 - Balanced & Reliable)');
    await expectValue(c.device, '');
    assert.equal(await switchOn(c.autoStart), false);
    assert.equal(await switchOn(c.autoConnect), false);
    held.release();
    await expectValue(c.server, 'https://vpn.example.org');
    await expectValue(c.device, 'studio');
  });

  test('the registry, not the stored flag, decides "Start with Windows"', async (t) => {
    const { page } = await openSettings(t, { native: { config: { auto_start: false }, registryAutoStart: true } });
    assert.equal(await switchOn(controls(page).autoStart), true);
  });

  test('each visit loads the settings again', async (t) => {
    const { page, native } = await openSettings(t);
    await nav(page, 'Peers');
    native.config.signaling_server_url = 'https://changed.example.org';
    await nav(page, 'Settings');
    await expectValue(controls(page).server, 'https://changed.example.org');
    assert.equal(native.count('load_config'), 2);
  });

  describe('write-through', PARALLEL, () => {
    // Each control: how to change it, the command and argument it must send, what it shows after
    // success, and its texts.
    const cases = [
      {
        name: 'Server Address',
        act: (c) => c.server.fill('https://new.example.org'),
        command: 'update_signaling_url', args: { url: 'https://new.example.org' },
        shows: async (c) => (await c.server.inputValue()) === 'https://new.example.org',
        keeps: async (c) => (await c.server.inputValue()) === CUSTOM.signaling_server_url,
        success: 'Server address updated.', prefix: 'Failed to update server address: ',
      },
      {
        name: 'relay field',
        act: (c) => c.relayField.fill('relay2.example.org:7000'),
        command: 'update_udp_relay_server', args: { server: 'relay2.example.org:7000' },
        shows: async (c) => (await c.relayField.inputValue()) === 'relay2.example.org:7000',
        keeps: async (c) => (await c.relayField.inputValue()) === CUSTOM.udp_relay_server,
        success: 'Relay server updated.', prefix: 'Failed to update relay server: ',
      },
      {
        name: 'relay switch',
        act: (c) => c.relaySwitch.click(),
        command: 'update_udp_relay_server', args: { server: 'none' },
        shows: async (c) => !(await switchOn(c.relaySwitch)),
        keeps: async (c) => (await switchOn(c.relaySwitch)) && (await c.relayField.inputValue()) === CUSTOM.udp_relay_server,
        success: 'Relay server updated.', prefix: 'Failed to update relay server: ',
      },
      {
        name: 'Packet Size (MTU)',
        act: (c) => c.mtu.selectOption({ label: 'Compatibility (900 - Strict Firewalls)' }),
        command: 'update_mtu', args: { mtu: 900 },
        shows: async (c) => (await selectedLabel(c.mtu)) === 'Compatibility (900 - Strict Firewalls)',
        keeps: async (c) => (await selectedLabel(c.mtu)) === 'Performance (1360 - Direct Connections)',
        success: 'Packet size updated.', prefix: 'Failed to update packet size: ',
      },
      {
        name: 'Device Name',
        act: (c) => c.device.fill('lab-box'),
        command: 'update_device_name', args: { name: 'lab-box' },
        shows: async (c) => (await c.device.inputValue()) === 'lab-box',
        keeps: async (c) => (await c.device.inputValue()) === CUSTOM.device_name,
        success: 'Device name updated.', prefix: 'Failed to update device name: ',
      },
      {
        name: 'Start with Windows',
        act: (c) => c.autoStart.click(),
        command: 'update_auto_start_setting', args: { enable: false },
        shows: async (c) => !(await switchOn(c.autoStart)) && (await stateWord(c.autoStart)) === 'Disabled',
        keeps: async (c) => switchOn(c.autoStart),
        success: 'Auto-start disabled.', prefix: 'Failed to update auto-start setting: ',
      },
      {
        name: 'Auto-Connect to Last Network',
        act: (c) => c.autoConnect.click(),
        command: 'update_auto_connect_setting', args: { enable: true },
        shows: async (c) => (await switchOn(c.autoConnect)) && (await stateWord(c.autoConnect)) === 'Enabled',
        keeps: async (c) => !(await switchOn(c.autoConnect)),
        success: 'Auto-connect enabled.', prefix: 'Failed to update auto-connect setting: ',
      },
    ];

    for (const c of cases) {
      test(`${c.name}: sends ${c.command}, shows the change, says "${c.success}"`, async (t) => {
        const { page, native } = await openSettings(t, { native: { config: CUSTOM } });
        await c.act(controls(page));
        await native.waitForCalls(c.command);
        assert.deepEqual(native.callsOf(c.command).map((call) => call.args), [c.args]);
        await until(() => c.shows(controls(page)), 'the control shows the change');
        assert.equal(await statusLine(page), c.success);
      });

      test(`${c.name}: a refusal keeps the control and shows "${c.prefix}" with the error`, async (t) => {
        const { page, native } = await openSettings(t, { native: { config: CUSTOM } });
        native.fail(c.command, OS_ERROR);
        await c.act(controls(page));
        await native.waitForCalls(c.command);
        await barrier(page);
        await settle(page);
        assert.ok(await c.keeps(controls(page)), 'the control keeps its earlier value');
        assert.equal(await statusLine(page), c.prefix + OS_ERROR);
      });
    }

    test('typing sends one command per edit with the field\'s whole text', async (t) => {
      const { page, native } = await openSettings(t, { native: { config: { signaling_server_url: 'https://a.org' } } });
      const server = controls(page).server;
      await server.click();
      await server.press('End');
      // One key at a time, each answered before the next.
      const shown = ['https://a.org/', 'https://a.org/v', 'https://a.org/v1', 'https://a.org/v'];
      for (const [index, key] of ['/', 'v', '1', 'Backspace'].entries()) {
        await page.keyboard.press(key);
        await native.waitForCalls('update_signaling_url', index + 1);
        await expectValue(server, shown[index]);
      }
      assert.deepEqual(native.callsOf('update_signaling_url').map((call) => call.args.url),
        ['https://a.org/', 'https://a.org/v', 'https://a.org/v1', 'https://a.org/v']);
      await expectValue(server, 'https://a.org/v');
      assert.equal(native.config.signaling_server_url, 'https://a.org/v');
    });

    test('while commands fail, typed characters do not stay in the field', async (t) => {
      const { page, native } = await openSettings(t, { native: { config: { device_name: 'box' } } });
      native.fail('update_device_name', OS_ERROR, Infinity);
      const device = controls(page).device;
      await device.click();
      await device.press('End');
      await page.keyboard.type('xy');
      await native.waitForCalls('update_device_name', 2);
      await barrier(page);
      await settle(page);
      await expectValue(device, 'box');
    });
  });

  describe('typing fast with a slow native side', PARALLEL, () => {
    // Every update runs as it arrives but answers late, and not in the order sent.
    const STEPS = [350, 80, 600, 30, 250, 120];
    const slowUpdates = (name, _args, earlier) => (name.startsWith('update_') ? STEPS[earlier % STEPS.length] : 0);
    const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

    // Reads the field while answers are still on their way: it must show the whole typed text.
    async function watchUntilAnswered(native, field, expected) {
      let seen = 0;
      while (native.unanswered > 0) {
        assert.equal(await field.inputValue(), expected, 'a key went missing while answers were on their way');
        seen += 1;
        await pause(30);
      }
      return seen;
    }

    const fields = [
      { name: 'Server Address', control: 'server', command: 'update_signaling_url', key: 'url', stored: 'signaling_server_url', typed: '/api/v2', success: 'Server address updated.' },
      { name: 'relay field', control: 'relayField', command: 'update_udp_relay_server', key: 'server', stored: 'udp_relay_server', typed: '0-b.c', success: 'Relay server updated.' },
      { name: 'Device Name', control: 'device', command: 'update_device_name', key: 'name', stored: 'device_name', typed: '-lab7', success: 'Device name updated.' },
    ];
    for (const f of fields) {
      test(`${f.name}: every key stays, and the field ends with the value the native side saved last`, async (t) => {
        const { page, native } = await openSettings(t, { native: { config: CUSTOM, answerDelay: slowUpdates } });
        const field = controls(page)[f.control];
        const start = CUSTOM[f.stored];
        const full = start + f.typed;
        await field.click();
        await field.press('End');
        await page.keyboard.type(f.typed);
        await native.waitForCalls(f.command, f.typed.length);
        assert.ok((await watchUntilAnswered(native, field, full)) > 0, 'the answers came back before the field was read');
        await barrier(page);
        await settle(page);
        await expectValue(field, full);
        assert.deepEqual(native.callsOf(f.command).map((call) => call.args[f.key]),
          [...f.typed].map((_, i) => start + f.typed.slice(0, i + 1)));
        assert.equal(native.config[f.stored], full);
        assert.equal(await statusLine(page), f.success);
        await expectValue(controls(page)[f.control], full);
      });
    }

    test('a device name typed while its reading is on its way is kept', async (t) => {
      const native = new FakeNative({
        config: CUSTOM,
        answerDelay: (name, args, earlier) => (name === 'get_my_device_name' ? 1500 : slowUpdates(name, args, earlier)),
      });
      const { page } = await suite.open(t, { path: '/settings', fake: native });
      await native.waitForCalls('get_my_device_name');
      const device = controls(page).device;
      await device.fill('');
      await page.keyboard.type('desk-3');
      await native.allAnswered();
      await barrier(page);
      await settle(page);
      await expectValue(device, 'desk-3');
      assert.equal(native.config.device_name, 'desk-3');
      assert.equal(native.callsOf('update_device_name').at(-1).args.name, 'desk-3');
    });

    test('arrow keys on the packet size move on from the shown choice, not from the saved one', async (t) => {
      const { page, native } = await openSettings(t, { native: { config: CUSTOM, answerDelay: slowUpdates } });
      const mtu = controls(page).mtu;
      await mtu.focus();
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('ArrowUp');
      await native.waitForCalls('update_mtu', 2);
      assert.equal(await selectedLabel(mtu), 'Recommended (1100 - Balanced & Reliable)');
      await native.allAnswered();
      await barrier(page);
      await settle(page);
      assert.deepEqual(native.callsOf('update_mtu').map((call) => call.args.mtu), [1240, 1100]);
      assert.equal(await selectedLabel(mtu), 'Recommended (1100 - Balanced & Reliable)');
      assert.equal(native.config.mtu, 1100);
    });
  });

  describe('relay', PARALLEL, () => {
    test('the switch turns the relay off with "none" and on with the default, whatever was typed', async (t) => {
      const { page, native } = await openSettings(t, { native: { config: CUSTOM } });
      const c = controls(page);
      await c.relaySwitch.click();
      await until(async () => !(await switchOn(c.relaySwitch)), 'relay off');
      assert.equal(await stateWord(c.relaySwitch), 'Disabled');
      await expectValue(c.relayField, '');
      assert.equal(await c.relayField.isDisabled(), true);
      assert.equal(await c.relayField.getAttribute('placeholder'), 'Relay server is disabled');
      for (const cls of ['disabled:bg-slate-100', 'dark:disabled:bg-slate-900', 'disabled:text-slate-400', 'dark:disabled:text-slate-500']) {
        assert.ok((await c.relayField.getAttribute('class')).split(/\s+/).includes(cls), cls);
      }
      await page.getByText('Relay is disabled. Devices will connect directly. Connections may fail across strict corporate firewalls.', { exact: true }).waitFor();
      assert.equal(native.config.udp_relay_server, 'none');

      await c.relaySwitch.click();
      await expectValue(c.relayField, DEFAULT_RELAY);
      assert.equal(await stateWord(c.relaySwitch), 'Enabled');
      assert.deepEqual(native.callsOf('update_udp_relay_server').map((call) => call.args), [{ server: 'none' }, { server: DEFAULT_RELAY }]);
    });

    const typed = [
      { text: 'none', sent: 'none', on: false },
      { text: 'None', sent: 'None', on: true },
      { text: 'none ', sent: 'none ', on: true },
      { text: '', sent: null, on: true },
      { text: '   ', sent: null, on: true },
      { text: ' relay.example.org:1 ', sent: ' relay.example.org:1 ', on: true },
    ];
    for (const { text, sent, on } of typed) {
      test(`typing ${JSON.stringify(text)} into the relay field sends ${JSON.stringify(sent)} and leaves the relay ${on ? 'on' : 'off'}`, async (t) => {
        const { page, native } = await openSettings(t, { native: { config: CUSTOM } });
        const c = controls(page);
        await c.relayField.fill(text);
        await native.waitForCalls('update_udp_relay_server');
        assert.deepEqual(native.callsOf('update_udp_relay_server')[0].args, { server: sent });
        await until(async () => (await switchOn(c.relaySwitch)) === on && (await stateWord(c.relaySwitch)) === (on ? 'Enabled' : 'Disabled'), 'relay state');
        await expectValue(c.relayField, on ? text : '');
        if (on) assert.equal(await c.relayField.getAttribute('placeholder'), `e.g. ${DEFAULT_RELAY}`);
      });
    }
  });

  describe('packet size', PARALLEL, () => {
    test('a size that is none of the four shows as the first choice, and picking that sends nothing', async (t) => {
      const { page, native } = await openSettings(t, { native: { config: { mtu: 1500 } } });
      const mtu = controls(page).mtu;
      assert.equal(await selectedLabel(mtu), 'Recommended (1100 - Balanced & Reliable)');
      // Keyboard choice of the first entry, the one already shown: the select does not change.
      await mtu.focus();
      await page.keyboard.press('Home');
      await page.keyboard.press('ArrowUp');
      await barrier(page);
      await settle(page);
      assert.equal(native.count('update_mtu'), 0);
    });

    test('each choice sends its number', async (t) => {
      const { page, native } = await openSettings(t);
      const mtu = controls(page).mtu;
      for (const [label, value] of [['Standard (1240 - High Throughput)', 1240], ['Performance (1360 - Direct Connections)', 1360],
        ['Compatibility (900 - Strict Firewalls)', 900], ['Recommended (1100 - Balanced & Reliable)', 1100]]) {
        await mtu.selectOption({ label });
        await until(async () => (await selectedLabel(mtu)) === label, label);
        assert.deepEqual(native.callsOf('update_mtu').at(-1).args, { mtu: value });
      }
    });
  });

  describe('lock while connected', PARALLEL, () => {
    test('the network card is faded, unreachable by pointer and keyboard, and reset is disabled', async (t) => {
      const { page, native } = await openSettings(t, { native: { config: CUSTOM } });
      await connect(page, native);
      await nav(page, 'Settings');
      await native.waitForCalls('get_my_device_name', 3);
      const c = controls(page);
      const card = networkCard(page);
      await page.getByText('Please disconnect the VPN to change network settings.', { exact: true }).waitFor();
      const warning = page.getByText('Please disconnect the VPN to change network settings.', { exact: true });
      assert.equal(await warning.evaluate((el) => getComputedStyle(el).fontWeight), '600');
      assert.equal(await warning.evaluate((el) => getComputedStyle(el).color), 'rgb(239, 68, 68)');
      const cardClasses = (await card.getAttribute('class')).split(/\s+/);
      for (const cls of ['opacity-50', 'pointer-events-none', 'transition-opacity']) assert.ok(cardClasses.includes(cls), cls);
      await until(async () => (await card.evaluate((el) => getComputedStyle(el).opacity)) === '0.5', 'half opacity');
      assert.equal(await c.reset.isDisabled(), true);
      assert.ok((await c.reset.getAttribute('class')).split(/\s+/).includes('disabled:opacity-50'));

      const updatesBefore = native.calls.filter((call) => call.name.startsWith('update_')).length;
      // Pointer: clicks land nowhere.
      await c.relaySwitch.click({ force: true });
      await c.server.click({ force: true });
      await page.keyboard.type('zz');
      await c.reset.click({ force: true });
      // Keyboard: Tab through the whole page never reaches a control of the card.
      await page.getByRole('button', { name: 'System', exact: true }).focus();
      const visited = [];
      for (let i = 0; i < 25; i++) {
        await page.keyboard.press('Tab');
        visited.push(await page.evaluate(() => {
          const el = document.activeElement;
          const inCard = !!el.closest('section')?.querySelector('h3')?.textContent.includes('Network Configuration');
          return { tag: el.tagName, text: el.getAttribute('aria-label') ?? el.textContent?.slice(0, 30), inCard };
        }));
      }
      assert.deepEqual(visited.filter((v) => v.inCard), [], 'focus reached the locked card');
      // Not even by script.
      assert.equal(await c.server.evaluate((el) => (el.focus(), document.activeElement === el)), false);
      await c.mtu.focus().catch(() => {});
      await page.keyboard.press('ArrowDown');
      await barrier(page);
      await settle(page);
      assert.equal(native.calls.filter((call) => call.name.startsWith('update_')).length, updatesBefore);
      await expectValue(c.server, CUSTOM.signaling_server_url);
      assert.equal(await selectedLabel(c.mtu), 'Performance (1360 - Direct Connections)');

      // The other cards still work.
      await c.autoConnect.click();
      await native.waitForCalls('update_auto_connect_setting');
      await c.device.fill('still-editable');
      await native.waitForCalls('update_device_name', 2);
      await page.getByRole('button', { name: 'Dark', exact: true }).click();
      await until(async () => (await page.evaluate(() => document.documentElement.className)).includes('dark'), 'dark theme');
    });

    test('after a disconnect everything works again at once', async (t) => {
      const { page, native } = await openSettings(t);
      await connect(page, native);
      await page.getByRole('button', { name: 'Disconnect' }).click();
      await page.getByRole('button', { name: 'Connect securely' }).waitFor();
      await nav(page, 'Settings');
      const c = controls(page);
      assert.equal(await c.reset.isEnabled(), true);
      assert.equal(await page.getByText('Please disconnect the VPN to change network settings.').count(), 0);
      await c.relaySwitch.click();
      await native.waitForCalls('update_udp_relay_server');
    });

    test('a stop the native side made by itself is seen when the page opens: unlocked at once', async (t) => {
      const { page, native } = await openSettings(t);
      await connect(page, native);
      await nav(page, 'Settings');
      await page.getByText('Please disconnect the VPN to change network settings.', { exact: true }).waitFor();
      assert.equal(await controls(page).reset.isDisabled(), true);
      await nav(page, 'Peers');
      native.stopByItself();
      await nav(page, 'Settings');
      await until(async () => controls(page).reset.isEnabled(), 'reset enabled');
      assert.equal(await page.getByText('Please disconnect the VPN to change network settings.').count(), 0);
      assert.equal(await networkCard(page).evaluate((el) => el.inert), false);
      await controls(page).relaySwitch.click();
      await native.waitForCalls('update_udp_relay_server');
    });
  });

  describe('reset to defaults', PARALLEL, () => {
    test('sends the three commands in order and leaves device, startup switches and theme', async (t) => {
      const { page, native } = await openSettings(t, { native: { config: { ...CUSTOM, auto_connect: true } } });
      const c = controls(page);
      await page.getByRole('button', { name: 'Dark', exact: true }).click();
      const dialogs = [];
      page.on('dialog', (dialog) => (dialogs.push(dialog.message()), dialog.dismiss()));
      const before = native.calls.length;
      await c.reset.click();
      await native.waitForCalls('update_mtu');
      assert.deepEqual(native.calls.slice(before).map((call) => [call.name, call.args]), [
        ['update_signaling_url', { url: DEFAULT_SIGNALING_URL }],
        ['update_udp_relay_server', { server: DEFAULT_RELAY }],
        ['update_mtu', { mtu: 1100 }],
      ]);
      await expectValue(c.server, DEFAULT_SIGNALING_URL);
      await expectValue(c.relayField, DEFAULT_RELAY);
      assert.equal(await selectedLabel(c.mtu), 'Recommended (1100 - Balanced & Reliable)');
      await expectValue(c.device, 'studio');
      assert.equal(await switchOn(c.autoStart), true);
      assert.equal(await switchOn(c.autoConnect), true);
      assert.equal(await page.getByRole('button', { name: 'Dark', exact: true }).getAttribute('aria-pressed'), 'true');
      assert.deepEqual(dialogs, [], 'no confirmation');
      assert.equal(await statusLine(page), 'Settings reset to defaults.');
    });

    test('a refusal of the second command stops there and changes no field', async (t) => {
      const { page, native } = await openSettings(t, { native: { config: CUSTOM } });
      const c = controls(page);
      native.fail('update_udp_relay_server', OS_ERROR);
      await c.reset.click();
      await native.waitForCalls('update_udp_relay_server');
      await barrier(page);
      await settle(page);
      assert.equal(native.count('update_mtu'), 0);
      await expectValue(c.server, CUSTOM.signaling_server_url);
      await expectValue(c.relayField, CUSTOM.udp_relay_server);
      assert.equal(await selectedLabel(c.mtu), 'Performance (1360 - Direct Connections)');
      // The server address was stored before the refusal.
      assert.equal(native.config.signaling_server_url, DEFAULT_SIGNALING_URL);
      assert.equal(await statusLine(page), `Failed to reset settings: ${OS_ERROR}`);
    });
  });

  test('the theme buttons mark the chosen one and send no command', async (t) => {
    const { page, native } = await openSettings(t);
    const chosen = ['border-indigo-500', 'bg-indigo-500/10', 'text-indigo-600', 'dark:text-indigo-400', 'font-medium'];
    const other = ['border-slate-200', 'dark:border-slate-800', 'hover:border-slate-300', 'dark:hover:border-slate-700', 'text-slate-500', 'dark:text-slate-400'];
    const before = native.calls.length;
    for (const pick of ['Light', 'Dark', 'System']) {
      await page.getByRole('button', { name: pick, exact: true }).click();
      for (const label of ['Light', 'Dark', 'System']) {
        const classes = (await page.getByRole('button', { name: label, exact: true }).getAttribute('class')).split(/\s+/);
        const expected = label === pick ? chosen : other;
        assert.ok(expected.every((cls) => classes.includes(cls)), `${label} after choosing ${pick}: ${classes.join(' ')}`);
      }
    }
    await barrier(page);
    assert.equal(native.calls.length, before);
  });

  test('the status texts of the settings are shown as text', async (t) => {
    const { page, native } = await openSettings(t);
    native.fail('update_device_name', '<script>window.__injected = 1</script><i>no</i>');
    await controls(page).device.fill('x');
    await native.waitForCalls('update_device_name');
    await nav(page, 'Dashboard');
    await expectText(page.getByRole('status'), 'Failed to update device name: <script>window.__injected = 1</script><i>no</i>');
    assert.equal(await page.getByRole('status').locator('i').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
  });
});
