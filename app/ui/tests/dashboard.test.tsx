import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { App } from '../src/App';
import { filterKey, installKeyFilter } from '../src/keyFilter';
import { useVpnStore } from '../src/store';
import { deferred, native, refuse, type Handler } from './fakeNative';
import { preparePageTest, settle } from './interface';

const remembered = {
  network_name: 'lab',
  network_password: 'secret',
  signaling_server_url: 'https://my.vizara-vez.net',
  udp_relay_server: null,
  mtu: 1100,
  auto_start: false,
  auto_connect: true,
  device_name: null,
  public_key: 'cHVi',
  routes: [],
};

const selfPeer = { isSelf: true, deviceName: 'host-1', vpnIp: '10.8.0.2', connectionType: 'Local' };

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const statusBox = () => screen.queryByRole('status');

let user: ReturnType<typeof userEvent.setup>;

async function open(handlers: Record<string, Handler> = {}) {
  native.on(handlers);
  window.history.replaceState(null, '', '/');
  render(<App />);
  await settle();
}

async function goTo(label: string) {
  await user.click(screen.getByRole('link', { name: label }));
  await settle();
}

beforeAll(() => installKeyFilter(window));
afterAll(() => window.removeEventListener('keydown', filterKey));

beforeEach(() => {
  user = preparePageTest();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('opening', () => {
  it('checks the status first and loads the configuration once that settled', async () => {
    const status = deferred<boolean>();
    await open({ get_status: () => status.promise });
    expect(native.names()).toEqual(['get_app_version', 'get_status']);
    await act(async () => status.resolve(false));
    await settle();
    expect(native.names()).toEqual([
      'get_app_version', 'get_status', 'load_config', 'get_auto_start_setting', 'get_auto_connect_setting', 'get_my_device_name',
    ]);
  });

  it('loads the configuration even when the status check fails', async () => {
    await open({ get_status: () => refuse('bridge down') });
    expect(native.names()).toContain('load_config');
  });

  it('starts with empty fields and no status box, then fills the remembered values', async () => {
    const config = deferred<unknown>();
    await open({ load_config: () => config.promise });
    expect(field('Network Name').value).toBe('');
    expect(field('Password').value).toBe('');
    expect(field('Device Name').value).toBe('');
    expect(statusBox()).toBeNull();
    await act(async () => config.resolve({ ...remembered, auto_connect: false }));
    await settle();
    expect(field('Network Name').value).toBe('lab');
    expect(field('Password').value).toBe('secret');
    expect(field('Device Name').value).toBe('host-1');
    expect(statusBox()).toBeNull();
  });

  it('keeps a typed name and password, but the device name arriving replaces a typed one', async () => {
    const config = deferred<unknown>();
    const deviceName = deferred<string>();
    await open({ load_config: () => config.promise, get_my_device_name: () => deviceName.promise });
    await user.type(field('Network Name'), 'mine');
    await user.type(field('Password'), 'pw');
    await user.type(field('Device Name'), 'typed');
    await act(async () => config.resolve({ ...remembered, auto_connect: false }));
    await settle();
    expect(field('Network Name').value).toBe('mine');
    expect(field('Password').value).toBe('pw');
    expect(field('Device Name').value).toBe('typed');
    await act(async () => deviceName.resolve('host-1'));
    await settle();
    expect(field('Device Name').value).toBe('host-1');
  });

  it('shows the form texts of the store when the page opens again', async () => {
    useVpnStore.setState({ networkName: 'lab', networkPassword: 'secret' });
    await open();
    expect(field('Network Name').value).toBe('lab');
    expect(field('Password').value).toBe('secret');
    expect(field('Password').placeholder).toBe('\u2022'.repeat(8));
    expect(field('Network Name').placeholder).toBe('e.g. MySecretLair');
    expect(field('Device Name').placeholder).toBe('e.g. My-Laptop');
    expect(field('Network Name').required && field('Password').required && !field('Device Name').required).toBe(true);
  });
});

describe('connect form', () => {
  it('sends the device name, waits for it, then joins with the typed texts unchanged', async () => {
    const rename = deferred<string>();
    await open({ update_device_name: () => rename.promise, join_network: () => 'Connected to network  lab  (Network IP: 10.8.0.2)', sync_peers: () => [selfPeer] });
    await user.clear(field('Device Name'));
    await user.type(field('Network Name'), ' lab ');
    await user.type(field('Password'), ' pw ');
    await user.type(field('Device Name'), 'My PC');
    native.calls.length = 0;
    await user.click(screen.getByRole('button', { name: 'Connect securely' }));
    expect(native.calls).toEqual([{ name: 'update_device_name', args: { name: 'My PC' } }]);
    await act(async () => rename.resolve('Saved device name'));
    await settle();
    expect(native.calls.slice(0, 2)).toEqual([
      { name: 'update_device_name', args: { name: 'My PC' } },
      { name: 'join_network', args: { networkName: ' lab ', password: ' pw ' } },
    ]);
    expect(statusBox()!.textContent).toBe('Connected to network  lab  (Network IP: 10.8.0.2)');
    expect(screen.getByText('Click to Disconnect')).toBeTruthy();
  });

  it('sends an empty device name too', async () => {
    await open({ get_my_device_name: () => '', join_network: () => 'Connected', sync_peers: () => [] });
    await user.type(field('Network Name'), 'lab');
    await user.type(field('Password'), 'pw');
    native.calls.length = 0;
    await user.click(screen.getByRole('button', { name: 'Connect securely' }));
    await settle();
    expect(native.calls.slice(0, 2)).toEqual([
      { name: 'update_device_name', args: { name: '' } },
      { name: 'join_network', args: { networkName: 'lab', password: 'pw' } },
    ]);
  });

  it.each([
    ['no network name', '', 'pw'],
    ['no password', 'lab', ''],
  ])('sends nothing with %s', async (_name, networkName, password) => {
    await open();
    if (networkName) await user.type(field('Network Name'), networkName);
    if (password) await user.type(field('Password'), password);
    native.calls.length = 0;
    fireEvent.submit(screen.getByRole('button', { name: 'Connect securely' }).closest('form')!);
    await settle();
    expect(native.calls).toEqual([]);
  });

  it('joins even when the device name update fails', async () => {
    await open({ update_device_name: () => refuse('locked'), join_network: () => refuse('Connection is already active!') });
    await user.type(field('Network Name'), 'lab');
    await user.type(field('Password'), 'pw');
    await user.click(screen.getByRole('button', { name: 'Connect securely' }));
    await settle();
    expect(native.names()).toContain('join_network');
    expect(within(statusBox()!).getByText('Connection is already active!')).toBeTruthy();
  });

  it('a refused join leaves the form with its texts and the refusal in the status box', async () => {
    const refusal = 'The specified network was not found. Please check the name and try again.';
    const join = deferred<string>();
    await open({ join_network: () => join.promise });
    await user.type(field('Network Name'), 'nowhere');
    await user.type(field('Password'), 'pw');
    await user.click(screen.getByRole('button', { name: 'Connect securely' }));
    await settle();
    expect(statusBox()!.textContent).toBe('Connecting to network...');
    expect(field('Network Name').value).toBe('nowhere');
    await act(async () => join.reject(refusal));
    await settle();
    expect(statusBox()!.textContent).toBe(refusal);
    expect(field('Network Name').value).toBe('nowhere');
    expect(field('Password').value).toBe('pw');
  });

  it('Enter in a field submits; Alt+Enter does not', async () => {
    await open({ join_network: () => refuse('no') });
    await user.type(field('Network Name'), 'lab');
    await user.type(field('Password'), 'pw');
    native.calls.length = 0;
    await user.type(field('Password'), '{Alt>}{Enter}{/Alt}');
    await settle();
    expect(native.calls).toEqual([]);
    await user.type(field('Password'), '{Enter}');
    await settle();
    expect(native.names()).toEqual(['update_device_name', 'join_network']);
  });

  it('ignores a second submission while its join is under way', async () => {
    const join = deferred<string>();
    await open({ join_network: () => join.promise, sync_peers: () => [] });
    await user.type(field('Network Name'), 'lab');
    await user.type(field('Password'), 'pw');
    const button = screen.getByRole('button', { name: 'Connect securely' });
    await user.click(button);
    await settle();
    await user.click(button);
    await settle();
    expect(native.callsOf('join_network')).toHaveLength(1);
    await act(async () => join.reject('refused'));
    await settle();
    await user.click(button);
    await settle();
    expect(native.callsOf('join_network')).toHaveLength(2);
  });
});

describe('automatic connection', () => {
  it('joins the remembered network once the configuration arrived, whatever the form holds', async () => {
    const config = deferred<unknown>();
    await open({ load_config: () => config.promise, join_network: () => 'Connected', sync_peers: () => [selfPeer] });
    await user.type(field('Network Name'), 'other');
    await act(async () => config.resolve(remembered));
    await settle();
    expect(native.callsOf('join_network')).toEqual([{ name: 'join_network', args: { networkName: 'lab', password: 'secret' } }]);
    // The device name had not arrived and none was typed: no device-name update.
    expect(native.callsOf('update_device_name')).toEqual([]);
    expect(screen.getByText('Click to Disconnect')).toBeTruthy();
  });

  it('sends a typed device name first, without waiting for it', async () => {
    const config = deferred<unknown>();
    const rename = deferred<string>();
    await open({ load_config: () => config.promise, update_device_name: () => rename.promise, join_network: () => refuse('x') });
    await user.type(field('Device Name'), 'typed-pc');
    await act(async () => config.resolve(remembered));
    await settle();
    const names = native.names();
    expect(native.callsOf('update_device_name')).toEqual([{ name: 'update_device_name', args: { name: 'typed-pc' } }]);
    expect(names.indexOf('update_device_name')).toBeLessThan(names.indexOf('join_network'));
  });

  it('uses the store device name when one is known', async () => {
    useVpnStore.setState({ deviceName: 'known-pc' });
    await open({ load_config: () => remembered, join_network: () => refuse('x') });
    expect(native.callsOf('update_device_name')[0]).toEqual({ name: 'update_device_name', args: { name: 'known-pc' } });
  });

  it.each([
    ['automatic connection is off', { auto_connect: false }, { get_auto_connect_setting: () => false }],
    ['no password is remembered', { network_password: null }, {}],
    ['no network is remembered', { network_name: null }, {}],
  ])('joins nothing when %s', async (_name, change, more) => {
    await open({ load_config: () => ({ ...remembered, ...change }), get_auto_connect_setting: () => true, ...more });
    expect(native.callsOf('join_network')).toEqual([]);
  });

  it('is not retried after a failure, and the remembered network can be joined by hand', async () => {
    const join = vi.fn<Handler>(() => refuse('Incorrect password. Please verify your credentials and try again.'));
    await open({ load_config: () => remembered, get_auto_connect_setting: () => true, join_network: join });
    expect(join).toHaveBeenCalledTimes(1);
    expect(console.warn).toHaveBeenCalledWith('Auto-connect on launch failed:', 'Incorrect password. Please verify your credentials and try again.');
    await goTo('Peers');
    await goTo('Dashboard');
    expect(join).toHaveBeenCalledTimes(1);
    expect(field('Network Name').value).toBe('lab');
    expect(field('Password').value).toBe('secret');
    await user.click(screen.getByRole('button', { name: 'Connect securely' }));
    await settle();
    expect(join).toHaveBeenCalledTimes(2);
  });

  it('never follows a manual disconnect', async () => {
    await open({
      load_config: () => remembered,
      get_auto_connect_setting: () => true,
      join_network: () => 'Connected',
      sync_peers: () => [selfPeer],
      stop_vpn: () => 'Disconnected successfully',
    });
    expect(native.callsOf('join_network')).toHaveLength(1);
    await user.click(screen.getByRole('button', { name: 'Disconnect' }));
    await settle();
    expect(screen.getByRole('button', { name: 'Connect securely' })).toBeTruthy();
    expect(statusBox()!.textContent).toBe('Disconnected successfully');
    await goTo('Settings');
    await goTo('Dashboard');
    expect(native.callsOf('join_network')).toHaveLength(1);
  });

  it('does not happen in a run that saw the VPN connected', async () => {
    let running = true;
    await open({
      get_status: () => running,
      load_config: () => remembered,
      get_auto_connect_setting: () => true,
      sync_peers: () => [selfPeer],
      join_network: () => 'Connected',
    });
    expect(screen.getByText('Click to Disconnect')).toBeTruthy();
    // The native side stops by itself; the next status check shows it.
    running = false;
    await goTo('Peers');
    await goTo('Dashboard');
    expect(screen.getByRole('button', { name: 'Connect securely' })).toBeTruthy();
    expect(native.callsOf('join_network')).toEqual([]);
  });
});

describe('connected view', () => {
  async function openConnected(peers: unknown[], state: Partial<ReturnType<typeof useVpnStore.getState>> = {}) {
    await open({ get_status: () => true, sync_peers: () => peers, load_config: () => ({ ...remembered, auto_connect: false }), get_my_device_name: () => '' });
    act(() => useVpnStore.setState(state));
  }

  const rowValue = (label: string) => screen.getByText(label).nextElementSibling!.textContent;

  it('shows the network, the own address, the device and "Encrypted"', async () => {
    await openConnected([{ isSelf: false, vpnIp: '10.8.0.3' }, selfPeer], { deviceName: 'host-1' });
    expect(screen.getByText('lab')).toBeTruthy();
    expect(screen.getByRole('heading', { name: 'Status: Secure' })).toBeTruthy();
    expect(screen.getByText('Secure').className).toContain('text-green');
    expect(screen.getByText('Connection Details')).toBeTruthy();
    expect(rowValue('Network IP')).toBe('10.8.0.2');
    expect(rowValue('Device')).toBe('host-1');
    expect(rowValue('Security')).toBe('Encrypted');
  });

  it.each([
    ['no own entry', [{ isSelf: false, vpnIp: '10.8.0.3' }]],
    ['an own entry without address', [{ isSelf: true, vpnIp: '' }]],
  ])('reads "Connected" with %s, and the fallbacks for empty texts', async (_name, peers) => {
    await openConnected(peers, { networkName: '', deviceName: '' });
    expect(rowValue('Network IP')).toBe('Connected');
    expect(rowValue('Device')).toBe('This Device');
    expect(screen.getByText('Connected Network')).toBeTruthy();
  });

  it('renders server texts as text, never as markup', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    await openConnected([{ isSelf: true, vpnIp: hostile }], { networkName: hostile, deviceName: hostile, statusMessage: hostile });
    expect(rowValue('Network IP')).toBe(hostile);
    expect(document.querySelector('img')).toBeNull();
  });

  it('disconnects at once on the power button, staying in this view until the answer', async () => {
    const stop = deferred<string>();
    await openConnected([selfPeer]);
    native.on({ stop_vpn: () => stop.promise });
    await user.click(screen.getByRole('button', { name: 'Disconnect' }));
    await settle();
    expect(native.callsOf('stop_vpn')).toEqual([{ name: 'stop_vpn', args: {} }]);
    expect(statusBox()!.textContent).toBe('Disconnecting...');
    expect(screen.getByText('Click to Disconnect')).toBeTruthy();
    await act(async () => stop.resolve('Disconnected successfully'));
    await settle();
    expect(screen.getByRole('button', { name: 'Connect securely' })).toBeTruthy();
    expect(field('Network Name').value).toBe('lab');
  });

  it('keeps this view when the stop is refused', async () => {
    await openConnected([selfPeer]);
    native.on({ stop_vpn: () => refuse('stop refused') });
    await user.click(screen.getByRole('button', { name: 'Disconnect' }));
    await settle();
    expect(statusBox()!.textContent).toBe('stop refused');
    expect(screen.getByText('Click to Disconnect')).toBeTruthy();
  });

  it('shows the form when the stop finds no connection running', async () => {
    await openConnected([selfPeer]);
    native.on({ stop_vpn: () => refuse('Connection is not active!') });
    await user.click(screen.getByRole('button', { name: 'Disconnect' }));
    await settle();
    expect(statusBox()!.textContent).toBe('Connection is not active!');
    expect(screen.getByRole('button', { name: 'Connect securely' })).toBeTruthy();
  });
});

describe('status box', () => {
  it('shows the message after a pulsing indigo icon while disconnected, a still one while connected', async () => {
    await open();
    act(() => useVpnStore.setState({ statusMessage: 'Settings reset to defaults.' }));
    expect(statusBox()!.textContent).toBe('Settings reset to defaults.');
    expect(statusBox()!.querySelector('svg')!.getAttribute('class')).toContain('animate-pulse');
    act(() => useVpnStore.setState({ isRunning: true }));
    expect(statusBox()!.textContent).toBe('Settings reset to defaults.');
    expect(statusBox()!.querySelector('svg')!.getAttribute('class')).not.toContain('animate-pulse');
  });
});
