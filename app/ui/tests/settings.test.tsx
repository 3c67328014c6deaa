import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { App } from '../src/App';
import { DEFAULT_RELAY, DEFAULT_SIGNALING_URL, useVpnStore } from '../src/store';
import { deferred, native, refuse, type Handler } from './fakeNative';
import { elapse, preparePageTest, settle } from './interface';

let user: ReturnType<typeof userEvent.setup>;

const input = (label: string) => screen.getByRole('textbox', { name: label }) as HTMLInputElement;
const select = () => screen.getByRole('combobox', { name: 'Packet Size (MTU)' }) as HTMLSelectElement;
const toggle = (label: string) => screen.getByRole('switch', { name: label }) as HTMLButtonElement;
const networkCard = () => screen.getByTestId('network-card');
const resetButton = () => screen.getByRole('button', { name: 'Reset to Defaults' }) as HTMLButtonElement;
const stateWord = (label: string) => toggle(label).previousElementSibling!.textContent;
const store = () => useVpnStore.getState();

// Commands sent after the page's own load on opening.
const sentAfterOpen = () => {
  const names = native.names();
  return native.calls.slice(names.lastIndexOf('get_my_device_name') + 1);
};

// Opens the interface at /settings with the store in the given state, and the native side in the
// same state.
async function openSettings(handlers: Record<string, Handler> = {}, state: Partial<ReturnType<typeof store>> = {}) {
  native.on({ get_status: () => state.isRunning === true, ...handlers });
  useVpnStore.setState(state);
  window.history.replaceState(null, '', '/settings');
  render(<App />);
  await settle();
}

beforeEach(() => {
  user = preparePageTest();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('loading', () => {
  it('loads the configuration on every visit, showing the store until it arrives', async () => {
    const config = deferred<unknown>();
    await openSettings({ load_config: () => config.promise });
    expect(native.names()).toEqual(['get_app_version', 'get_status', 'load_config']);
    expect(input('Server Address').value).toBe(DEFAULT_SIGNALING_URL);
    expect(input('Relay Server').value).toBe(DEFAULT_RELAY);
    expect(select().value).toBe('1100');
    expect(input('Device Name').value).toBe('');
    expect(toggle('Start with Windows').getAttribute('aria-checked')).toBe('false');
    await act(async () =>
      config.resolve({ signaling_server_url: 'https://mine.test', udp_relay_server: 'none', mtu: 1360, auto_start: true, auto_connect: true }),
    );
    await settle();
    expect(input('Server Address').value).toBe('https://mine.test');
    expect(input('Relay Server').value).toBe('');
    expect(select().value).toBe('1360');
    expect(input('Device Name').value).toBe('host-1');

    await user.click(screen.getByRole('link', { name: 'Peers' }));
    await user.click(screen.getByRole('link', { name: 'Settings' }));
    await settle();
    expect(native.callsOf('load_config')).toHaveLength(2);
  });
});

describe('appearance', () => {
  it.each([
    ['Light', 'light'],
    ['Dark', 'dark'],
    ['System', 'system'],
  ] as const)('"%s" sets the theme without a command and marks its button', async (label, value) => {
    await openSettings({}, { theme: value === 'system' ? 'dark' : 'system' });
    native.calls.length = 0;
    await user.click(screen.getByRole('button', { name: label }));
    expect(store().theme).toBe(value);
    expect(native.calls).toEqual([]);
    for (const name of ['Light', 'Dark', 'System']) {
      const button = screen.getByRole('button', { name });
      const chosen = name === label;
      expect(button.className.includes('border-indigo-500 bg-indigo-500/10 text-indigo-600 dark:text-indigo-400 font-medium')).toBe(chosen);
      expect(button.className.includes('border-slate-200 dark:border-slate-800 hover:border-slate-300 dark:hover:border-slate-700 text-slate-500 dark:text-slate-400')).toBe(!chosen);
    }
  });
});

describe('write-through fields', () => {
  it.each([
    ['Server Address', 'update_signaling_url', 'url', 'signalingUrl'],
    ['Device Name', 'update_device_name', 'name', 'deviceName'],
  ] as const)('"%s" sends its whole text on each edit', async (label, command, key, field) => {
    await openSettings({}, {});
    act(() => useVpnStore.setState({ [field]: 'ab' }));
    native.calls.length = 0;
    await user.type(input(label), 'c');
    await settle();
    expect(native.calls).toEqual([{ name: command, args: { [key]: 'abc' } }]);
    expect(input(label).value).toBe('abc');
    await user.type(input(label), ' ');
    await settle();
    expect(native.calls[1]).toEqual({ name: command, args: { [key]: 'abc ' } });
    expect(store()[field]).toBe('abc ');
  });

  it('a refused edit leaves the field at its earlier value and shows the failure in the status line', async () => {
    await openSettings({ update_signaling_url: () => refuse('read-only') });
    fireEvent.change(input('Server Address'), { target: { value: 'https://other.test' } });
    await settle();
    expect(input('Server Address').value).toBe(DEFAULT_SIGNALING_URL);
    expect(store().statusMessage).toBe('Failed to update server address: read-only');
  });

  it('shows the server address hint and the device name hint', async () => {
    await openSettings({}, {});
    act(() => useVpnStore.setState({ signalingUrl: '', deviceName: '' }));
    expect(input('Server Address').placeholder).toBe(DEFAULT_SIGNALING_URL);
    expect(input('Device Name').placeholder).toBe('Enter custom device name (e.g. My-Laptop)');
  });
});

describe('relay', () => {
  const onHelp = 'Fallback server used when direct connection between devices is unavailable.';
  const offHelp = 'Relay is disabled. Devices will connect directly. Connections may fail across strict corporate firewalls.';

  it('the switch turns the relay off with "none" and on with the default relay', async () => {
    await openSettings();
    act(() => useVpnStore.setState({ relayServer: 'my.relay:1' }));
    native.calls.length = 0;
    expect(stateWord('Relay Server')).toBe('Enabled');
    expect(input('Relay Server').placeholder).toBe(`e.g. ${DEFAULT_RELAY}`);
    expect(screen.getByText(onHelp)).toBeTruthy();

    await user.click(toggle('Relay Server'));
    await settle();
    expect(native.calls).toEqual([{ name: 'update_udp_relay_server', args: { server: 'none' } }]);
    const field = input('Relay Server');
    expect(field.value).toBe('');
    expect(field.disabled).toBe(true);
    expect(field.placeholder).toBe('Relay server is disabled');
    expect(field.className).toContain('disabled:bg-slate-100 dark:disabled:bg-slate-900 disabled:text-slate-400 dark:disabled:text-slate-500');
    expect(stateWord('Relay Server')).toBe('Disabled');
    expect(toggle('Relay Server').getAttribute('aria-checked')).toBe('false');
    expect(screen.getByText(offHelp)).toBeTruthy();

    await user.click(toggle('Relay Server'));
    await settle();
    expect(native.calls[1]).toEqual({ name: 'update_udp_relay_server', args: { server: DEFAULT_RELAY } });
    expect(input('Relay Server').value).toBe(DEFAULT_RELAY);
    expect(stateWord('Relay Server')).toBe('Enabled');
  });

  it('keeps the switch as it was when the command is refused', async () => {
    await openSettings({ update_udp_relay_server: () => refuse('nope') });
    await user.click(toggle('Relay Server'));
    await settle();
    expect(stateWord('Relay Server')).toBe('Enabled');
    expect(input('Relay Server').value).toBe(DEFAULT_RELAY);
    expect(store().statusMessage).toBe('Failed to update relay server: nope');
  });

  it.each([
    ['exactly "none" turns the relay off', 'none', 'none', 'Disabled'],
    ['"None" stays on and goes as typed', 'None', 'None', 'Enabled'],
    ['" none" stays on and goes as typed', ' none', ' none', 'Enabled'],
    ['an address goes unchanged', ' host.test:51821 ', ' host.test:51821 ', 'Enabled'],
    ['the empty text goes as null and stays on', '', null, 'Enabled'],
    ['blanks go as null and stay on', '   ', null, 'Enabled'],
  ])('typing in the field: %s', async (_name, text, sent, word) => {
    await openSettings();
    native.calls.length = 0;
    fireEvent.change(input('Relay Server'), { target: { value: text } });
    await settle();
    expect(native.calls).toEqual([{ name: 'update_udp_relay_server', args: { server: sent } }]);
    expect(store().relayServer).toBe(text);
    expect(stateWord('Relay Server')).toBe(word);
  });

  it('an emptied field shows its hint and keeps the relay on', async () => {
    await openSettings();
    await user.clear(input('Relay Server'));
    await settle();
    expect(input('Relay Server').value).toBe('');
    expect(input('Relay Server').placeholder).toBe(`e.g. ${DEFAULT_RELAY}`);
    expect(input('Relay Server').disabled).toBe(false);
  });
});

describe('packet size', () => {
  it('lists the four choices in their order', async () => {
    await openSettings();
    expect([...select().options].map((option) => [option.value, option.textContent])).toEqual([
      ['1100', 'Recommended (1100 - Balanced & Reliable)'],
      ['1240', 'Standard (1240 - High Throughput)'],
      ['1360', 'Performance (1360 - Direct Connections)'],
      ['900', 'Compatibility (900 - Strict Firewalls)'],
    ]);
  });

  it.each([1240, 1360, 900])('choosing %i sends the number', async (mtu) => {
    await openSettings();
    native.calls.length = 0;
    await user.selectOptions(select(), String(mtu));
    await settle();
    expect(native.calls).toEqual([{ name: 'update_mtu', args: { mtu } }]);
    expect(select().value).toBe(String(mtu));
    expect(store().statusMessage).toBe('Packet size updated.');
  });

  // (That picking the shown first choice then sends nothing is the browser's own select
  // behaviour: no change event; the browser tests cover it.)
  it('shows an unknown size as the first choice', async () => {
    await openSettings({ load_config: () => ({ mtu: 1400, auto_start: false, auto_connect: false }) });
    expect(store().mtu).toBe(1400);
    expect(select().selectedIndex).toBe(0);
    expect(select().value).toBe('1100');
  });

  it('a refused size leaves the select as it was', async () => {
    await openSettings({ update_mtu: () => refuse('bad value') });
    fireEvent.change(select(), { target: { value: '900' } });
    await settle();
    expect(select().value).toBe('1100');
    expect(store().statusMessage).toBe('Failed to update packet size: bad value');
  });
});

describe('startup switches', () => {
  it.each([
    ['Start with Windows', 'update_auto_start_setting', 'autoStart', 'Auto-start enabled.', 'Auto-start disabled.'],
    ['Auto-Connect to Last Network', 'update_auto_connect_setting', 'autoConnect', 'Auto-connect enabled.', 'Auto-connect disabled.'],
  ] as const)('"%s" sends the opposite of its state', async (label, command, field, onText, offText) => {
    await openSettings();
    native.calls.length = 0;
    expect(stateWord(label)).toBe('Disabled');
    await user.click(toggle(label));
    await settle();
    expect(native.calls).toEqual([{ name: command, args: { enable: true } }]);
    expect(store()[field]).toBe(true);
    expect(stateWord(label)).toBe('Enabled');
    expect(toggle(label).className).toContain('bg-indigo-600 dark:bg-indigo-500');
    expect(toggle(label).firstElementChild!.getAttribute('class')).toContain('translate-x-4 sm:translate-x-5');
    expect(store().statusMessage).toBe(onText);
    await user.click(toggle(label));
    await settle();
    expect(native.calls[1]).toEqual({ name: command, args: { enable: false } });
    expect(toggle(label).className).toContain('bg-slate-200 dark:bg-slate-700');
    expect(toggle(label).firstElementChild!.getAttribute('class')).toContain('translate-x-0');
    expect(store().statusMessage).toBe(offText);
  });

  it('every switch is a plain button that submits nothing', async () => {
    await openSettings();
    for (const label of ['Relay Server', 'Start with Windows', 'Auto-Connect to Last Network']) {
      expect(toggle(label).getAttribute('type')).toBe('button');
    }
  });
});

describe('lock while connected', () => {
  it('locks the network card and the reset button, nothing else', async () => {
    await openSettings({}, { isRunning: true });
    const card = networkCard();
    expect(card.hasAttribute('inert')).toBe(true);
    expect(card.className).toContain('opacity-50 pointer-events-none');
    expect(card.className).toContain('transition-opacity');
    expect(screen.getByText('Please disconnect the VPN to change network settings.').className).toContain('text-red');
    expect(resetButton().disabled).toBe(true);
    expect(resetButton().className).toContain('disabled:opacity-50');

    // The other cards stay usable.
    native.calls.length = 0;
    await user.click(screen.getByRole('button', { name: 'Dark' }));
    expect(store().theme).toBe('dark');
    fireEvent.change(input('Device Name'), { target: { value: 'pc' } });
    await user.click(toggle('Start with Windows'));
    await user.click(toggle('Auto-Connect to Last Network'));
    await settle();
    expect(native.names()).toEqual(['update_device_name', 'update_auto_start_setting', 'update_auto_connect_setting']);
  });

  it('follows isRunning at once, both ways', async () => {
    await openSettings();
    expect(networkCard().hasAttribute('inert')).toBe(false);
    expect(networkCard().className).not.toContain('opacity-50');
    expect(screen.queryByText('Please disconnect the VPN to change network settings.')).toBeNull();
    act(() => useVpnStore.setState({ isRunning: true }));
    expect(networkCard().hasAttribute('inert')).toBe(true);
    expect(resetButton().disabled).toBe(true);
    act(() => useVpnStore.setState({ isRunning: false }));
    expect(networkCard().hasAttribute('inert')).toBe(false);
    expect(resetButton().disabled).toBe(false);
  });

  it('a click on the disabled reset button sends nothing', async () => {
    await openSettings({}, { isRunning: true });
    native.calls.length = 0;
    await user.click(resetButton());
    await settle();
    expect(native.calls).toEqual([]);
  });
});

describe('reset to defaults', () => {
  it('sends server, relay and packet size in order and leaves the rest', async () => {
    await openSettings({ load_config: () => ({ signaling_server_url: 'https://mine.test', udp_relay_server: 'none', mtu: 900, auto_start: true, auto_connect: true }) });
    act(() => store().setTheme('dark'));
    native.calls.length = 0;
    await user.click(resetButton());
    await settle();
    expect(native.calls).toEqual([
      { name: 'update_signaling_url', args: { url: DEFAULT_SIGNALING_URL } },
      { name: 'update_udp_relay_server', args: { server: DEFAULT_RELAY } },
      { name: 'update_mtu', args: { mtu: 1100 } },
    ]);
    expect(input('Server Address').value).toBe(DEFAULT_SIGNALING_URL);
    expect(input('Relay Server').value).toBe(DEFAULT_RELAY);
    expect(select().value).toBe('1100');
    expect(input('Device Name').value).toBe('host-1');
    expect(store()).toMatchObject({ autoStart: false, autoConnect: false, theme: 'dark', statusMessage: 'Settings reset to defaults.' });
  });

  it('shows the failure and keeps the controls when a command fails', async () => {
    await openSettings({ load_config: () => ({ signaling_server_url: 'https://mine.test', udp_relay_server: 'none', mtu: 900 }) });
    native.on({ update_udp_relay_server: () => refuse('no write') });
    await user.click(resetButton());
    await settle();
    expect(sentAfterOpen().map((call) => call.name)).toEqual(['update_signaling_url', 'update_udp_relay_server']);
    expect(input('Server Address').value).toBe('https://mine.test');
    expect(store().statusMessage).toBe('Failed to reset settings: no write');
  });
});

describe('fast typing with a slow native side', () => {
  // Each write answers after its own delay, so the answers arrive late and out of step with the
  // keys; `refused` picks the written values that the native side refuses.
  function slowWrites(key: string, refused: (value: unknown) => boolean = () => false): Handler {
    const delays = [400, 150, 700, 50, 300, 20];
    let index = 0;
    return (args) => {
      const ms = delays[index++ % delays.length];
      return new Promise((resolve, reject) =>
        setTimeout(() => (refused(args[key]) ? reject('store is busy') : resolve('saved')), ms),
      );
    };
  }

  const fields = [
    { label: 'Server Address', command: 'update_signaling_url', key: 'url', field: 'signalingUrl', typed: '/v1/x', success: 'Server address updated.', prefix: 'Failed to update server address: ' },
    { label: 'Relay Server', command: 'update_udp_relay_server', key: 'server', field: 'relayServer', typed: '-b:9', success: 'Relay server updated.', prefix: 'Failed to update relay server: ' },
    { label: 'Device Name', command: 'update_device_name', key: 'name', field: 'deviceName', typed: '-lab2', success: 'Device name updated.', prefix: 'Failed to update device name: ' },
  ] as const;

  it.each(fields)('"$label" shows every key while the answers straggle, and ends with what was saved', async (c) => {
    await openSettings({ [c.command]: slowWrites(c.key) });
    native.calls.length = 0;
    const start = input(c.label).value;
    for (let i = 0; i < c.typed.length; i++) {
      await user.type(input(c.label), c.typed[i]);
      expect(input(c.label).value).toBe(start + c.typed.slice(0, i + 1));
      await elapse(60);
      expect(input(c.label).value).toBe(start + c.typed.slice(0, i + 1));
    }
    const sent = native.callsOf(c.command).map((call) => call.args[c.key]);
    expect(sent).toEqual([...c.typed].map((_, i) => start + c.typed.slice(0, i + 1)));
    for (let waited = 0; waited < 800; waited += 50) {
      await elapse(50);
      expect(input(c.label).value).toBe(start + c.typed);
    }
    expect(sent.at(-1)).toBe(input(c.label).value);
    expect(store()[c.field]).toBe(input(c.label).value);
    expect(store().statusMessage).toBe(c.success);
  });

  it.each(fields)('"$label": when the last edit is refused, the field falls back to the newest saved text', async (c) => {
    const start = c.field === 'relayServer' ? DEFAULT_RELAY : c.field === 'deviceName' ? 'host-1' : DEFAULT_SIGNALING_URL;
    const full = start + c.typed;
    await openSettings({ [c.command]: slowWrites(c.key, (value) => value === full) });
    await user.type(input(c.label), c.typed);
    expect(input(c.label).value).toBe(full);
    await elapse(1000);
    expect(input(c.label).value).toBe(full.slice(0, -1));
    expect(store()[c.field]).toBe(full.slice(0, -1));
    expect(store().statusMessage).toBe(c.prefix + 'store is busy');
  });

  it('keys typed while the settings load are kept when the load answers', async () => {
    const config = deferred<unknown>();
    const name = deferred<string>();
    await openSettings({
      load_config: () => config.promise,
      get_my_device_name: () => name.promise,
      update_signaling_url: slowWrites('url'),
      update_device_name: slowWrites('name'),
    });
    await user.type(input('Server Address'), '/x');
    await act(async () => config.resolve({ signaling_server_url: 'https://stored.test', udp_relay_server: 'r.test:1', mtu: 1240 }));
    await settle();
    expect(native.names()).toContain('get_my_device_name');
    await user.type(input('Device Name'), 'pc');
    await act(async () => name.resolve('stored-name'));
    await elapse(1000);
    expect(input('Server Address').value).toBe(`${DEFAULT_SIGNALING_URL}/x`);
    expect(input('Device Name').value).toBe('pc');
    expect(input('Relay Server').value).toBe('r.test:1');
    expect(select().value).toBe('1240');
    expect(store()).toMatchObject({ signalingUrl: `${DEFAULT_SIGNALING_URL}/x`, deviceName: 'pc' });
  });

  it('the packet size shows each choice while its answer is on its way, and ends with the last', async () => {
    await openSettings({ update_mtu: slowWrites('mtu') });
    native.calls.length = 0;
    for (const mtu of ['1240', '1360', '900']) {
      fireEvent.change(select(), { target: { value: mtu } });
      expect(select().value).toBe(mtu);
      await elapse(60);
      expect(select().value).toBe(mtu);
    }
    await elapse(1000);
    expect(native.callsOf('update_mtu').map((call) => call.args.mtu)).toEqual([1240, 1360, 900]);
    expect(select().value).toBe('900');
    expect(store().mtu).toBe(900);
  });

  it('the relay switch and the reset drop an edit still on its way', async () => {
    await openSettings({ update_udp_relay_server: slowWrites('server'), update_signaling_url: slowWrites('url') });
    await user.type(input('Relay Server'), 'x');
    await user.click(toggle('Relay Server'));
    // The typed text is not shown once the switch has superseded it.
    expect(input('Relay Server').value).toBe(DEFAULT_RELAY);
    await elapse(1000);
    expect(stateWord('Relay Server')).toBe('Disabled');
    expect(input('Relay Server').value).toBe('');

    await user.type(input('Server Address'), '/y');
    await user.click(resetButton());
    expect(input('Server Address').value).toBe(DEFAULT_SIGNALING_URL);
    await elapse(2000);
    expect(input('Server Address').value).toBe(DEFAULT_SIGNALING_URL);
    expect(input('Relay Server').value).toBe(DEFAULT_RELAY);
    expect(native.callsOf('update_signaling_url').at(-1)!.args.url).toBe(DEFAULT_SIGNALING_URL);
  });
});
