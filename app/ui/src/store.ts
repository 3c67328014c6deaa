import { create } from 'zustand';
import { errorText, invoke } from './native';
import type { NatInfo, NodeConfig, PeerEntry } from './types';
import { WriteOrder } from './writeOrder';

// The same two addresses that the native side uses as its built-in defaults.
export const DEFAULT_SIGNALING_URL = 'https://my.vizara-vez.net';
export const DEFAULT_RELAY = 'edge.vizara-vez.net:51821';

export const DEFAULT_MTU = 1100;

// The native side's answer to a command that needs a running connection when none runs.
export const NOT_ACTIVE = 'Connection is not active!';

export type Theme = 'light' | 'dark' | 'system';

export interface VpnState {
  isRunning: boolean;
  theme: Theme;
  peers: PeerEntry[];
  statusMessage: string;
  networkName: string;
  networkPassword: string;
  autoStart: boolean;
  autoConnect: boolean;
  signalingUrl: string;
  relayServer: string;
  publicEndpoint: string | null;
  natType: string | null;
  isCgnat: boolean | null;
  deviceName: string;
  mtu: number;
}

export interface VpnActions {
  setNetworkName(name: string): void;
  setNetworkPassword(password: string): void;
  setAutoStart(enable: boolean): Promise<void>;
  setAutoConnect(enable: boolean): Promise<void>;
  setSignalingUrl(url: string): Promise<void>;
  setRelayServer(server: string): Promise<void>;
  setTheme(theme: Theme): void;
  setDeviceName(name: string): Promise<void>;
  setMtu(mtu: number): Promise<void>;
  loadConfig(): Promise<void>;
  joinNetwork(networkName: string, password: string): Promise<void>;
  stopVpn(): Promise<void>;
  addPeer(publicKey: string, vpnIp: string, endpoint: string): Promise<void>;
  refreshPeers(): Promise<void>;
  checkStatus(): Promise<void>;
  resetToDefaults(): Promise<void>;
  readRunningState(): Promise<void>;
}

export type VpnStore = VpnState & VpnActions;

// The fields that the settings actions write through their commands.
type SettingField = 'autoStart' | 'autoConnect' | 'signalingUrl' | 'relayServer' | 'deviceName' | 'mtu';

export const initialVpnState: Readonly<VpnState> = Object.freeze({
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
  mtu: DEFAULT_MTU,
});

// What "Reset to Defaults" writes, in this order.
const resetSteps = [
  { field: 'signalingUrl', command: 'update_signaling_url', args: { url: DEFAULT_SIGNALING_URL }, value: DEFAULT_SIGNALING_URL },
  { field: 'relayServer', command: 'update_udp_relay_server', args: { server: DEFAULT_RELAY }, value: DEFAULT_RELAY },
  { field: 'mtu', command: 'update_mtu', args: { mtu: DEFAULT_MTU }, value: DEFAULT_MTU },
] as const;

const isNonEmptyText = (value: unknown): value is string => typeof value === 'string' && value !== '';

function samePeer(a: PeerEntry, b: PeerEntry): boolean {
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => Object.is(a[key], b[key]) || JSON.stringify(a[key]) === JSON.stringify(b[key]));
}

// The list to keep after a peer synchronisation: the current list itself when the answer holds
// the same entries in the same order, else the answer with each entry that did not change
// replaced by the current one. A refresh that changes nothing thus changes nothing in the store,
// and one that changes one entry leaves the others as they were.
export function mergePeers(current: readonly PeerEntry[], answer: PeerEntry[]): readonly PeerEntry[] {
  if (!Array.isArray(answer)) return answer;
  let kept = 0;
  const merged = answer.map((entry, index) => {
    const before = current[index];
    if (before !== undefined && samePeer(before, entry)) {
      kept += 1;
      return before;
    }
    return entry;
  });
  if (kept === answer.length && answer.length === current.length) return current;
  return kept === 0 ? answer : merged;
}

export const useVpnStore = create<VpnStore>()((set, get) => {
  // The settings that the six settings actions (and the reset) write, each with the order of its
  // writes. A field takes a written value only from the answer of the newest write that succeeded,
  // so a late answer of an older write never puts back a text that the user has typed on from.
  const writes: Record<SettingField, WriteOrder> = {
    autoStart: new WriteOrder(),
    autoConnect: new WriteOrder(),
    signalingUrl: new WriteOrder(),
    relayServer: new WriteOrder(),
    deviceName: new WriteOrder(),
    mtu: new WriteOrder(),
  };

  // Whether a reading of the setting asked for now is still current when its answer arrives: not
  // when a write was sent in between, as the native side acts on that write after the reading.
  function unwrittenSince(field: SettingField): () => boolean {
    const asked = writes[field].latest;
    return () => writes[field].latest === asked;
  }

  // A settings change: the command first, the field only once it succeeded.
  async function writeThrough<F extends SettingField>(
    field: F,
    value: VpnState[F],
    command: string,
    args: Record<string, unknown>,
    successText: string,
    failurePrefix: string,
  ): Promise<void> {
    const order = writes[field];
    const write = order.begin();
    try {
      await invoke(command, args);
    } catch (error) {
      if (order.settle(write, false).newest) set({ statusMessage: failurePrefix + errorText(error) });
      return;
    }
    const { saved, newest } = order.settle(write, true);
    const fields: Partial<VpnState> = saved ? { [field]: value } : {};
    if (newest) fields.statusMessage = successText;
    if (saved || newest) set(fields);
  }

  // Counts the changes of the connection that the store has learned (a join, a stop, a stop found
  // out). An answer about the connection that was asked for before the latest of them is out of
  // date: the change that came after it is what holds.
  let connectionChanges = 0;
  function unchangedSince(): () => boolean {
    const asked = connectionChanges;
    return () => connectionChanges === asked;
  }

  // The native side says that no connection runs while the store thinks one does: the connection
  // ended without the page asking (the server blocked this device, the session ended, a console
  // event). The store takes it as a stop, as a status check finds one: every page shows the
  // disconnected state, and the status line no longer speaks of the connection.
  function takeAsStopped(): void {
    if (!get().isRunning) return;
    connectionChanges += 1;
    set({ isRunning: false, natType: null, isCgnat: null, statusMessage: NOT_ACTIVE });
  }

  // The native side says that a connection runs.
  function takeAsRunning(): void {
    if (get().isRunning) return;
    connectionChanges += 1;
    set({ isRunning: true });
  }

  async function fetchNatInfo(): Promise<void> {
    try {
      const nat = await invoke<NatInfo>('get_nat_info', {});
      set({ natType: nat?.natType ?? null, isCgnat: nat?.isCgnat ?? null });
    } catch (error) {
      console.error('Failed to get NAT info', error);
    }
  }

  return {
    ...initialVpnState,
    peers: [],

    setNetworkName: (name) => set({ networkName: name }),
    setNetworkPassword: (password) => set({ networkPassword: password }),

    setAutoStart: (enable) =>
      writeThrough(
        'autoStart',
        enable,
        'update_auto_start_setting',
        { enable },
        enable ? 'Auto-start enabled.' : 'Auto-start disabled.',
        'Failed to update auto-start setting: ',
      ),

    setAutoConnect: (enable) =>
      writeThrough(
        'autoConnect',
        enable,
        'update_auto_connect_setting',
        { enable },
        enable ? 'Auto-connect enabled.' : 'Auto-connect disabled.',
        'Failed to update auto-connect setting: ',
      ),

    setSignalingUrl: (url) =>
      writeThrough(
        'signalingUrl',
        url,
        'update_signaling_url',
        { url },
        'Server address updated.',
        'Failed to update server address: ',
      ),

    // An empty or blank text means "no address of my own" and goes as null; "none" goes as text.
    setRelayServer: (server) =>
      writeThrough(
        'relayServer',
        server,
        'update_udp_relay_server',
        { server: server.trim() === '' ? null : server },
        'Relay server updated.',
        'Failed to update relay server: ',
      ),

    setTheme: (theme) => set({ theme }),

    setDeviceName: (name) =>
      writeThrough(
        'deviceName',
        name,
        'update_device_name',
        { name },
        'Device name updated.',
        'Failed to update device name: ',
      ),

    setMtu: (mtu) =>
      writeThrough('mtu', mtu, 'update_mtu', { mtu }, 'Packet size updated.', 'Failed to update packet size: '),

    loadConfig: async () => {
      // A setting written while a reading is on its way keeps the written value: the reading
      // predates the write.
      let configRead = false;
      try {
        const loaded = {
          signalingUrl: unwrittenSince('signalingUrl'),
          relayServer: unwrittenSince('relayServer'),
          mtu: unwrittenSince('mtu'),
          autoStart: unwrittenSince('autoStart'),
          autoConnect: unwrittenSince('autoConnect'),
        };
        const config = await invoke<NodeConfig>('load_config', {});
        configRead = true;
        if (isNonEmptyText(config.signaling_server_url) && loaded.signalingUrl()) {
          set({ signalingUrl: config.signaling_server_url });
        }
        if (loaded.relayServer()) {
          set({ relayServer: typeof config.udp_relay_server === 'string' ? config.udp_relay_server : DEFAULT_RELAY });
        }
        if (typeof config.mtu === 'number' && config.mtu !== 0 && loaded.mtu()) set({ mtu: config.mtu });
        if (isNonEmptyText(config.network_name)) set({ networkName: config.network_name });
        if (isNonEmptyText(config.network_password)) set({ networkPassword: config.network_password });
        if (typeof config.auto_start === 'boolean' && loaded.autoStart()) set({ autoStart: config.auto_start });
        if (typeof config.auto_connect === 'boolean' && loaded.autoConnect()) set({ autoConnect: config.auto_connect });

        try {
          const current = unwrittenSince('autoStart');
          const autoStart = (await invoke<boolean>('get_auto_start_setting', {})) === true;
          if (current()) set({ autoStart });
        } catch (error) {
          console.warn('Failed to query auto-start setting:', error);
        }
        try {
          const current = unwrittenSince('autoConnect');
          const autoConnect = (await invoke<boolean>('get_auto_connect_setting', {})) === true;
          if (current()) set({ autoConnect });
        } catch (error) {
          console.warn('Failed to query auto-connect setting:', error);
        }

        const current = unwrittenSince('deviceName');
        const deviceName = await invoke<string>('get_my_device_name', {});
        if (current()) set({ deviceName: typeof deviceName === 'string' ? deviceName : '' });
      } catch (error) {
        console.error('Failed to load config', error);
        // A configuration that cannot be read leaves every setting at what the page already
        // shows; the status line says why.
        if (!configRead) set({ statusMessage: errorText(error) });
      }
    },

    joinNetwork: async (networkName, password) => {
      set({ statusMessage: 'Connecting to network...' });
      try {
        const answer = await invoke<string>('join_network', { networkName, password });
        connectionChanges += 1;
        set({ isRunning: true, statusMessage: answer, networkName, networkPassword: password });
        set({ publicEndpoint: await invoke<string | null>('get_public_endpoint', {}) });
      } catch (error) {
        const text = errorText(error);
        set({ statusMessage: text });
        throw text;
      }
      await fetchNatInfo();
      await get().refreshPeers();
    },

    stopVpn: async () => {
      set({ statusMessage: 'Disconnecting...' });
      try {
        const answer = await invoke<string>('stop_vpn', {});
        connectionChanges += 1;
        set({ isRunning: false, statusMessage: answer, peers: [], natType: null, isCgnat: null });
      } catch (error) {
        const text = errorText(error);
        set({ statusMessage: text });
        if (text === NOT_ACTIVE) takeAsStopped();
      }
    },

    addPeer: async (publicKey, vpnIp, endpoint) => {
      set({ statusMessage: `Connecting to device ${vpnIp}...` });
      let answer: string;
      try {
        answer = await invoke<string>('add_peer', { publicKey, endpoint, vpnIp });
      } catch (error) {
        const text = errorText(error);
        set({ statusMessage: text });
        if (text === NOT_ACTIVE) takeAsStopped();
        throw text;
      }
      set({ statusMessage: answer });
      await get().refreshPeers();
    },

    refreshPeers: async () => {
      const current = unchangedSince();
      try {
        const answer = await invoke<PeerEntry[]>('sync_peers', {});
        const peers = mergePeers(get().peers, answer);
        if (peers !== get().peers) set({ peers: peers as PeerEntry[] });
      } catch (error) {
        console.error('Failed to sync peers:', error);
        if (error === NOT_ACTIVE && current()) takeAsStopped();
      }
    },

    checkStatus: async () => {
      try {
        const current = unchangedSince();
        const running = (await invoke<boolean>('get_status', {})) === true;
        // A join or a stop that ended while the question was on its way has the newer answer.
        if (!current()) return;
        if (!running) {
          takeAsStopped();
          set({ natType: null, isCgnat: null });
          return;
        }
        takeAsRunning();
        set({ publicEndpoint: await invoke<string | null>('get_public_endpoint', {}) });
      } catch (error) {
        console.error('Failed to check VPN status:', error);
        return;
      }
      await fetchNatInfo();
      await get().refreshPeers();
    },

    // The running state alone, for a page that must not draw or lock on a stale one: at the start
    // of the interface and when Settings opens. A failure goes to the console.
    readRunningState: async () => {
      try {
        const current = unchangedSince();
        const running = (await invoke<boolean>('get_status', {})) === true;
        if (!current()) return;
        if (running) takeAsRunning();
        else takeAsStopped();
      } catch (error) {
        console.error('Failed to check VPN status:', error);
      }
    },

    resetToDefaults: async () => {
      // The reset's writes take their places in the order of their settings' writes, so an edit
      // made while the reset runs is not overwritten when it ends.
      const sent: number[] = [];
      try {
        for (const step of resetSteps) {
          sent.push(writes[step.field].begin());
          await invoke(step.command, step.args);
        }
      } catch (error) {
        writes[resetSteps[sent.length - 1].field].settle(sent[sent.length - 1], false);
        set({ statusMessage: 'Failed to reset settings: ' + errorText(error) });
        return;
      }
      const fields: Partial<VpnState> = { statusMessage: 'Settings reset to defaults.' };
      resetSteps.forEach((step, index) => {
        if (writes[step.field].settle(sent[index], true).saved) Object.assign(fields, { [step.field]: step.value });
      });
      set(fields);
    },
  };
});
