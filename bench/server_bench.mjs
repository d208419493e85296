// The reference test server under load: reports stored per second with 1, 10
// and 100 clients posting at once, and the configuration request's latency
// while a listing of about 1 GB of reports is streamed, beside the same
// request on the idle server in the same run; the server's peak resident
// memory throughout.
//
//   OMBREL_TESTSERVER_BIN=build/release/testserver/ombrel-testserver \
//     node bench/server_bench.mjs [seconds per run] [listing MB]
//
// Prints figures only; timing is never asserted.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const REPORT_PATH = '/spindra/SpindraServer/report';
const CONFIG_PATH = '/spindra/SpindraServer/kvr';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const seconds = Number(process.argv[2] ?? 5);
const listingMb = Number(process.argv[3] ?? 1024);
if (!process.env.OMBREL_TESTSERVER_BIN) {
  const guess = path.join(here, '../build/release/testserver/ombrel-testserver');
  if (fs.existsSync(guess)) process.env.OMBREL_TESTSERVER_BIN = guess;
}
const { startTestServer, tempDir } = await import('../e2e/lib/procs.mjs');

const dataDir = tempDir('ombrel-bench-testserver-');
const server = await startTestServer({ dataDir });
let peakRss = 0;
const rssTimer = setInterval(() => { peakRss = Math.max(peakRss, residentBytes()); }, 50);
try {
  const startRss = residentBytes();
  // A report of the size the agent posts after a speed test.
  const typical = 'plugin=act&' + Array.from({ length: 120 }, (_, i) => `act.k${i}=${'1234567890'.repeat(2)}`).join('&');
  console.log(`reports stored per second, ${seconds} s per run, ${typical.length}-byte reports, closed loop per client`);
  console.log('clients   reports/s   p50 ms   p99 ms');
  for (const n of [1, 10, 100]) {
    const r = await postLoop(n, seconds, typical);
    console.log(`${String(n).padStart(7)} ${r.rate.toFixed(0).padStart(11)} ${r.p50.toFixed(1).padStart(8)} ${r.p99.toFixed(1).padStart(8)}`);
  }

  // Fill the store to the listing's size with the largest reports taken.
  const big = 'plugin=act&' + 'y'.repeat((4 << 20) - 11);
  const bigCount = Math.ceil((listingMb << 20) / big.length);
  const fillStarted = Date.now();
  for (let i = 0; i < bigCount; i++) {
    const r = await request('POST', REPORT_PATH, big);
    if (r.status !== 200) throw new Error(`storing report ${i}: ${r.status} ${r.body}`);
  }
  console.log(`stored ${bigCount} reports of 4 MiB in ${((Date.now() - fillStarted) / 1000).toFixed(1)} s`);

  const idle = await configLoop(() => true, seconds * 1000);
  // The listing is read by curl, a process of its own, so that taking in
  // its gigabyte does not delay this process's configuration requests.
  let listing = true;
  const listStarted = Date.now();
  const listed$ = new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '-o', '/dev/null', '-w', '%{http_code} %{size_download}',
      `http://127.0.0.1:${server.port}/api/reports?limit=1000`], (err, stdout) => {
      listing = false;
      if (err) return reject(err);
      const [code, size] = stdout.trim().split(' ').map(Number);
      resolve({ code, size });
    });
  });
  const busy = await configLoop(() => listing, 600000);
  const { code: status, size: listed } = await listed$;
  const listSeconds = (Date.now() - listStarted) / 1000;
  console.log(`listing: status ${status}, ${(listed / (1 << 20)).toFixed(0)} MiB in ${listSeconds.toFixed(1)} s ` +
    `(${(listed / (1 << 20) / listSeconds).toFixed(0)} MiB/s)`);
  console.log('configuration request   count   p50 ms   p99 ms   max ms');
  for (const [name, r] of [['idle server', idle], ['during the listing', busy]]) {
    console.log(`${name.padEnd(22)} ${String(r.count).padStart(6)} ${r.p50.toFixed(1).padStart(8)} ` +
      `${r.p99.toFixed(1).padStart(8)} ${r.max.toFixed(1).padStart(8)}`);
  }
  console.log(`p99 during the listing / idle: ${(busy.p99 / idle.p99).toFixed(2)}; goal: p99 under 50 ms during the listing`);
  console.log(`server resident memory: ${mb(startRss)} at start, peak ${mb(peakRss)} ` +
    `for a ${(listed / (1 << 20)).toFixed(0)} MiB answer; goal: bounded by the budgets ` +
    '(64 MiB of report bodies, 64 MiB of report answers), whatever the listing size');
} finally {
  clearInterval(rssTimer);
  await server.stop();
  fs.rmSync(dataDir, { recursive: true, force: true });
}

function residentBytes() {
  try {
    const status = fs.readFileSync(`/proc/${server.child.pid}/status`, 'utf8');
    return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) * 1024;
  } catch {
    return 0;
  }
}

function mb(bytes) {
  return `${(bytes / (1 << 20)).toFixed(1)} MiB`;
}

function request(method, target, body, agent = false) {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint();
    const req = http.request({
      host: '127.0.0.1', port: server.port, method, path: target, agent,
      headers: body === undefined ? {} : { 'Content-Length': Buffer.byteLength(body) },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({
        status: res.statusCode, body: Buffer.concat(chunks).toString(),
        ms: Number(process.hrtime.bigint() - started) / 1e6,
      }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

function summary(times, ms) {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))] ?? NaN;
  return { count: times.length, rate: (times.length * 1000) / ms, p50: at(0.5), p99: at(0.99), max: sorted.at(-1) ?? NaN };
}

// `n` clients, each on its own kept-alive connection, posting in a closed loop.
async function postLoop(n, secs, body) {
  const times = [];
  const end = Date.now() + secs * 1000;
  const started = Date.now();
  await Promise.all(Array.from({ length: n }, async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    while (Date.now() < end) {
      const r = await request('POST', REPORT_PATH, body, agent);
      if (r.status !== 200) throw new Error(`report: ${r.status} ${r.body}`);
      times.push(r.ms);
    }
    agent.destroy();
  }));
  return summary(times, Date.now() - started);
}

// Configuration requests one after another, a new connection each, while
// `more()` holds and at most `ms`.
async function configLoop(more, ms) {
  const times = [];
  const started = Date.now();
  while (more() && Date.now() - started < ms) {
    const r = await request('GET', CONFIG_PATH);
    if (r.status !== 200) throw new Error(`configuration: ${r.status}`);
    times.push(r.ms);
    await sleep(5);
  }
  return summary(times, Date.now() - started);
}
