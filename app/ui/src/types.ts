// Records that the native side's commands answer with.

// One device as `sync_peers` lists it. The page reads only these four keys; the entries also carry
// endpoint, id, publicKey and status, which are never shown.
export interface PeerEntry {
  isSelf: boolean;
  deviceName?: string | null;
  vpnIp?: string | null;
  connectionType?: string | null;
  [key: string]: unknown;
}

export interface NatInfo {
  natType: string | null;
  isCgnat: boolean | null;
}

// The configuration record as `load_config` answers it (stored snake_case keys). The record
// carries no private key towards the page.
export interface NodeConfig {
  network_name?: string | null;
  network_password?: string | null;
  signaling_server_url?: string | null;
  udp_relay_server?: string | null;
  mtu?: number | null;
  auto_start?: boolean;
  auto_connect?: boolean;
  [key: string]: unknown;
}
