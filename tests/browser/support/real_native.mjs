// The real native side behind the page's command bridge: the command driver (the program's own
// application state and command surface, without a window) in a process of its own. Each page call
// goes to the driver as one JSON command line and is settled with the driver's answer, matched by
// its id. It records the page's calls as FakeNative does (RecordedCalls), so tests and the harness
// treat both alike.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { RecordedCalls } from './recorded_calls.mjs';

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run the browser tests through ctest`);
  return value;
}

// How the shell refuses a call whose arguments do not fit (the page must make none).
const REFUSAL = /^invalid args `/;

export class RealNative extends RecordedCalls {
  // Starts the driver on a fresh app data folder and waits for its "ready" line.
  //   netns       run it inside this network namespace (`ip netns exec`; needs root)
  //   stun        "host:port" of the STUN server for every STUN role
  //   listenPort  the UDP port the connection binds
  //   env         more environment variables for the driver
  // The driver's home and configuration folders lie in the same temporary folder, so the key that
  // seals its configuration file is a key of the test's own.
  static async start({ netns = null, stun = null, listenPort = null, env = {}, readyTimeoutMs = 20_000 } = {}) {
    const home = mkdtempSync(join(tmpdir(), 'vez-real-native-'));
    const folder = join(home, 'data', 'com.vizara.vez');
    const driverArgs = ['--folder', folder];
    if (stun) driverArgs.push('--stun', stun);
    if (listenPort !== null) driverArgs.push('--listen-port', String(listenPort));
    const driver = required('VEZ_COMMAND_DRIVER');
    const argv = netns ? ['ip', 'netns', 'exec', netns, driver, ...driverArgs] : [driver, ...driverArgs];
    const environment = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_DATA_HOME: join(home, 'data'),
      ...env,
    };
    const child = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'], env: environment });
    const native = new RealNative(child, home, folder, environment);
    try {
      await native.ready(readyTimeoutMs);
    } catch (error) {
      await native.stop().catch(() => {});
      throw error;
    }
    return native;
  }

  constructor(child, home, folder, environment) {
    super();
    this.child = child;
    this.home = home;
    this.folder = folder;
    this.configFile = join(folder, 'vizara-vez-config.json');
    this.logFile = join(folder, 'vizara-vez.log');
    this.environment = environment;
    this.answers = [];         // { name, args, ok, value | error } in the order they came back
    this.refusals = [];        // calls the shell refused for their arguments
    this.pending = new Map();  // id -> { resolve }
    this.nextId = 1;
    this.stderr = '';
    this.exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => resolve({ code, signal }));
      child.once('error', (error) => {
        this.stderr += `cannot start ${child.spawnfile}: ${error.message}\n`;
        resolve({ code: null, signal: 'not started' });
      });
    });
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      this.stderr += text;
    });
    this.lines = createInterface({ input: child.stdout });
    this.lines.on('line', (line) => this.take(line));
    this.exited.then(({ code, signal }) => {
      for (const { resolve } of this.pending.values()) {
        resolve({ ok: false, error: `the command driver ended (${signal ?? code}) before it answered` });
      }
      this.pending.clear();
    });
  }

  ready(timeoutMs) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the command driver was not ready within ${timeoutMs} ms:\n${this.stderr}`)), timeoutMs);
      this.onReady = () => (clearTimeout(timer), resolve());
      this.exited.then(({ code, signal }) => {
        clearTimeout(timer);
        reject(new Error(`the command driver ended (${signal ?? code}) before it was ready:\n${this.stderr}`));
      });
    });
  }

  take(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      this.stderr += `[unreadable result line] ${line}\n`;
      return;
    }
    if (message.ready === true) {
      this.onReady?.();
      return;
    }
    const waiting = this.pending.get(message.id);
    if (!waiting) {
      this.stderr += `[result for no call] ${line}\n`;
      return;
    }
    this.pending.delete(message.id);
    waiting.resolve(message.ok ? { ok: true, value: message.value ?? null } : { ok: false, error: message.error });
  }

  // Sends one command to the driver and gives its answer: { ok: true, value } or { ok: false, error }.
  send(name, args) {
    // A page still open while the test ends may call after the driver's input has been closed.
    if (this.child.stdin.writableEnded || this.child.exitCode !== null || this.child.signalCode !== null) {
      return Promise.resolve({ ok: false, error: 'the command driver has ended' });
    }
    const id = this.nextId++;
    const answered = new Promise((resolve) => this.pending.set(id, { resolve }));
    this.child.stdin.write(`${JSON.stringify({ id, cmd: name, args })}\n`);
    return answered;
  }

  // What the page's bridge receives: the command name and the JSON text of its arguments.
  async dispatch(name, argsJson) {
    if (name === '__barrier') return { ok: true, value: null };
    let args;
    try {
      args = JSON.parse(argsJson);
    } catch {
      args = argsJson;
    }
    this.record(name, args);
    const answer = await this.send(name, args);
    this.answers.push({ name, args, ...answer });
    if (!answer.ok && REFUSAL.test(answer.error)) this.refusals.push({ name, args, problem: answer.error });
    return answer;
  }

  // A command sent by the test itself (not recorded as a call of the page).
  async command(name, args = {}) {
    const answer = await this.send(name, args);
    if (!answer.ok) throw new Error(`${name} failed: ${answer.error}`);
    return answer.value;
  }

  // The answers that came back for the command, oldest first.
  answersOf(name) {
    return this.answers.filter((answer) => answer.name === name);
  }

  // Settles once every call made so far has been answered.
  async allAnswered(timeoutMs = 20_000) {
    const deadline = Date.now() + timeoutMs;
    while (this.pending.size > 0) {
      if (Date.now() > deadline) throw new Error(`${this.pending.size} calls still unanswered`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  // Ends the driver as the program ends: input closed, the answers still due, the exit stop.
  // Answers its exit code; a driver that does not end in time is killed (and the code is null).
  async stop(timeoutMs = 30_000) {
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.stdin.end();
      const timer = setTimeout(() => this.child.kill('SIGKILL'), timeoutMs);
      const { code } = await this.exited;
      clearTimeout(timer);
      this.exitCode = code;
    } else {
      this.exitCode = this.child.exitCode;
    }
    return this.exitCode;
  }

  // Removes the temporary home (after stop).
  remove() {
    rmSync(this.home, { recursive: true, force: true });
  }

  // The record in the configuration file as it is on disk now (without the node's secret); null
  // when nothing is stored yet.
  storedConfig() {
    return new Promise((resolve, reject) => {
      const reader = spawn(required('VEZ_STORED_CONFIG'), [this.configFile], {
        stdio: ['ignore', 'pipe', 'pipe'],
        env: this.environment,
      });
      let out = '';
      let err = '';
      reader.stdout.setEncoding('utf8').on('data', (text) => (out += text));
      reader.stderr.setEncoding('utf8').on('data', (text) => (err += text));
      reader.once('error', reject);
      reader.once('exit', (code) => {
        if (code !== 0) reject(new Error(`reading ${this.configFile} failed (${code}): ${err}`));
        else resolve(JSON.parse(out));
      });
    });
  }
}
