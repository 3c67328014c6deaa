// The servers a real connection needs, for the browser tests that drive the real command surface:
// network namespaces of the test's own (one for the servers, one for each device), the test network
// server (tests/fixtures/network_server) and coturn as a STUN server in the servers' namespace (or
// the network server alone on 127.0.0.2). Every
// program runs from an argument vector, never through a shell. Whatever is started is ended and
// the namespace deleted by `close()`, and by this process's exit should a test end without it.
import { spawn, spawnSync } from 'node:child_process';
import { accessSync, constants, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const PYTHON = '/usr/bin/python3';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the browser tests through ctest`);
  return value;
}

function findProgram(name) {
  for (const dir of ['/usr/sbin', '/usr/bin', '/sbin', '/bin', '/usr/local/bin']) {
    try {
      accessSync(join(dir, name), constants.X_OK);
      return join(dir, name);
    } catch {
      // not here
    }
  }
  return null;
}

// Why a real connection cannot be made here, or null when it can.
export function realConnectionUnavailable() {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) {
    return 'not root: a real connection needs a TUN adapter and a network namespace of its own';
  }
  if (!findProgram('ip')) return 'the `ip` program (iproute2) is not installed';
  if (!existsSync('/dev/net/tun')) return '/dev/net/tun is missing';
  if (!findProgram('turnserver')) return 'turnserver (coturn) is not installed';
  return null;
}

// Runs a program to its end; rejects with its output when it does not exit 0.
export function run(argv, { timeoutMs = 30_000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.setEncoding('utf8').on('data', (text) => (output += text));
    child.stderr.setEncoding('utf8').on('data', (text) => (output += text));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.once('error', (error) => (clearTimeout(timer), reject(error)));
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      if (code === 0) resolve(output);
      else reject(new Error(`${JSON.stringify(argv)} ended with ${signal ?? code}: ${output}`));
    });
  });
}

// Namespaces still to delete should this process end early.
const leftNamespaces = new Set();
process.once('exit', () => {
  for (const name of leftNamespaces) spawnSync('ip', ['netns', 'delete', name], { stdio: 'ignore' });
});

let namespaceCount = 0;

// A long-running program whose end is awaited when it is stopped.
class Started {
  constructor(child, what) {
    this.child = child;
    this.what = what;
    this.output = '';
    this.exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => resolve({ code, signal }));
      child.once('error', (error) => {
        this.output += `cannot start: ${error.message}\n`;
        resolve({ code: null, signal: 'not started' });
      });
    });
  }

  running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  async stop(timeoutMs = 10_000) {
    if (!this.running()) return;
    this.child.stdin?.end();
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), timeoutMs);
    await this.exited;
    clearTimeout(timer);
  }
}

// The test network server: started with its documented command line, driven through the control
// interface on its Unix socket (which works from outside the namespace too).
export class NetworkServer extends Started {
  static async start({ netns = null, host, networks = [['testnet', 'testpass']], readyTimeoutMs = 20_000 }) {
    const folder = mkdtempSync(join(tmpdir(), 'vez-network-server-'));
    const socketPath = join(folder, 'control.sock');
    const argv = [PYTHON, required('VEZ_NETWORK_SERVER_SCRIPT'), '--host', host, '--port', '0'];
    for (const [name, password] of networks) argv.push('--network', name, password);
    argv.push('--control-socket', socketPath, '--watch-stdin');
    const full = netns ? ['ip', 'netns', 'exec', netns, ...argv] : argv;
    const child = spawn(full[0], full.slice(1), { stdio: ['pipe', 'pipe', 'pipe'] });
    const server = new NetworkServer(child, 'network server');
    server.folder = folder;
    server.socketPath = socketPath;
    child.stderr.setEncoding('utf8').on('data', (text) => (server.output += text));
    const lines = createInterface({ input: child.stdout });
    try {
      server.baseUrl = await new Promise((resolve, reject) => {
        let url = null;
        const timer = setTimeout(() => reject(new Error(`the network server was not ready within ${readyTimeoutMs} ms`)), readyTimeoutMs);
        server.exited.then(({ code, signal }) => (clearTimeout(timer), reject(new Error(`the network server ended (${signal ?? code})`))));
        lines.on('line', (line) => {
          const match = line.match(/^listening (http:\/\/\S+)$/);
          if (match) url = match[1];
          if (line === 'ready') {
            clearTimeout(timer);
            if (url) resolve(url);
            else reject(new Error('the network server named no plain HTTP address'));
          }
        });
      });
    } catch (error) {
      await server.stop();
      throw new Error(`${error.message}\n${server.output}`);
    }
    return server;
  }

  // One control call: POST /_control/<name> with the JSON body; answers the JSON answer.
  control(name, body = {}) {
    const payload = JSON.stringify(body);
    return new Promise((resolve, reject) => {
      const call = request(
        {
          socketPath: this.socketPath,
          path: `/_control/${name}`,
          method: 'POST',
          headers: { 'content-type': 'application/json', 'content-length': Buffer.byteLength(payload) },
        },
        (answer) => {
          let text = '';
          answer.setEncoding('utf8').on('data', (chunk) => (text += chunk));
          answer.on('end', () => {
            if (answer.statusCode !== 200) reject(new Error(`control ${name}: ${answer.statusCode} ${text}`));
            else resolve(JSON.parse(text));
          });
        },
      );
      call.once('error', reject);
      call.end(payload);
    });
  }

  // The API requests so far to `path`.
  async requestsTo(path) {
    const { requests } = await this.control('log');
    return requests.filter((entry) => entry.kind === 'http' && entry.path === path);
  }

  // The members of a network, in join order.
  async members(network) {
    const state = await this.control('state');
    return state.networks[network]?.members ?? [];
  }

  async stop() {
    await super.stop();
    rmSync(this.folder, { recursive: true, force: true });
  }
}

// Debian's coturn as a STUN-only server, as the C++ StunServer fixture runs it.
export class StunServer extends Started {
  static async start({ netns = null, address, port = 3478, readyTimeoutMs = 10_000 }) {
    const folder = mkdtempSync(join(tmpdir(), 'vez-stun-'));
    const argv = ['turnserver', '-n', '--stun-only', '--no-cli', '--no-tcp', '--no-tls', '--no-dtls',
      '--no-rfc5780', '-m', '0', '--listening-port', String(port), '--log-file', join(folder, 'turnserver.log'), '--simple-log',
      '--no-stdout-log', '--pidfile', join(folder, 'turnserver.pid'), '--db', join(folder, 'turndb'),
      '--listening-ip', address];
    const full = netns ? ['ip', 'netns', 'exec', netns, ...argv] : argv;
    const child = spawn(full[0], full.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
    const server = new StunServer(child, 'STUN server');
    server.folder = folder;
    server.endpoint = `${address}:${port}`;
    child.stdout.setEncoding('utf8').on('data', (text) => (server.output += text));
    child.stderr.setEncoding('utf8').on('data', (text) => (server.output += text));
    // Ready once it answers a Binding request, asked from inside the namespace.
    const probe = [PYTHON, fileURLToPath(new URL('./stun_probe.py', import.meta.url)), address, String(port),
      String(readyTimeoutMs / 1000)];
    try {
      await run(netns ? ['ip', 'netns', 'exec', netns, ...probe] : probe, { timeoutMs: readyTimeoutMs + 5_000 });
    } catch (error) {
      const log = existsSync(join(folder, 'turnserver.log')) ? readFileSync(join(folder, 'turnserver.log'), 'utf8') : '';
      await server.stop();
      throw new Error(`the STUN server did not answer: ${error.message}\n${server.output}\n${log.slice(-2000)}`);
    }
    return server;
  }

  async stop() {
    await super.stop();
    rmSync(this.folder, { recursive: true, force: true });
  }
}

// A network namespace of the test's own, with its loopback up.
export class TestNamespace {
  static async create(role) {
    namespaceCount += 1;
    const name = `vezui-${process.pid}-${namespaceCount}-${role}`;
    await run(['ip', 'netns', 'add', name]);
    leftNamespaces.add(name);
    const namespace = new TestNamespace(name);
    try {
      await namespace.ip('link', 'set', 'lo', 'up');
    } catch (error) {
      await namespace.delete();
      throw error;
    }
    return namespace;
  }

  constructor(name) {
    this.name = name;
  }

  // `ip -n <name> ...`
  ip(...args) {
    return run(['ip', '-n', this.name, ...args]);
  }

  // A program inside the namespace, run to its end.
  exec(argv, options) {
    return run(['ip', 'netns', 'exec', this.name, ...argv], options);
  }

  async delete() {
    if (!leftNamespaces.has(this.name)) return;
    await run(['ip', 'netns', 'delete', this.name]);
    leftNamespaces.delete(this.name);
  }
}

// A small internet of namespaces: the servers' namespace, with `address` on its loopback, and a
// namespace for each device, joined to it by a veth pair (device n: 10.202.n.2/24, the servers'
// end 10.202.n.1, the device's default route through it). The servers' namespace forwards between
// the devices, so two devices reach each other directly, with no NAT between them.
export class TestInternet {
  static async create({ address }) {
    const servers = await TestNamespace.create('servers');
    const internet = new TestInternet(servers, address);
    try {
      await servers.ip('addr', 'add', `${address}/32`, 'dev', 'lo');
      await servers.exec(['sysctl', '-q', '-w', 'net.ipv4.ip_forward=1']);
    } catch (error) {
      await internet.delete();
      throw error;
    }
    return internet;
  }

  constructor(servers, address) {
    this.servers = servers;
    this.address = address;
    this.devices = [];
  }

  // A new device namespace, linked to the servers' namespace.
  async addDevice() {
    const n = this.devices.length + 1;
    const device = await TestNamespace.create(`device${n}`);
    this.devices.push(device);
    const outside = `vzd${n}`;
    await device.ip('link', 'add', 'vz0', 'type', 'veth', 'peer', 'name', outside, 'netns', this.servers.name);
    await device.ip('addr', 'add', `10.202.${n}.2/24`, 'dev', 'vz0');
    await device.ip('link', 'set', 'vz0', 'up');
    await this.servers.ip('addr', 'add', `10.202.${n}.1/24`, 'dev', outside);
    await this.servers.ip('link', 'set', outside, 'up');
    await device.ip('route', 'add', 'default', 'via', `10.202.${n}.1`, 'dev', 'vz0');
    device.address = `10.202.${n}.2`;
    return device;
  }

  async delete() {
    for (const device of this.devices.splice(0)) await device.delete().catch(() => {});
    await this.servers.delete();
  }
}
