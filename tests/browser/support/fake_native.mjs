// The native side as the page meets it through its command bridge: the commands, their arguments
// as the shell checks them, their answers and their error texts. It lives in the test process, as
// the real native side lives outside the page, so it keeps its state across reloads of the page.
// Tests arrange it, make commands fail or wait, and read the calls the page made.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { RecordedCalls } from './recorded_calls.mjs';

// The two built-in addresses are the web UI's own constants; the native side has the same ones.
// They are read from the source of the UI build under test.
function readUiDefaults() {
  const storePath = process.env.VEZ_PAGE_DIST
    ? join(process.env.VEZ_PAGE_DIST, '..', 'src', 'store.ts')
    : fileURLToPath(new URL('../../../app/ui/src/store.ts', import.meta.url));
  const source = readFileSync(storePath, 'utf8');
  const pick = (name) => {
    const match = source.match(new RegExp(`export const ${name} = '([^']+)'`));
    if (!match) throw new Error(`cannot find ${name} in ${storePath}`);
    return match[1];
  };
  return { signalingUrl: pick('DEFAULT_SIGNALING_URL'), relay: pick('DEFAULT_RELAY') };
}

export const UI_DEFAULTS = readUiDefaults();
export const DEFAULT_SIGNALING_URL = UI_DEFAULTS.signalingUrl;
export const DEFAULT_RELAY = UI_DEFAULTS.relay;

export const INTERNAL_ERROR = 'An unexpected internal error occurred. Please refer to the log file for details.';
export const NOT_ACTIVE = 'Connection is not active!';

// What the shell does with a call whose arguments do not fit: it refuses it with its own text,
// naming the command and the key, and the command does not run.
const ARGUMENTS = {
  join_network: { networkName: 'string', password: 'string' },
  update_auto_start_setting: { enable: 'boolean' },
  update_auto_connect_setting: { enable: 'boolean' },
  update_signaling_url: { url: 'string' },
  update_udp_relay_server: { server: 'string-or-null-or-missing' },
  update_device_name: { name: 'string' },
  update_mtu: { mtu: 'u16' },
  add_peer: { publicKey: 'string', vpnIp: 'string', endpoint: 'string' },
};

function argumentProblem(name, args) {
  const expected = ARGUMENTS[name] ?? {};
  if (args === null || typeof args !== 'object' || Array.isArray(args)) return 'arguments are not an object';
  for (const [key, kind] of Object.entries(expected)) {
    const value = args[key];
    const ok =
      kind === 'string' ? typeof value === 'string'
      : kind === 'boolean' ? typeof value === 'boolean'
      : kind === 'u16' ? Number.isInteger(value) && value >= 0 && value <= 65535
      : value === undefined || value === null || typeof value === 'string';
    if (!ok) return `invalid args \`${key}\` for command \`${name}\`: expected ${kind}, got ${JSON.stringify(value)}`;
  }
  return null;
}

function isLocalAddress(url) {
  return url === '' || url.includes('localhost') || url.includes('127.0.0.1');
}

export class FakeNative extends RecordedCalls {
  constructor({
    config = null,             // the stored record, or null before the first start
    computerName = 'LAB-PC',
    networks = { lab: { password: 'pw', vpnIp: '10.10.0.2' } },
    peers = [],                // the other devices that sync_peers lists
    running = false,
    registryAutoStart = undefined,
    publicEndpoint = null,
    natAfterJoin = { natType: 'Cone', isCgnat: false },
    selfEntry = true,          // whether sync_peers lists this device's own entry
    answerDelay = 0,           // ms before an answer goes back: a number, or (name, args, n) => ms
  } = {}) {
    super();
    this.config = config === null ? null : { ...FakeNative.freshConfig(), ...config };
    this.computerName = computerName;
    this.networks = networks;
    this.peers = peers;
    this.running = running;
    this.registryAutoStart = registryAutoStart ?? (this.config?.auto_start === true);
    this.publicEndpoint = publicEndpoint;
    this.natAfterJoin = natAfterJoin;
    this.nat = running ? { ...natAfterJoin } : { natType: null, isCgnat: null };
    this.selfEntry = selfEntry;
    this.selfVpnIp = running ? Object.values(networks)[0]?.vpnIp ?? '10.10.0.2' : null;
    this.refusals = [];        // calls the shell refused for their arguments
    this.failures = new Map(); // name -> { text, times } (times Infinity: every call)
    this.holds = new Map();    // name -> [{ started, release }]
    this.answerDelay = answerDelay;
    this.unanswered = 0;       // calls whose answer has not gone back yet
    this.idleWaiters = [];
  }

  static freshConfig() {
    return {
      public_key: 'bm90LWEtcmVhbC1rZXktYnV0LTMyLWJ5dGVzLWxvbmc=',
      network_name: null,
      network_password: null,
      signaling_server_url: DEFAULT_SIGNALING_URL,
      udp_relay_server: DEFAULT_RELAY,
      device_name: null,
      mtu: null,
      auto_start: false,
      auto_connect: false,
      routes: [],
    };
  }

  // --- arranging ---

  // The next `times` calls of the command fail with the text (every call: times = Infinity).
  fail(name, text, times = 1) {
    this.failures.set(name, { text, times });
  }

  clearFailure(name) {
    this.failures.delete(name);
  }

  // A slow native side: every command still runs as it arrives, in the order of arrival, but its
  // answer goes back only after the delay. A number delays every answer; a function is given the
  // command's name, its arguments and how many calls of that command came before this one
  // (so answers can be made to come back out of step).
  setAnswerDelay(delay) {
    this.answerDelay = delay;
  }

  // The next call of the command waits until release() is called. `started` settles when it
  // has arrived.
  hold(name) {
    let release;
    let started;
    const gate = new Promise((resolve) => (release = resolve));
    const arrived = new Promise((resolve) => (started = resolve));
    const queue = this.holds.get(name) ?? [];
    queue.push({ gate, started });
    this.holds.set(name, queue);
    return { release: () => release(), started: arrived };
  }

  // The connection ends without the page asking (the server blocked this device).
  stopByItself() {
    this.running = false;
    this.nat = { natType: null, isCgnat: null };
  }

  // --- reading ---

  // Settles once every call made so far has had its answer sent back.
  allAnswered(timeoutMs = 20_000) {
    if (this.unanswered === 0) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`${this.unanswered} calls still unanswered`)), timeoutMs);
      this.idleWaiters.push(() => (clearTimeout(timer), resolve()));
    });
  }

  // --- the bridge ---

  // What the page's bridge receives: the command name and the JSON text of its argument object.
  // Answers { ok: true, value } or { ok: false, error } with the error text.
  async dispatch(name, argsJson) {
    let args;
    try {
      args = JSON.parse(argsJson);
    } catch {
      args = undefined;
    }
    // A round trip that the harness uses to know that every earlier call has arrived.
    if (name === '__barrier') return { ok: true, value: null };
    this.unanswered += 1;
    try {
      return await this.receive(name, args);
    } finally {
      this.unanswered -= 1;
      if (this.unanswered === 0) for (const wake of this.idleWaiters.splice(0)) wake();
    }
  }

  async receive(name, args) {
    this.record(name, args);
    const earlierCalls = this.count(name) - 1;
    const queue = this.holds.get(name);
    if (queue && queue.length > 0) {
      const { gate, started } = queue.shift();
      started();
      await gate;
    }
    const answer = this.answer(name, args);
    const delay = typeof this.answerDelay === 'function'
      ? this.answerDelay(name, args, earlierCalls)
      : this.answerDelay;
    if (delay > 0) await new Promise((resolve) => setTimeout(resolve, delay));
    return answer;
  }

  // Runs the command (or refuses it) and gives its answer.
  answer(name, args) {
    const method = FakeNative.COMMANDS[name];
    if (!method) return { ok: false, error: `Command ${name} not found` };
    const problem = argumentProblem(name, args);
    if (problem) {
      this.refusals.push({ name, args, problem });
      return { ok: false, error: problem };
    }
    const failure = this.failures.get(name);
    if (failure) {
      failure.times -= 1;
      if (failure.times <= 0) this.failures.delete(name);
      return { ok: false, error: failure.text };
    }
    try {
      const value = method.call(this, args);
      return { ok: true, value: value === undefined ? null : structuredClone(value) };
    } catch (error) {
      return { ok: false, error: String(error.message ?? error) };
    }
  }

  ensureConfig() {
    if (this.config === null) this.config = FakeNative.freshConfig();
    return this.config;
  }

  storedDeviceName() {
    const stored = this.config?.device_name;
    return typeof stored === 'string' && stored !== '' ? stored : this.computerName;
  }

  static COMMANDS = {
    load_config() {
      const config = { ...this.ensureConfig() };
      if (typeof config.signaling_server_url !== 'string' || isLocalAddress(config.signaling_server_url)) {
        config.signaling_server_url = DEFAULT_SIGNALING_URL;
      }
      // A missing, empty or local relay address is answered as the default, the one the next
      // join would use.
      if (typeof config.udp_relay_server !== 'string' || isLocalAddress(config.udp_relay_server)) {
        config.udp_relay_server = DEFAULT_RELAY;
      }
      return config;
    },
    get_status() {
      return this.running;
    },
    get_app_version() {
      return '1.0.28';
    },
    get_auto_start_setting() {
      if (this.config && this.config.auto_start !== this.registryAutoStart) this.config.auto_start = this.registryAutoStart;
      return this.registryAutoStart;
    },
    get_auto_connect_setting() {
      return this.config?.auto_connect === true;
    },
    get_my_device_name() {
      return this.storedDeviceName();
    },
    join_network({ networkName, password }) {
      if (this.running) throw new Error('Connection is already active!');
      const network = this.networks[networkName];
      if (!network) throw new Error('The specified network was not found. Please check the name and try again.');
      if (network.password !== password) throw new Error('Incorrect password. Please verify your credentials and try again.');
      const config = this.ensureConfig();
      config.network_name = networkName;
      config.network_password = password;
      this.running = true;
      this.selfVpnIp = network.vpnIp;
      this.publicEndpoint = '198.51.100.20:51820';
      this.nat = { ...this.natAfterJoin };
      return `Connected to network ${networkName} (Network IP: ${network.vpnIp})`;
    },
    get_public_endpoint() {
      return this.publicEndpoint;
    },
    get_nat_info() {
      return { natType: this.nat.natType, isCgnat: this.nat.isCgnat };
    },
    sync_peers() {
      if (!this.running) throw new Error(NOT_ACTIVE);
      const list = this.peers.map((peer, index) => ({
        endpoint: `203.0.113.${10 + index}:51820`,
        id: `00000000-0000-4000-8000-${String(index).padStart(12, '0')}`,
        publicKey: `peer-key-${index}`,
        status: 'online',
        ...peer,
        isSelf: peer.isSelf ?? false,
      }));
      if (this.selfEntry) {
        list.push({
          connectionType: 'Local',
          deviceName: this.storedDeviceName(),
          endpoint: this.publicEndpoint,
          id: 'self',
          isSelf: true,
          publicKey: this.config?.public_key ?? '',
          status: 'online',
          vpnIp: this.selfVpnIp,
        });
      }
      return list;
    },
    stop_vpn() {
      if (!this.running) throw new Error(NOT_ACTIVE);
      this.stopByItself();
      return 'Disconnected successfully';
    },
    update_auto_start_setting({ enable }) {
      this.registryAutoStart = enable;
      this.ensureConfig().auto_start = enable;
      return enable ? 'Auto-start enabled' : 'Auto-start disabled';
    },
    update_auto_connect_setting({ enable }) {
      this.ensureConfig().auto_connect = enable;
      return enable ? 'Auto-connect enabled' : 'Auto-connect disabled';
    },
    update_signaling_url({ url }) {
      this.ensureConfig().signaling_server_url = url;
      return 'Saved server address';
    },
    update_udp_relay_server({ server }) {
      this.ensureConfig().udp_relay_server = typeof server === 'string' && server.trim() !== '' ? server : null;
      return 'Saved relay server';
    },
    update_device_name({ name }) {
      this.ensureConfig().device_name = name;
      return 'Saved device name';
    },
    update_mtu({ mtu }) {
      this.ensureConfig().mtu = mtu;
      return 'Saved packet size setting';
    },
    add_peer({ vpnIp }) {
      if (!this.running) throw new Error(NOT_ACTIVE);
      return `Successfully connected to ${vpnIp}!`;
    },
  };
}
