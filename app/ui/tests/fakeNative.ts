// A scripted native side for component tests. Each test file mocks '../src/native' so that
// `invoke` goes to `native.invoke`, which answers from per-command handlers. Every call is
// recorded with its name and argument object, in call order.
import { vi } from 'vitest';

export type Handler = (args: Record<string, unknown>) => unknown;

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

// A promise whose settling the test controls.
export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Thrown by a handler: the call rejects with this text, as a refusing command does.
export function refuse(text: string): never {
  throw text;
}

const calls: Call[] = [];
let handlers: Record<string, Handler> = {};

export const native = {
  invoke: vi.fn(async (name: string, args: Record<string, unknown> = {}) => {
    calls.push({ name, args });
    const handler = handlers[name];
    if (!handler) throw `unexpected command ${name}`;
    return handler(args);
  }),
  calls,
  names: () => calls.map((call) => call.name),
  callsOf: (name: string) => calls.filter((call) => call.name === name),
  // Replaces the handlers given; the others stay.
  on(more: Record<string, Handler>) {
    handlers = { ...handlers, ...more };
  },
  reset(base: Record<string, Handler> = {}) {
    calls.length = 0;
    handlers = { ...base };
  },
};

// The native side of a machine that is not connected and has a fresh configuration.
export const idleNative: Record<string, Handler> = {
  get_app_version: () => '1.0.28',
  get_status: () => false,
  load_config: () => ({
    network_name: null,
    network_password: null,
    signaling_server_url: 'https://my.vizara-vez.net',
    udp_relay_server: 'edge.vizara-vez.net:51821',
    mtu: null,
    auto_start: false,
    auto_connect: false,
    device_name: null,
    public_key: 'cHVibGlj',
    routes: [],
  }),
  get_auto_start_setting: () => false,
  get_auto_connect_setting: () => false,
  get_my_device_name: () => 'host-1',
  get_public_endpoint: () => '203.0.113.7:40000',
  get_nat_info: () => ({ natType: 'Cone', isCgnat: false }),
  sync_peers: () => refuse('Connection is not active!'),
  stop_vpn: () => refuse('Connection is not active!'),
  update_device_name: () => 'Saved device name',
  update_signaling_url: () => 'Saved server address',
  update_udp_relay_server: () => 'Saved relay server',
  update_mtu: () => 'Saved packet size setting',
  update_auto_start_setting: (args) => (args.enable ? 'Auto-start enabled' : 'Auto-start disabled'),
  update_auto_connect_setting: (args) => (args.enable ? 'Auto-connect enabled' : 'Auto-connect disabled'),
};
