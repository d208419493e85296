// Starting and stopping the real binaries for end-to-end tests.
import { spawn } from 'node:child_process';
import net from 'node:net';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// This module's folder (import.meta.dirname needs a newer Node than Debian's).
const here = path.dirname(fileURLToPath(import.meta.url));

export const agentBin = process.env.OMBREL_BIN;
export const testServerBin = process.env.OMBREL_TESTSERVER_BIN;
// What the build and scripts/install-deps.sh provide is never a reason to skip:
// a missing binary or package is a broken set-up, and a test that passed
// without running would hide it. Returns false, the "skip" of the tests that
// call it, so they read as before.
export function requirePrerequisites(missing) {
  const names = missing.filter(Boolean);
  if (names.length) {
    throw new Error(`missing ${names.join(', ')}: build the project and run scripts/install-deps.sh`);
  }
  return false;
}

export const sourceDir = process.env.OMBREL_SOURCE_DIR ?? path.resolve(here, '..', '..');

// A TCP port that was free a moment ago on 127.0.0.1 (and, by asking for it
// on ::1 too, on both loopback addresses).
export async function freePort() {
  for (;;) {
    const port = await new Promise((resolve, reject) => {
      const srv = net.createServer();
      srv.once('error', reject);
      srv.listen(0, '127.0.0.1', () => {
        const p = srv.address().port;
        srv.close(() => resolve(p));
      });
    });
    const ok6 = await new Promise((resolve) => {
      const srv = net.createServer();
      srv.once('error', () => resolve(false));
      srv.listen(port, '::1', () => srv.close(() => resolve(true)));
    });
    if (ok6) return port;
  }
}

export async function waitForPort(port, host = '127.0.0.1', timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const ok = await new Promise((resolve) => {
      const s = net.connect({ port, host }, () => { s.destroy(); resolve(true); });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`nothing listens on ${host}:${port} after ${timeoutMs} ms`);
}

// A pause of ms milliseconds, for tests that pace what they send; never a
// wait for something to happen (wait for the thing itself instead).
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The resident memory of a running process, in kB.
export function residentKb(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]);
}

export function tempDir(prefix = 'ombrel-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Runs a binary; its output is kept for the failure message. stop() sends
// SIGTERM and resolves with the exit code.
export function startProcess(bin, args, { cwd, env } = {}) {
  const child = spawn(bin, args, { cwd, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = [];
  child.stdout.on('data', (d) => output.push(d.toString()));
  child.stderr.on('data', (d) => output.push(d.toString()));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    output: () => output.join(''),
    exited,
    async stop(signal = 'SIGTERM', timeoutMs = 5000) {
      if (child.exitCode !== null || child.signalCode !== null) return exited;
      child.kill(signal);
      const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
      const r = await exited;
      clearTimeout(timer);
      return r;
    },
  };
}

export const dhcpHelperBin = process.env.OMBREL_DHCP_HELPER_BIN;

// A copy of the agent in a folder of its own, with its DHCP helper beside it
// where the agent looks for it; the path of the copy.
export function copyAgent(dir) {
  const bin = path.join(dir, 'ombrel');
  fs.copyFileSync(agentBin, bin);
  fs.chmodSync(bin, 0o755);
  if (dhcpHelperBin) {
    const helper = path.join(dir, 'ombrel-dhcp-helper');
    fs.copyFileSync(dhcpHelperBin, helper);
    fs.chmodSync(helper, 0o755);
  }
  return bin;
}

// The agent, with its own copy of the binary in a temp dir so its log.txt and
// configuration file stay apart from other runs.
export async function startAgent({ port, args = [], env } = {}) {
  if (!agentBin) throw new Error('OMBREL_BIN is not set');
  const dir = tempDir('ombrel-agent-');
  const bin = copyAgent(dir);
  const wsPort = port ?? (await freePort());
  // No window unless the test gives it a display of its own.
  const proc = startProcess(bin, [`-p${wsPort}`, ...args],
    { cwd: dir, env: { DISPLAY: '', WAYLAND_DISPLAY: '', ...env } });
  await waitForPort(wsPort, '127.0.0.1');
  await waitForPort(wsPort, '::1');
  return { ...proc, port: wsPort, dir, log: () => readIfExists(path.join(dir, 'log.txt')) };
}

function readIfExists(file) {
  try { return fs.readFileSync(file, 'utf8'); } catch { return ''; }
}

// The reference test server on three free ports (HTTP, download, upload),
// with its own data folder unless one is given. `webDir` makes it serve the
// demo page too. The tests read its reports as its operator, from this
// machine's loopback addresses; with `operator: false` nobody is, and
// reports are read with their keys only.
export async function startTestServer({
  args = [], webDir, dataDir = tempDir('ombrel-testserver-'), operator = true,
} = {}) {
  if (!testServerBin) throw new Error('OMBREL_TESTSERVER_BIN is not set');
  const [httpPort, download, upload] = [await freePort(), await freePort(), await freePort()];
  // A port free for TCP a moment ago, for the capacity datagrams; parallel
  // servers must not share the default.
  const capacity = await freePort();
  const all = ['--http-port', String(httpPort), '--download-port', String(download),
    '--upload-port', String(upload), '--capacity-port', String(capacity), '--data-dir', dataDir,
    ...(operator ? ['--admin-from', '127.0.0.1,::1'] : []), ...args];
  if (webDir) all.push('--web-dir', webDir);
  const proc = startProcess(testServerBin, all);
  try {
    for (const p of [httpPort, download, upload]) await waitForPort(p);
  } catch (err) {
    await proc.stop();
    throw new Error(`${err.message}\n${proc.output()}`);
  }
  const origin = `http://127.0.0.1:${httpPort}`;
  return {
    ...proc, port: httpPort, http: httpPort, download, upload, capacity, dataDir, origin, base: origin,
    hostPort: `127.0.0.1:${httpPort}`,
  };
}
