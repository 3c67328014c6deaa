import { create } from 'zustand';
import { errorText, invoke } from './native';
import type { NatInfo, NodeConfig, PeerEntry } from './types';

// The same two addresses that the native side uses as its built-in defaults.
export const DEFAULT_SIGNALING_URL = 'https://my.vizara-vez.net';
export const DEFAULT_RELAY = 'edge.vizara-vez.net:51821';

export const DEFAULT_MTU = 1100;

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
}

export type VpnStore = VpnState & VpnActions;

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

const isNonEmptyText = (value: unknown): value is string => typeof value === 'string' && value !== '';

export const useVpnStore = create<VpnStore>()((set, get) => {
  // A settings change: the command first, the field only once it succeeded.
  async function writeThrough(
    command: string,
    args: Record<string, unknown>,
    fields: Partial<VpnState>,
    successText: string,
    failurePrefix: string,
  ): Promise<void> {
    try {
      await invoke(command, args);
      set({ ...fields, statusMessage: successText });
    } catch (error) {
      set({ statusMessage: failurePrefix + errorText(error) });
    }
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
        'update_auto_start_setting',
        { enable },
        { autoStart: enable },
        enable ? 'Auto-start enabled.' : 'Auto-start disabled.',
        'Failed to update auto-start setting: ',
      ),

    setAutoConnect: (enable) =>
      writeThrough(
        'update_auto_connect_setting',
        { enable },
        { autoConnect: enable },
        enable ? 'Auto-connect enabled.' : 'Auto-connect disabled.',
        'Failed to update auto-connect setting: ',
      ),

    setSignalingUrl: (url) =>
      writeThrough(
        'update_signaling_url',
        { url },
        { signalingUrl: url },
        'Server address updated.',
        'Failed to update server address: ',
      ),

    // An empty or blank text means "no address of my own" and goes as null; "none" goes as text.
    setRelayServer: (server) =>
      writeThrough(
        'update_udp_relay_server',
        { server: server.trim() === '' ? null : server },
        { relayServer: server },
        'Relay server updated.',
        'Failed to update relay server: ',
      ),

    setTheme: (theme) => set({ theme }),

    setDeviceName: (name) =>
      writeThrough(
        'update_device_name',
        { name },
        { deviceName: name },
        'Device name updated.',
        'Failed to update device name: ',
      ),

    setMtu: (mtu) =>
      writeThrough('update_mtu', { mtu }, { mtu }, 'Packet size updated.', 'Failed to update packet size: '),

    loadConfig: async () => {
      try {
        const config = await invoke<NodeConfig>('load_config', {});
        if (isNonEmptyText(config.signaling_server_url)) set({ signalingUrl: config.signaling_server_url });
        set({ relayServer: typeof config.udp_relay_server === 'string' ? config.udp_relay_server : DEFAULT_RELAY });
        if (typeof config.mtu === 'number' && config.mtu !== 0) set({ mtu: config.mtu });
        if (isNonEmptyText(config.network_name)) set({ networkName: config.network_name });
        if (isNonEmptyText(config.network_password)) set({ networkPassword: config.network_password });
        if (typeof config.auto_start === 'boolean') set({ autoStart: config.auto_start });
        if (typeof config.auto_connect === 'boolean') set({ autoConnect: config.auto_connect });

        try {
          set({ autoStart: (await invoke<boolean>('get_auto_start_setting', {})) === true });
        } catch (error) {
          console.warn('Failed to query auto-start setting:', error);
        }
        try {
          set({ autoConnect: (await invoke<boolean>('get_auto_connect_setting', {})) === true });
        } catch (error) {
          console.warn('Failed to query auto-connect setting:', error);
        }

        const deviceName = await invoke<string>('get_my_device_name', {});
        set({ deviceName: typeof deviceName === 'string' ? deviceName : '' });
      } catch (error) {
        console.error('Failed to load config', error);
      }
    },

    joinNetwork: async (networkName, password) => {
      set({ statusMessage: 'Connecting to network...' });
      try {
        const answer = await invoke<string>('join_network', { networkName, password });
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
        set({ isRunning: false, statusMessage: answer, peers: [], natType: null, isCgnat: null });
      } catch (error) {
        set({ statusMessage: errorText(error) });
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
        throw text;
      }
      set({ statusMessage: answer });
      await get().refreshPeers();
    },

    refreshPeers: async () => {
      try {
        set({ peers: await invoke<PeerEntry[]>('sync_peers', {}) });
      } catch (error) {
        console.error('Failed to sync peers:', error);
      }
    },

    checkStatus: async () => {
      try {
        const running = (await invoke<boolean>('get_status', {})) === true;
        set({ isRunning: running });
        if (!running) {
          set({ natType: null, isCgnat: null });
          return;
        }
        set({ publicEndpoint: await invoke<string | null>('get_public_endpoint', {}) });
      } catch (error) {
        console.error('Failed to check VPN status:', error);
        return;
      }
      await fetchNatInfo();
      await get().refreshPeers();
    },

    resetToDefaults: async () => {
      try {
        await invoke('update_signaling_url', { url: DEFAULT_SIGNALING_URL });
        await invoke('update_udp_relay_server', { server: DEFAULT_RELAY });
        await invoke('update_mtu', { mtu: DEFAULT_MTU });
        set({
          signalingUrl: DEFAULT_SIGNALING_URL,
          relayServer: DEFAULT_RELAY,
          mtu: DEFAULT_MTU,
          statusMessage: 'Settings reset to defaults.',
        });
      } catch (error) {
        set({ statusMessage: 'Failed to reset settings: ' + errorText(error) });
      }
    },
  };
});
