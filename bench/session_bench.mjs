// Status round trips ("08") against the real agent, beside an echo server built
// on the npm `ws` package, measured in the same run on the same machine; the
// agent's resident memory idle and with as many open connections as it takes
// (64); and what the connection past that number gets.
//
//   OMBREL_BIN=build/src/shell/ombrel node bench/session_bench.mjs [seconds per run]
//
// Prints figures only; timing is never asserted.
import { createRequire } from 'node:module';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { pageMessage } from '../e2e/lib/page-message.mjs';

// This module's folder (import.meta.dirname needs a newer Node than Debian's).
const here = path.dirname(fileURLToPath(import.meta.url));

const require = createRequire(path.join(here, '../e2e/package.json'));
const WebSocket = require('ws');

const STATUS_REQUEST = pageMessage('08', 0);
const STATUS_ANSWER = '%%0101001100080200000000';
// The agent serves at most this many connections at once (connection_limits.h).
const MAX_CONNECTIONS = 64;

// Child mode: the peer, a plain `ws` server that answers every message the way
// the agent answers a status request.
if (process.argv[2] === '--echo-server') {
  const server = new WebSocket.WebSocketServer({ host: '127.0.0.1', port: 0 });
  server.on('connection', (ws) => ws.on('message', () => ws.send(STATUS_ANSWER)));
  server.on('listening', () => process.stdout.write(`port ${server.address().port}\n`));
} else {
  await main();
}

async function main() {
  const seconds = Number(process.argv[2] ?? 3);
  if (!process.env.OMBREL_BIN) {
    const guess = path.join(here, '../build/src/shell/ombrel');
    if (fs.existsSync(guess)) process.env.OMBREL_BIN = guess;
  }
  const { startAgent } = await import('../e2e/lib/procs.mjs');
  const agent = await startAgent();
  await new Promise((r) => setTimeout(r, 300));
  const fresh = residentKb(agent.child.pid);
  const echo = await startEchoServer();
  try {
    console.log(`status round trips, ${seconds} s per run, closed loop per connection`);
    console.log('connections  peer           msgs/s     p50 ms   p99 ms');
    for (const n of [1, 10, MAX_CONNECTIONS]) {
      for (const [name, port] of [['ombrel', agent.port], ['ws echo', echo.port]]) {
        const r = await roundTrips(port, n, seconds);
        console.log(
          `${String(n).padStart(11)}  ${name.padEnd(10)} ${r.rate.toFixed(0).padStart(10)} ` +
            `${r.p50.toFixed(3).padStart(10)} ${r.p99.toFixed(3).padStart(8)}`,
        );
      }
    }

    const before = residentKb(agent.child.pid);
    const pages = await Promise.all(Array.from({ length: MAX_CONNECTIONS }, () => open(agent.port)));
    // One exchange each so every connection also has its page session.
    await Promise.all(pages.map((p) => p.roundTrip()));
    await new Promise((r) => setTimeout(r, 200));
    const busy = residentKb(agent.child.pid);
    const past = await attempt(agent.port);
    await closeAll(pages);
    console.log(`agent resident memory: idle ${(fresh / 1024).toFixed(1)} MB at start, ` +
      `${(before / 1024).toFixed(1)} MB after the runs; with ${MAX_CONNECTIONS} open connections ` +
      `${(busy / 1024).toFixed(1)} MB, ${((busy - before) / MAX_CONNECTIONS).toFixed(1)} KB per connection`);
    console.log(`connection ${MAX_CONNECTIONS + 1} while ${MAX_CONNECTIONS} are open: ${past}`);
  } finally {
    echo.child.kill();
    await agent.stop();
  }
}

function residentKb(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

async function startEchoServer() {
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), '--echo-server'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve) => {
    child.stdout.once('data', (d) => resolve(Number(/port (\d+)/.exec(d.toString())[1])));
  });
  return { child, port };
}

async function open(port) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}`);
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  let pending = null;
  ws.on('message', () => {
    const p = pending;
    pending = null;
    if (p) p();
  });
  return {
    ws,
    roundTrip() {
      return new Promise((resolve) => {
        pending = resolve;
        ws.send(STATUS_REQUEST);
      });
    },
  };
}

// What one more connection gets: its upgrade, a refusal with a status, or
// an error without one.
function attempt(port) {
  return new Promise((resolve) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}`);
    ws.once('open', () => {
      ws.close();
      resolve('opened');
    });
    ws.once('unexpected-response', (request, response) => {
      request.destroy();
      resolve(`refused with HTTP ${response.statusCode} (${response.statusMessage})`);
    });
    ws.once('error', (e) => resolve(`failed: ${e.code ?? ''} ${e.message}`));
  });
}

// Closes the connections and waits for the agent's side of each to end, so
// the next run finds their places free.
async function closeAll(pages) {
  await Promise.all(pages.map((p) => new Promise((resolve) => {
    if (p.ws.readyState === WebSocket.CLOSED) return resolve();
    p.ws.once('close', resolve);
    p.ws.close();
  })));
  await new Promise((r) => setTimeout(r, 100));
}

async function roundTrips(port, connections, seconds) {
  const pages = await Promise.all(Array.from({ length: connections }, () => open(port)));
  // Warm-up.
  await Promise.all(pages.map(async (p) => { for (let i = 0; i < 20; i++) await p.roundTrip(); }));
  const latencies = [];
  const end = performance.now() + seconds * 1000;
  const started = performance.now();
  await Promise.all(
    pages.map(async (p) => {
      while (performance.now() < end) {
        const t = performance.now();
        await p.roundTrip();
        latencies.push(performance.now() - t);
      }
    }),
  );
  const elapsed = (performance.now() - started) / 1000;
  await closeAll(pages);
  latencies.sort((a, b) => a - b);
  const at = (q) => latencies[Math.min(latencies.length - 1, Math.floor(q * latencies.length))];
  return { rate: latencies.length / elapsed, p50: at(0.5), p99: at(0.99) };
}
