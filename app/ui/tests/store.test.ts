import { beforeEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_RELAY, DEFAULT_SIGNALING_URL, useVpnStore, type VpnState, type VpnStore } from '../src/store';
import { deferred, idleNative, native, refuse, type Handler } from './fakeNative';
import { resetInterface } from './interface';

const store = () => useVpnStore.getState();

let consoleError: ReturnType<typeof vi.spyOn>;
let consoleWarn: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  resetInterface();
  native.reset(idleNative);
  consoleError = vi.spyOn(console, 'error').mockImplementation(() => {});
  consoleWarn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('initial state', () => {
  it('holds the fifteen fields with their start values', () => {
    const fields = Object.fromEntries(Object.entries(store()).filter(([, v]) => typeof v !== 'function'));
    expect(fields).toEqual({
      isRunning: false,
      theme: 'system',
      peers: [],
      statusMessage: '',
      networkName: '',
      networkPassword: '',
      autoStart: false,
      autoConnect: false,
      signalingUrl: DEFAULT_SIGNALING_URL,
      relayServer: DEFAULT_RELAY,
      publicEndpoint: null,
      natType: null,
      isCgnat: null,
      deviceName: '',
      mtu: 1100,
    });
    expect(Object.keys(fields)).toEqual([
      'isRunning', 'theme', 'peers', 'statusMessage', 'networkName', 'networkPassword', 'autoStart',
      'autoConnect', 'signalingUrl', 'relayServer', 'publicEndpoint', 'natType', 'isCgnat', 'deviceName', 'mtu',
    ]);
  });

  it('has built-in addresses of the native side form', () => {
    expect(DEFAULT_SIGNALING_URL).toMatch(/^https:\/\/[a-z0-9.-]+$/);
    expect(DEFAULT_RELAY).toMatch(/^[a-z0-9.-]+:51821$/);
  });

  it('keeps the same action objects across changes', () => {
    const before = store();
    before.setTheme('dark');
    before.setNetworkName('lab');
    const after = store();
    expect(after).not.toBe(before);
    for (const key of Object.keys(before) as (keyof VpnStore)[]) {
      if (typeof before[key] === 'function') expect(after[key]).toBe(before[key]);
    }
  });
});

describe('plain setters', () => {
  it.each([
    ['setNetworkName', 'networkName', 'lab'],
    ['setNetworkPassword', 'networkPassword', 'pw'],
    ['setTheme', 'theme', 'dark'],
  ] as const)('%s sets %s and sends no command', (action, field, value) => {
    (store()[action] as (v: string) => void)(value);
    expect(store()[field]).toBe(value);
    expect(native.calls).toEqual([]);
  });
});

interface SettingCase {
  name: string;
  run: (s: VpnStore) => Promise<void>;
  command: string;
  args: Record<string, unknown>;
  field: keyof VpnState;
  value: unknown;
  success: string;
  failurePrefix: string;
}

const settingCases: SettingCase[] = [
  { name: 'setAutoStart(true)', run: (s) => s.setAutoStart(true), command: 'update_auto_start_setting', args: { enable: true }, field: 'autoStart', value: true, success: 'Auto-start enabled.', failurePrefix: 'Failed to update auto-start setting: ' },
  { name: 'setAutoStart(false)', run: (s) => s.setAutoStart(false), command: 'update_auto_start_setting', args: { enable: false }, field: 'autoStart', value: false, success: 'Auto-start disabled.', failurePrefix: 'Failed to update auto-start setting: ' },
  { name: 'setAutoConnect(true)', run: (s) => s.setAutoConnect(true), command: 'update_auto_connect_setting', args: { enable: true }, field: 'autoConnect', value: true, success: 'Auto-connect enabled.', failurePrefix: 'Failed to update auto-connect setting: ' },
  { name: 'setAutoConnect(false)', run: (s) => s.setAutoConnect(false), command: 'update_auto_connect_setting', args: { enable: false }, field: 'autoConnect', value: false, success: 'Auto-connect disabled.', failurePrefix: 'Failed to update auto-connect setting: ' },
  { name: 'setSignalingUrl', run: (s) => s.setSignalingUrl(' https://x.test '), command: 'update_signaling_url', args: { url: ' https://x.test ' }, field: 'signalingUrl', value: ' https://x.test ', success: 'Server address updated.', failurePrefix: 'Failed to update server address: ' },
  { name: 'setRelayServer with an address', run: (s) => s.setRelayServer(' r.test:1 '), command: 'update_udp_relay_server', args: { server: ' r.test:1 ' }, field: 'relayServer', value: ' r.test:1 ', success: 'Relay server updated.', failurePrefix: 'Failed to update relay server: ' },
  { name: 'setRelayServer with "none"', run: (s) => s.setRelayServer('none'), command: 'update_udp_relay_server', args: { server: 'none' }, field: 'relayServer', value: 'none', success: 'Relay server updated.', failurePrefix: 'Failed to update relay server: ' },
  { name: 'setRelayServer with the empty text', run: (s) => s.setRelayServer(''), command: 'update_udp_relay_server', args: { server: null }, field: 'relayServer', value: '', success: 'Relay server updated.', failurePrefix: 'Failed to update relay server: ' },
  { name: 'setRelayServer with blanks only', run: (s) => s.setRelayServer('  \t '), command: 'update_udp_relay_server', args: { server: null }, field: 'relayServer', value: '  \t ', success: 'Relay server updated.', failurePrefix: 'Failed to update relay server: ' },
  { name: 'setDeviceName', run: (s) => s.setDeviceName('My Laptop '), command: 'update_device_name', args: { name: 'My Laptop ' }, field: 'deviceName', value: 'My Laptop ', success: 'Device name updated.', failurePrefix: 'Failed to update device name: ' },
  { name: 'setDeviceName with the empty text', run: (s) => s.setDeviceName(''), command: 'update_device_name', args: { name: '' }, field: 'deviceName', value: '', success: 'Device name updated.', failurePrefix: 'Failed to update device name: ' },
  { name: 'setMtu', run: (s) => s.setMtu(900), command: 'update_mtu', args: { mtu: 900 }, field: 'mtu', value: 900, success: 'Packet size updated.', failurePrefix: 'Failed to update packet size: ' },
];

describe('settings actions write through', () => {
  it.each(settingCases)('$name: command first, then field and success text', async (c) => {
    // Start from a value that differs from the one the action sets.
    useVpnStore.setState({ autoStart: !c.value, autoConnect: !c.value, deviceName: 'old', mtu: 1360 });
    const answer = deferred();
    native.on({ [c.command]: () => answer.promise });

    const done = c.run(store());
    const before = store()[c.field];
    expect(native.calls).toEqual([{ name: c.command, args: c.args }]);
    expect(store().statusMessage).toBe('');

    answer.resolve('native answer text, not shown');
    await done;
    expect(before).not.toEqual(c.value);
    expect(store()[c.field]).toEqual(c.value);
    expect(store().statusMessage).toBe(c.success);
  });

  it.each(settingCases)('$name: a refusal keeps the field and shows the prefix', async (c) => {
    useVpnStore.setState({ autoStart: !c.value, autoConnect: !c.value, deviceName: 'old', mtu: 1360 });
    const before = store()[c.field];
    native.on({ [c.command]: () => refuse('disk full') });

    await expect(c.run(store())).resolves.toBeUndefined();
    expect(store()[c.field]).toEqual(before);
    expect(store().statusMessage).toBe(c.failurePrefix + 'disk full');
  });
});

describe('loadConfig', () => {
  const record = {
    network_name: 'lab',
    network_password: 'secret',
    signaling_server_url: 'https://server.test',
    udp_relay_server: 'relay.test:51821',
    mtu: 1240,
    auto_start: true,
    auto_connect: true,
    device_name: 'stored-name-not-used',
    public_key: 'cHVi',
    routes: [],
  };

  it('copies the record, then asks the three queries in order', async () => {
    native.on({
      load_config: () => record,
      get_auto_start_setting: () => false,
      get_auto_connect_setting: () => true,
      get_my_device_name: () => 'desk-pc',
    });
    await store().loadConfig();
    expect(native.names()).toEqual(['load_config', 'get_auto_start_setting', 'get_auto_connect_setting', 'get_my_device_name']);
    expect(native.calls.every((call) => Object.keys(call.args).length === 0)).toBe(true);
    expect(store()).toMatchObject({
      signalingUrl: 'https://server.test',
      relayServer: 'relay.test:51821',
      mtu: 1240,
      networkName: 'lab',
      networkPassword: 'secret',
      autoStart: false, // the registry's answer wins over the stored flag
      autoConnect: true,
      deviceName: 'desk-pc',
      statusMessage: '',
    });
  });

  it.each([
    ['a null relay becomes the default relay', { udp_relay_server: null }, { relayServer: DEFAULT_RELAY }],
    ['null name, password and mtu keep the fields', { network_name: null, network_password: null, mtu: null }, { networkName: 'kept', networkPassword: 'kept-pw', mtu: 1360 }],
    ['empty texts and mtu 0 keep the fields', { network_name: '', network_password: '', mtu: 0, signaling_server_url: '' }, { networkName: 'kept', networkPassword: 'kept-pw', mtu: 1360, signalingUrl: 'https://kept.test' }],
    ['a relay of "none" is taken as it is', { udp_relay_server: 'none' }, { relayServer: 'none' }],
  ])('%s', async (_name, change, expected) => {
    useVpnStore.setState({ networkName: 'kept', networkPassword: 'kept-pw', mtu: 1360, signalingUrl: 'https://kept.test', relayServer: 'r.kept:1' });
    native.on({ load_config: () => ({ ...record, ...change }) });
    await store().loadConfig();
    expect(store()).toMatchObject(expected);
  });

  it('goes on when the auto-start query fails, keeping the stored flag', async () => {
    native.on({
      load_config: () => record,
      get_auto_start_setting: () => refuse('registry locked'),
      get_auto_connect_setting: () => false,
    });
    await store().loadConfig();
    expect(native.names()).toEqual(['load_config', 'get_auto_start_setting', 'get_auto_connect_setting', 'get_my_device_name']);
    expect(store().autoStart).toBe(true);
    expect(store().autoConnect).toBe(false);
    expect(store().deviceName).toBe('host-1');
    expect(consoleWarn).toHaveBeenCalledWith('Failed to query auto-start setting:', 'registry locked');
  });

  it('goes on when the auto-connect query fails', async () => {
    native.on({ load_config: () => record, get_auto_connect_setting: () => refuse('unreadable') });
    await store().loadConfig();
    expect(store().autoConnect).toBe(true);
    expect(store().deviceName).toBe('host-1');
    expect(consoleWarn).toHaveBeenCalledWith('Failed to query auto-connect setting:', 'unreadable');
  });

  it('stops at a failed load_config, shows its error text and completes without failing', async () => {
    native.on({ load_config: () => refuse('cannot unprotect') });
    await expect(store().loadConfig()).resolves.toBeUndefined();
    expect(native.names()).toEqual(['load_config']);
    expect(store().signalingUrl).toBe(DEFAULT_SIGNALING_URL);
    expect(store().statusMessage).toBe('cannot unprotect');
    expect(consoleError).toHaveBeenCalledWith('Failed to load config', 'cannot unprotect');
  });

  it('keeps the copied fields and the status line when get_my_device_name fails', async () => {
    useVpnStore.setState({ deviceName: 'before', statusMessage: 'kept' });
    native.on({ load_config: () => record, get_my_device_name: () => refuse('no hostname') });
    await store().loadConfig();
    expect(store().statusMessage).toBe('kept');
    expect(store().networkName).toBe('lab');
    expect(store().deviceName).toBe('before');
    expect(consoleError).toHaveBeenCalledWith('Failed to load config', 'no hostname');
  });
});

describe('joinNetwork', () => {
  const peers = [
    { isSelf: false, deviceName: 'b', vpnIp: '10.0.0.3', connectionType: 'Relay' },
    { isSelf: true, deviceName: 'me', vpnIp: '10.0.0.2', connectionType: 'Local' },
  ];

  it('joins, then asks endpoint, NAT and peers, in this order', async () => {
    const join = deferred<string>();
    native.on({ join_network: () => join.promise, sync_peers: () => peers, get_nat_info: () => ({ natType: 'Symmetric', isCgnat: true }) });

    const done = store().joinNetwork('lab', 'pw');
    expect(store().statusMessage).toBe('Connecting to network...');
    expect(native.calls).toEqual([{ name: 'join_network', args: { networkName: 'lab', password: 'pw' } }]);

    join.resolve('Connected to network lab (Network IP: 10.0.0.2)');
    await done;
    expect(native.names()).toEqual(['join_network', 'get_public_endpoint', 'get_nat_info', 'sync_peers']);
    expect(store()).toMatchObject({
      isRunning: true,
      statusMessage: 'Connected to network lab (Network IP: 10.0.0.2)',
      networkName: 'lab',
      networkPassword: 'pw',
      publicEndpoint: '203.0.113.7:40000',
      natType: 'Symmetric',
      isCgnat: true,
      peers,
    });
  });

  it('shows a refusal unchanged, keeps the fields and fails to its caller', async () => {
    useVpnStore.setState({ networkName: 'old', networkPassword: 'old-pw' });
    const refusal = 'Incorrect password. Please verify your credentials and try again.';
    native.on({ join_network: () => refuse(refusal) });
    await expect(store().joinNetwork('lab', 'bad')).rejects.toBe(refusal);
    expect(native.names()).toEqual(['join_network']);
    expect(store()).toMatchObject({ isRunning: false, statusMessage: refusal, networkName: 'old', networkPassword: 'old-pw' });
  });

  it('goes on to the peers when the NAT query fails', async () => {
    native.on({ join_network: () => 'Connected', get_nat_info: () => refuse('nat broke'), sync_peers: () => peers });
    await store().joinNetwork('lab', 'pw');
    expect(native.names()).toEqual(['join_network', 'get_public_endpoint', 'get_nat_info', 'sync_peers']);
    expect(store().natType).toBeNull();
    expect(store().peers).toBe(peers);
    expect(store().statusMessage).toBe('Connected');
    expect(consoleError).toHaveBeenCalledWith('Failed to get NAT info', 'nat broke');
  });

  it('fails with the endpoint error when get_public_endpoint fails', async () => {
    native.on({ join_network: () => 'Connected', get_public_endpoint: () => refuse('no endpoint') });
    await expect(store().joinNetwork('lab', 'pw')).rejects.toBe('no endpoint');
    expect(native.names()).toEqual(['join_network', 'get_public_endpoint']);
    expect(store().statusMessage).toBe('no endpoint');
    expect(store().isRunning).toBe(true);
  });

  it('does not send the device name', async () => {
    useVpnStore.setState({ deviceName: 'laptop' });
    native.on({ join_network: () => 'Connected', sync_peers: () => [] });
    await store().joinNetwork('lab', 'pw');
    expect(native.names()).not.toContain('update_device_name');
  });
});

describe('stopVpn', () => {
  it('shows "Disconnecting..." then the answer and clears peers and NAT', async () => {
    useVpnStore.setState({ isRunning: true, peers: [{ isSelf: true }], natType: 'Cone', isCgnat: false, publicEndpoint: '1.2.3.4:5', networkName: 'lab', networkPassword: 'pw' });
    const stop = deferred<string>();
    native.on({ stop_vpn: () => stop.promise });
    const done = store().stopVpn();
    expect(store().statusMessage).toBe('Disconnecting...');
    stop.resolve('Disconnected successfully');
    await done;
    expect(native.calls).toEqual([{ name: 'stop_vpn', args: {} }]);
    expect(store()).toMatchObject({
      isRunning: false, statusMessage: 'Disconnected successfully', peers: [], natType: null, isCgnat: null,
      publicEndpoint: '1.2.3.4:5', networkName: 'lab', networkPassword: 'pw',
    });
  });

  it('shows the refusal and keeps isRunning, without failing', async () => {
    await expect(store().stopVpn()).resolves.toBeUndefined();
    expect(store().statusMessage).toBe('Connection is not active!');
    expect(store().isRunning).toBe(false);
  });
});

describe('addPeer', () => {
  it('sends the three arguments, shows the answer and refreshes the peers', async () => {
    const list = [{ isSelf: false, vpnIp: '10.0.0.9' }];
    const add = deferred<string>();
    native.on({ add_peer: () => add.promise, sync_peers: () => list });
    const done = store().addPeer('a2V5', '10.0.0.9', '198.51.100.1:5000');
    expect(store().statusMessage).toBe('Connecting to device 10.0.0.9...');
    expect(native.calls).toEqual([{ name: 'add_peer', args: { publicKey: 'a2V5', endpoint: '198.51.100.1:5000', vpnIp: '10.0.0.9' } }]);
    add.resolve('Successfully connected to 10.0.0.9!');
    await done;
    expect(native.names()).toEqual(['add_peer', 'sync_peers']);
    expect(store().statusMessage).toBe('Successfully connected to 10.0.0.9!');
    expect(store().peers).toBe(list);
  });

  it('shows the refusal unchanged and fails to its caller', async () => {
    native.on({ add_peer: () => refuse('Connection is not active!') });
    await expect(store().addPeer('k', '10.0.0.9', 'x')).rejects.toBe('Connection is not active!');
    expect(store().statusMessage).toBe('Connection is not active!');
    expect(native.names()).toEqual(['add_peer']);
  });
});

describe('refreshPeers', () => {
  it('takes the answer as received, unsorted', async () => {
    const list = [{ isSelf: false, vpnIp: '10.0.0.3' }, { isSelf: true, vpnIp: '10.0.0.2' }];
    native.on({ sync_peers: () => list });
    await store().refreshPeers();
    expect(native.calls).toEqual([{ name: 'sync_peers', args: {} }]);
    expect(store().peers).toBe(list);
  });

  it('keeps the list when the answer holds the same entries, and each entry that stayed the same', async () => {
    const a = { isSelf: false, vpnIp: '10.0.0.3', deviceName: 'a', connectionType: 'Direct' };
    const b = { isSelf: false, vpnIp: '10.0.0.4', deviceName: 'b', connectionType: 'Relay' };
    const list = [a, b];
    useVpnStore.setState({ peers: list });
    const before = store();
    native.on({ sync_peers: () => [{ ...a }, { ...b }] });
    await store().refreshPeers();
    expect(store()).toBe(before);

    native.on({ sync_peers: () => [{ ...a }, { ...b, connectionType: 'Direct' }, { ...a, vpnIp: '10.0.0.5' }] });
    await store().refreshPeers();
    const after = store().peers;
    expect(after).toHaveLength(3);
    expect(after[0]).toBe(a);
    expect(after[1]).toEqual({ ...b, connectionType: 'Direct' });
    expect(after[2]).toEqual({ ...a, vpnIp: '10.0.0.5' });

    native.on({ sync_peers: () => [{ ...a }] });
    await store().refreshPeers();
    expect(store().peers).toEqual([a]);
  });

  it('changes no field when sync_peers refuses', async () => {
    const list = [{ isSelf: true, vpnIp: '10.0.0.2' }];
    useVpnStore.setState({ peers: list, statusMessage: 'kept' });
    const before = store();
    await expect(store().refreshPeers()).resolves.toBeUndefined();
    expect(store()).toBe(before);
    expect(consoleError).toHaveBeenCalledWith('Failed to sync peers:', 'Connection is not active!');
  });
});

describe('a connection that ended without the page asking', () => {
  const connected = { isRunning: true, natType: 'Cone', isCgnat: false, peers: [{ isSelf: true, vpnIp: '10.0.0.2' }], statusMessage: 'Connected to network lab (Network IP: 10.0.0.2)' };
  const stopped = { isRunning: false, natType: null, isCgnat: null, statusMessage: 'Connection is not active!' };

  it.each<[string, (s: VpnStore) => Promise<unknown>]>([
    ['refreshPeers', (s) => s.refreshPeers()],
    ['stopVpn', (s) => s.stopVpn()],
    ['addPeer', (s) => s.addPeer('k', '10.0.0.9', '198.51.100.1:5000').catch(() => {})],
    ['readRunningState', (s) => s.readRunningState()],
  ])('%s answered "Connection is not active!": taken as a stop', async (_name, run) => {
    native.on({ add_peer: () => refuse('Connection is not active!') });
    useVpnStore.setState(connected);
    await run(store());
    expect(store()).toMatchObject(stopped);
  });

  it('another refusal of a refresh changes nothing', async () => {
    native.on({ sync_peers: () => refuse('A server error occurred. Please try again later.') });
    useVpnStore.setState(connected);
    const before = store();
    await store().refreshPeers();
    expect(store()).toBe(before);
  });

  it('a refresh asked for before a new join ended does not take the new connection as stopped', async () => {
    const sync = deferred<unknown>();
    native.on({ sync_peers: () => sync.promise, join_network: () => 'Connected to network lab (Network IP: 10.0.0.2)' });
    useVpnStore.setState(connected);
    const refresh = store().refreshPeers();
    // The connection ends, the store learns of it, and a new join succeeds meanwhile.
    native.on({ get_status: () => false });
    await store().checkStatus();
    native.on({ sync_peers: () => [] });
    await store().joinNetwork('lab', 'pw');
    sync.reject('Connection is not active!');
    await refresh;
    expect(store().isRunning).toBe(true);
  });
});

describe('readRunningState', () => {
  it.each([true, false])('asks get_status only, and takes %s', async (running) => {
    native.on({ get_status: () => running });
    await store().readRunningState();
    expect(native.names()).toEqual(['get_status']);
    expect(store().isRunning).toBe(running);
    expect(store().statusMessage).toBe('');
  });

  it('a failure goes to the console only', async () => {
    native.on({ get_status: () => refuse('bridge down') });
    await expect(store().readRunningState()).resolves.toBeUndefined();
    expect(store().isRunning).toBe(false);
    expect(consoleError).toHaveBeenCalledWith('Failed to check VPN status:', 'bridge down');
  });
});

describe('checkStatus', () => {
  it('when running: endpoint, NAT and peers', async () => {
    const list = [{ isSelf: true, vpnIp: '10.0.0.2' }];
    native.on({ get_status: () => true, sync_peers: () => list });
    await store().checkStatus();
    expect(native.names()).toEqual(['get_status', 'get_public_endpoint', 'get_nat_info', 'sync_peers']);
    expect(store()).toMatchObject({ isRunning: true, publicEndpoint: '203.0.113.7:40000', natType: 'Cone', isCgnat: false, peers: list });
  });

  it('when not running: only isRunning, the NAT fields and the status line change', async () => {
    const list = [{ isSelf: true, vpnIp: '10.0.0.2' }];
    useVpnStore.setState({ isRunning: true, peers: list, natType: 'Cone', isCgnat: true, publicEndpoint: '1.2.3.4:5', statusMessage: 'Connected to network lab (Network IP: 10.0.0.2)' });
    await store().checkStatus();
    expect(native.names()).toEqual(['get_status']);
    // The connection ended without the page asking: the status line no longer speaks of it.
    expect(store()).toMatchObject({ isRunning: false, natType: null, isCgnat: null, peers: list, publicEndpoint: '1.2.3.4:5', statusMessage: 'Connection is not active!' });
  });

  it('when not running and not thought running: the status line stays', async () => {
    useVpnStore.setState({ statusMessage: 'kept', natType: 'Cone' });
    await store().checkStatus();
    expect(store()).toMatchObject({ isRunning: false, natType: null, statusMessage: 'kept' });
  });

  it('an answer asked for before a join ended does not undo the join', async () => {
    const status = deferred<boolean>();
    native.on({ get_status: () => status.promise, join_network: () => 'Connected to network lab (Network IP: 10.0.0.2)', sync_peers: () => [] });
    const check = store().checkStatus();
    await store().joinNetwork('lab', 'pw');
    status.resolve(false);
    await check;
    expect(store().isRunning).toBe(true);
    expect(store().statusMessage).toBe('Connected to network lab (Network IP: 10.0.0.2)');
  });

  it.each<[string, Record<string, Handler>, string[]]>([
    ['get_status', { get_status: () => refuse('bridge down') }, ['get_status']],
    ['get_public_endpoint', { get_status: () => true, get_public_endpoint: () => refuse('bridge down') }, ['get_status', 'get_public_endpoint']],
  ])('a failed %s goes to the console only', async (_name, handlers, calls) => {
    useVpnStore.setState({ statusMessage: 'kept' });
    native.on(handlers);
    await expect(store().checkStatus()).resolves.toBeUndefined();
    expect(native.names()).toEqual(calls);
    expect(store().statusMessage).toBe('kept');
    expect(consoleError).toHaveBeenCalledWith('Failed to check VPN status:', 'bridge down');
  });

  it('goes on to the peers when the NAT query fails', async () => {
    native.on({ get_status: () => true, get_nat_info: () => refuse('nat broke'), sync_peers: () => [] });
    await store().checkStatus();
    expect(native.names()).toEqual(['get_status', 'get_public_endpoint', 'get_nat_info', 'sync_peers']);
    expect(consoleError).toHaveBeenCalledWith('Failed to get NAT info', 'nat broke');
  });
});

describe('resetToDefaults', () => {
  const changed = { signalingUrl: 'https://mine.test', relayServer: 'none', mtu: 900, deviceName: 'pc', autoStart: true, autoConnect: true, theme: 'dark' as const, networkName: 'lab', networkPassword: 'pw' };

  it('sends server, relay and packet size in order, then sets the three fields', async () => {
    useVpnStore.setState(changed);
    await store().resetToDefaults();
    expect(native.calls).toEqual([
      { name: 'update_signaling_url', args: { url: DEFAULT_SIGNALING_URL } },
      { name: 'update_udp_relay_server', args: { server: DEFAULT_RELAY } },
      { name: 'update_mtu', args: { mtu: 1100 } },
    ]);
    expect(store()).toMatchObject({
      ...changed,
      signalingUrl: DEFAULT_SIGNALING_URL,
      relayServer: DEFAULT_RELAY,
      mtu: 1100,
      statusMessage: 'Settings reset to defaults.',
    });
  });

  it.each([
    ['update_signaling_url', ['update_signaling_url']],
    ['update_udp_relay_server', ['update_signaling_url', 'update_udp_relay_server']],
    ['update_mtu', ['update_signaling_url', 'update_udp_relay_server', 'update_mtu']],
  ])('stops at a failed %s and changes no field', async (failing, calls) => {
    useVpnStore.setState(changed);
    native.on({ [failing]: () => refuse('write failed') });
    await expect(store().resetToDefaults()).resolves.toBeUndefined();
    expect(native.names()).toEqual(calls);
    expect(store()).toMatchObject({ ...changed, statusMessage: 'Failed to reset settings: write failed' });
  });
});

describe('overlapping actions', () => {
  // Two edits of the device name, "a" then "ab", both sent at once; their answers come back in the
  // given order. The native side acts on the commands in the order sent, so it holds the newest
  // value that it accepted, and that is what the field must end with.
  it.each([
    { name: 'answers in order', first: 'ok', second: 'ok', order: [0, 1], field: 'ab', status: 'Device name updated.' },
    { name: 'the newer answer first', first: 'ok', second: 'ok', order: [1, 0], field: 'ab', status: 'Device name updated.' },
    { name: 'the newest refused, in order', first: 'ok', second: 'refuse', order: [0, 1], field: 'a', status: 'Failed to update device name: busy' },
    { name: 'the newest refused, the older success late', first: 'ok', second: 'refuse', order: [1, 0], field: 'a', status: 'Failed to update device name: busy' },
    { name: 'the older refused late', first: 'refuse', second: 'ok', order: [1, 0], field: 'ab', status: 'Device name updated.' },
  ] as const)('each completes on its own and the newest write decides: $name', async (c) => {
    useVpnStore.setState({ deviceName: 'old' });
    const answers = [deferred<string>(), deferred<string>()];
    const queue = [...answers];
    native.on({ update_device_name: () => queue.shift()!.promise });
    const runs = [store().setDeviceName('a'), store().setDeviceName('ab')];
    expect(native.callsOf('update_device_name').map((call) => call.args.name)).toEqual(['a', 'ab']);
    for (const index of c.order) {
      const outcome = index === 0 ? c.first : c.second;
      if (outcome === 'ok') answers[index].resolve('ok');
      else answers[index].reject('busy');
      await runs[index];
    }
    expect(store().deviceName).toBe(c.field);
    expect(store().statusMessage).toBe(c.status);
  });

  it('a configuration load answered after an edit was sent keeps the edited values', async () => {
    const record = deferred<unknown>();
    const name = deferred<string>();
    native.on({ load_config: () => record.promise, get_my_device_name: () => name.promise });
    const load = store().loadConfig();
    const edit = store().setSignalingUrl('https://typed.test');
    record.resolve({ signaling_server_url: 'https://stored.test', udp_relay_server: 'relay.test:1', mtu: 1240, auto_start: false, auto_connect: false });
    await edit;
    await vi.waitFor(() => expect(native.names()).toContain('get_my_device_name'));
    const nameEdit = store().setDeviceName('typed-name');
    name.resolve('stored-name');
    await Promise.all([load, nameEdit]);
    expect(store()).toMatchObject({ signalingUrl: 'https://typed.test', deviceName: 'typed-name', relayServer: 'relay.test:1', mtu: 1240 });
  });

  it('an edit made while the reset runs is not overwritten when the reset ends', async () => {
    const mtuAnswer = deferred<string>();
    native.on({ update_mtu: () => mtuAnswer.promise });
    useVpnStore.setState({ signalingUrl: 'https://mine.test' });
    const reset = store().resetToDefaults();
    await vi.waitFor(() => expect(native.names()).toContain('update_mtu'));
    await store().setSignalingUrl('https://typed.test');
    mtuAnswer.resolve('ok');
    await reset;
    expect(store()).toMatchObject({ signalingUrl: 'https://typed.test', relayServer: DEFAULT_RELAY, mtu: 1100, statusMessage: 'Settings reset to defaults.' });
  });
});
