// Real parts for the browser tests: the simulator (tolvasim), the daemon (tolvabadged) and Debian's
// mosquitto broker as child processes, a client of the daemon's Unix socket, small HTTP servers for pages of other
// origins, raw HTTP requests with chosen headers, and Debian's chromium.
//
// The programs are found through $TB_DAEMON and $TB_TOLVASIM (full paths) or $TB_BUILD_DIR
// (service/tolvabadged, tools/tolvasim); chromium through $TB_CHROMIUM (default /usr/bin/chromium).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const WAIT_MS = 30000; // bound of every wait: generous, the machine is shared

export function executable(envName, buildPath) {
  const direct = process.env[envName];
  if (direct) return direct;
  const build = process.env.TB_BUILD_DIR;
  if (build) return path.join(build, buildPath);
  throw new Error(`set ${envName} or TB_BUILD_DIR`);
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), prefix));
}

// Resolves when cond() is true, polling every 20 ms; rejects after ms with what.
export async function waitUntil(cond, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out after ${ms} ms waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Lines of a child's stream, handed out in order.
class Lines {
  constructor(stream) {
    this.queue = [];
    this.waiters = [];
    this.ended = false;
    const rl = readline.createInterface({ input: stream });
    rl.on('line', (line) => {
      const w = this.waiters.shift();
      if (w) w.resolve(line);
      else this.queue.push(line);
    });
    rl.on('close', () => {
      this.ended = true;
      for (const w of this.waiters.splice(0)) w.reject(new Error('stream ended'));
    });
  }

  next(ms = WAIT_MS) {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    if (this.ended) return Promise.reject(new Error('stream ended'));
    return new Promise((resolve, reject) => {
      const w = { resolve, reject };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error(`no line within ${ms} ms`));
      }, ms);
      w.resolve = (l) => (clearTimeout(timer), resolve(l));
      w.reject = (e) => (clearTimeout(timer), reject(e));
      this.waiters.push(w);
    });
  }
}

// One simulated device on a pseudo-terminal, entered in the port map mapFile.
export class Simulator {
  static async start(model, port, mapFile) {
    const sim = new Simulator();
    sim.child = spawn(executable('TB_TOLVASIM', 'tools/tolvasim'),
      ['--model', model, '--port', port, '--map', mapFile, '--quiet'], { stdio: ['pipe', 'pipe', 'inherit'] });
    sim.lines = new Lines(sim.child.stdout);
    const ready = await sim.reply();
    if (!ready.startsWith('ready ')) throw new Error(`tolvasim did not get ready: ${ready}`);
    return sim;
  }

  async reply() {
    for (;;) {
      const line = await this.lines.next();
      if (!line.startsWith('#')) return line;
    }
  }

  // Sends a command and returns its reply; throws unless it is "ok ...".
  async ok(command) {
    this.child.stdin.write(command + '\n');
    const reply = await this.reply();
    if (!reply.startsWith('ok')) throw new Error(`tolvasim: '${command}' gave: ${reply}`);
    return reply;
  }

  async stop() {
    if (this.child.exitCode !== null || this.child.signalCode) return;
    const done = new Promise((r) => this.child.once('exit', r));
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000);
    await done;
    clearTimeout(timer);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// One HTTP request to 127.0.0.1:port with exactly the given headers; resolves with the status.
export function request(port, reqPath, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: reqPath, headers, setHost: false });
    req.on('response', (res) => {
      res.resume();
      resolve({ status: res.statusCode, headers: res.headers });
    });
    req.on('upgrade', (res, socket) => {
      socket.destroy();
      resolve({ status: res.statusCode, headers: res.headers });
    });
    req.on('error', reject);
    req.setTimeout(WAIT_MS, () => req.destroy(new Error('no answer')));
    req.end();
  });
}

export function upgradeHeaders(host, origin) {
  const h = {
    Host: host,
    Connection: 'Upgrade',
    Upgrade: 'websocket',
    'Sec-WebSocket-Version': '13',
    'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
  };
  if (origin !== undefined) h.Origin = origin;
  return h;
}

// tolvabadged on a free loopback port, with a private socket, key and configuration file.
export class Daemon {
  static async start({ readers, allowOrigins = [], mapFile, config = '' }) {
    const d = new Daemon();
    d.dir = tempDir('tolvabadged-');
    d.port = await freePort();
    d.host = `127.0.0.1:${d.port}`;
    d.origin = `http://${d.host}`;
    d.socket = path.join(d.dir, 'sock');
    d.log = '';
    const configFile = path.join(d.dir, 'tolvabadged.conf');
    fs.writeFileSync(configFile, config);
    const args = ['--config', configFile, '--socket', d.socket, '--listen', d.host,
      '--key-file', path.join(d.dir, 'key')];
    for (const [id, modelPort] of Object.entries(readers)) args.push('--reader', `${id}=${modelPort}`);
    for (const o of allowOrigins) args.push('--allow-origin', o);
    d.env = { ...process.env, TOLVABADGE_PORTMAP: mapFile };
    delete d.env.TOLVABADGE_DEBUG;
    d.args = args;
    await d.run();
    return d;
  }

  async run() {
    this.child = spawn(executable('TB_DAEMON', 'service/tolvabadged'), this.args,
      { env: this.env, stdio: ['ignore', 'inherit', 'pipe'] });
    this.child.stderr.on('data', (b) => {
      this.log += b.toString();
    });
    this.exited = new Promise((r) => this.child.once('exit', (code, sig) => r(sig || code)));
    let gone = null;
    this.exited.then((how) => {
      gone = how;
    });
    await waitUntil(async () => {
      if (gone !== null) throw new Error(`tolvabadged ended (${gone}) at start:\n${this.log}`);
      try {
        return (await request(this.port, '/', { Host: this.host })).status === 200;
      } catch {
        return false;
      }
    }, 'tolvabadged to serve its page');
  }

  // kill -9 and a start with the same settings (port, socket, key): a new boot.
  async restart() {
    this.child.kill('SIGKILL');
    await this.exited;
    await this.run();
  }

  // SIGTERM (SIGKILL after 30 s); resolves with the exit code, or the signal's name.
  async end() {
    if (this.child.exitCode === null && !this.child.signalCode) {
      this.child.kill('SIGTERM');
      const timer = setTimeout(() => this.child.kill('SIGKILL'), WAIT_MS);
      await this.exited;
      clearTimeout(timer);
    }
    return this.exited;
  }

  async stop() {
    await this.end();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Debian's mosquitto, or null when it is not installed.
export const MOSQUITTO = ['/usr/sbin/mosquitto', '/usr/bin/mosquitto'].find((p) => fs.existsSync(p)) || null;

// mosquitto on a free loopback port, anonymous clients allowed: a site's broker.
export class Broker {
  static async start() {
    const b = new Broker();
    b.dir = tempDir('tb-mosquitto-');
    b.port = await freePort();
    b.url = `mqtt://127.0.0.1:${b.port}`;
    b.log = '';
    const config = path.join(b.dir, 'mosquitto.conf');
    fs.writeFileSync(config, `listener ${b.port} 127.0.0.1\nallow_anonymous true\n`);
    b.child = spawn(MOSQUITTO, ['-c', config], { stdio: ['ignore', 'ignore', 'pipe'] });
    b.child.stderr.on('data', (d) => {
      b.log += d.toString();
    });
    b.exited = new Promise((r) => b.child.once('exit', (code, sig) => r(sig || code)));
    await waitUntil(() => {
      if (b.child.exitCode !== null) throw new Error(`mosquitto ended at start:\n${b.log}`);
      return new Promise((resolve) => {
        const s = net.createConnection(b.port, '127.0.0.1');
        s.once('connect', () => {
          s.destroy();
          resolve(true);
        });
        s.once('error', () => resolve(false));
      });
    }, 'mosquitto to listen');
    return b;
  }

  async stop() {
    if (this.child.exitCode === null && !this.child.signalCode) {
      this.child.kill('SIGTERM');
      await this.exited;
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// A client of the daemon's Unix socket that keeps every event it gets.
export class SocketClient {
  static async connect(socketPath) {
    const c = new SocketClient();
    c.events = [];
    c.messages = [];
    c.sock = net.createConnection(socketPath);
    await new Promise((resolve, reject) => {
      c.sock.once('connect', resolve);
      c.sock.once('error', reject);
    });
    const rl = readline.createInterface({ input: c.sock });
    rl.on('line', (line) => {
      const msg = JSON.parse(line);
      c.messages.push(msg);
      if (msg.type === 'event') c.events.push(msg);
    });
    c.sock.write(JSON.stringify({ op: 'hello', v: 1 }) + '\n');
    c.welcome = await waitUntil(() => c.messages.find((m) => m.type === 'welcome'), 'the welcome');
    return c;
  }

  close() {
    this.sock.destroy();
  }
}

// A page of another origin: serves html at / on a free loopback port.
export async function pageServer(html) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
    res.end(html);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, url: `http://127.0.0.1:${port}/`, close: () => server.close() };
}

export const CHROMIUM = process.env.TB_CHROMIUM || '/usr/bin/chromium';

// Debian's chromium, headless, with a fresh profile. The name rebind.test resolves to
// 127.0.0.1, as a DNS rebinding attack makes a name of its own point at the machine.
export async function launchBrowser(chromium) {
  const profile = tempDir('tb-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--host-resolver-rules=MAP rebind.test 127.0.0.1'],
  });
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}
