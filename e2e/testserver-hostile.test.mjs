// The reference test server as a separate process under clients that try to
// deny service to the others: each case plays the attacker from one loopback
// address (the whole of 127/8 reaches the server) and an ordinary user from
// another, and the ordinary user must be served.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import {
  agentBin, requirePrerequisites, residentKb, sleep, startAgent, startTestServer, testServerBin,
} from './lib/procs.mjs';
import { openPermittedPage } from './lib/page.mjs';
import { pageMessage, resultFields } from './lib/page-message.mjs';

const skip = requirePrerequisites([!testServerBin && 'OMBREL_TESTSERVER_BIN', !agentBin && 'OMBREL_BIN']);

const ATTACKER = '127.0.0.2';
const USER = '127.0.0.3';
const REPORT_PATH = '/spindra/SpindraServer/report';
const CONFIG_PATH = '/spindra/SpindraServer/kvr';

let server;
before(async () => {
  if (skip) return;
  // The listings' memory bound is tried from the attacker's address, which
  // takes the operator's place for it.
  server = await startTestServer({ args: ['--xfer', '4000000000', '--admin-from', ATTACKER] });
});
after(async () => {
  await server?.stop();
});

// One HTTP request from `source`; resolves with status, body and how long the
// answer took.
function request(source, method, path, body, { timeoutMs = 20000 } = {}) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const req = http.request({
      host: '127.0.0.1', port: server.port, localAddress: source, method, path, agent: false,
      headers: body === undefined ? {} : { 'Content-Length': Buffer.byteLength(body) },
      timeout: timeoutMs,
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({
        status: res.statusCode, body: Buffer.concat(chunks).toString(), ms: Date.now() - started,
      }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${path}: no answer in ${timeoutMs} ms`)));
    req.on('error', reject);
    req.end(body);
  });
}

function connectFrom(source, port) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ host: '127.0.0.1', port, localAddress: source }, () => resolve(s));
    s.once('error', reject);
  });
}

// A report body of `length` bytes that the server takes.
function reportBody(length, tag = 'x') {
  return `plugin=act&note=${tag}&` + 'y'.repeat(Math.max(0, length - 17 - tag.length));
}

// The server's resident memory in bytes.
const serverRss = () => residentKb(server.child.pid) * 1024;

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

test('slow report bodies from one address do not keep another address from storing its reports', { skip, timeout: 60000 }, async () => {
  // Twenty bodies of 4 MiB announced, a megabyte of each sent at once and then a
  // byte a second: more than the attacker's share of the bodies in memory.
  const slow = [];
  for (let i = 0; i < 20; i++) {
    const s = await connectFrom(ATTACKER, server.port);
    s.on('error', () => {});
    // Still on its way while the server has not answered it.
    s.open = true;
    s.on('data', () => { s.open = false; });
    s.on('close', () => { s.open = false; });
    s.write(`POST ${REPORT_PATH} HTTP/1.1\r\nHost: x\r\nContent-Length: ${4 << 20}\r\n\r\n`);
    s.write(reportBody(1 << 20));
    slow.push(s);
  }
  const trickle = setInterval(() => { for (const s of slow) if (s.open) s.write('y'); }, 1000);
  try {
    await sleep(1500);
    // The attacker's share holds about fifteen of them: the rest were refused.
    const held = slow.filter((s) => s.open).length;
    assert.ok(held >= 10 && held < 20, `${held} slow bodies held`);
    // Reports from the user for longer than the idle limit of a body.
    const stored = [];
    for (let i = 0; i < 20; i++) {
      const r = await request(USER, 'POST', REPORT_PATH, reportBody(20000, `user${i}`));
      assert.equal(r.status, 200, `report ${i}: ${r.body}`);
      const m = /^kvrid=(\d+)&testid=\d+&kvrkey=([0-9a-f]{32})$/.exec(r.body);
      assert.ok(m, r.body);
      stored.push([Number(m[1]), m[2]]);
      await sleep(300);
    }
    assert.equal(slow.filter((s) => s.open).length, held, 'the slow bodies were still on their way');
    for (const [i, [id, key]] of stored.entries()) {
      const r = await request(USER, 'GET', `/api/reports/${id}?key=${key}`);
      assert.equal(r.status, 200);
      assert.equal(JSON.parse(r.body).fields.note, `user${i}`);
    }
  } finally {
    clearInterval(trickle);
    for (const s of slow) s.destroy();
  }
});

test('connections held open from one address leave the HTTP port to another address', { skip, timeout: 30000 }, async (t) => {
  // More connections than the whole port takes, all from one address (one
  // that no other case uses), opened at once and never sending a byte.
  const started = Date.now();
  const attempts = await Promise.allSettled(Array.from({ length: 520 }, () => connectFrom('127.0.0.4', server.port)));
  const sockets = attempts.filter((a) => a.status === 'fulfilled').map((a) => a.value);
  try {
    for (const s of sockets) {
      s.on('error', () => {});
      s.open = true;
      s.on('close', () => { s.open = false; });
    }
    // Those beyond the address's share are closed unread at once; the others
    // wait for their heads (5 s).
    await sleep(1000);
    const held = sockets.filter((s) => s.open).length;
    assert.equal(held, 64, `${held} of ${sockets.length} connections from one address held`);
    const config = await request(USER, 'GET', CONFIG_PATH, undefined, { timeoutMs: 3000 });
    assert.equal(config.status, 200);
    const posted = await request(USER, 'POST', REPORT_PATH, reportBody(1000, 'beside'), { timeoutMs: 3000 });
    assert.equal(posted.status, 200, posted.body);
  } finally {
    for (const s of sockets) s.destroy();
  }
  t.diagnostic(`connection share case took ${Date.now() - started} ms`);
});

test('a listing of many large reports does not stall downloads or configuration requests', { skip, timeout: 120000 }, async (t) => {
  // 100 MB of reports, listed three times at once: far more than the server
  // may hold for its answers.
  const count = 48;
  const size = 2 << 20;
  const body = reportBody(size, 'big');
  const filling = Date.now();
  for (let i = 0; i < count; i++) {
    const r = await request(USER, 'POST', REPORT_PATH, body);
    assert.equal(r.status, 200, r.body);
  }
  t.diagnostic(`stored ${count} reports of ${size >> 20} MiB in ${Date.now() - filling} ms`);
  const rssBefore = serverRss();

  // A download from the user's address for `ms`: bytes and the longest gap
  // between two arrivals of data.
  async function download(ms) {
    const s = await connectFrom(USER, server.download);
    let bytes = 0;
    let last = Date.now();
    let gap = 0;
    s.on('data', (d) => {
      const now = Date.now();
      gap = Math.max(gap, now - last);
      last = now;
      bytes += d.length;
    });
    s.on('error', () => {});
    await sleep(ms);
    s.destroy();
    return { rate: bytes / ms, gap };
  }
  const alone = await download(2000);

  // Three listings from the attacker's address, each read as fast as it
  // comes, the largest at once.
  let listed = 0;
  let peakRss = rssBefore;
  const listings = [0, 1, 2].map(() => new Promise((resolve, reject) => {
    const req = http.get({
      host: '127.0.0.1', port: server.port, localAddress: ATTACKER, agent: false,
      path: '/api/reports?limit=1000',
    }, (res) => {
      let bytes = 0;
      res.on('data', (c) => { bytes += c.length; });
      res.on('end', () => { listed += bytes; resolve(res.statusCode); });
      res.on('error', reject);
    });
    req.on('error', reject);
  }));
  const rssTimer = setInterval(() => { peakRss = Math.max(peakRss, serverRss()); }, 100);
  const configs = [];
  let running = true;
  const configLoop = (async () => {
    while (running) {
      const r = await request(USER, 'GET', CONFIG_PATH);
      assert.equal(r.status, 200);
      configs.push(r.ms);
      await sleep(20);
    }
  })();
  try {
    const during = await download(3000);
    const statuses = await Promise.all(listings);
    running = false;
    await configLoop;
    t.diagnostic(`configuration: ${configs.length} answers, p50 ${percentile(configs, 50)} ms, ` +
      `worst ${Math.max(...configs)} ms; download ${Math.round(during.rate)} kB/s against ` +
      `${Math.round(alone.rate)} alone, longest gap ${during.gap} ms; server memory ` +
      `${Math.round(rssBefore / (1 << 20))} MiB before, peak ${Math.round(peakRss / (1 << 20))} MiB`);
    assert.deepEqual(statuses, [200, 200, 200]);
    assert.ok(listed > 3 * count * size, `each listing came whole: ${listed} bytes`);
    const worst = Math.max(...configs);
    assert.ok(worst < 1000, `configuration answered within 1 s (p50 ${percentile(configs, 50)} ms, worst ${worst} ms)`);
    assert.ok(during.gap < 1000, `the download never stalled for a second (longest gap ${during.gap} ms)`);
    assert.ok(during.rate > alone.rate / 20,
      `the download kept a share of its rate: ${Math.round(during.rate)} against ${Math.round(alone.rate)} kB/s`);
    // The listing is streamed, never held whole.
    assert.ok(peakRss - rssBefore < 100 << 20,
      `server memory grew by ${Math.round((peakRss - rssBefore) / (1 << 20))} MiB for a ${Math.round(3 * count * size / (1 << 20))} MiB answer`);
  } finally {
    running = false;
    clearInterval(rssTimer);
  }
});

test('idle data connections from one address do not keep another from running a speed test', { skip, timeout: 120000 }, async () => {
  // The attacker opens connections on both data ports and never reads or
  // sends, opening new ones as the server cuts them.
  const held = new Set();
  let opening = true;
  async function hold(port) {
    while (opening) {
      try {
        const s = await connectFrom(ATTACKER, port);
        s.pause();
        held.add(s);
        s.on('close', () => held.delete(s));
        s.on('error', () => {});
      } catch {
        // the listener is at its cap: try again shortly
      }
      await sleep(20);
    }
  }
  const holders = [];
  for (let i = 0; i < 4; i++) holders.push(hold(server.download), hold(server.upload));
  await sleep(1500);

  const agent = await startAgent();
  const page = await openPermittedPage(agent.port, `127.0.0.1:${server.port}`);
  try {
    const query = [
      'testtype=speed', `testto=127.0.0.1:${server.port}`, 'sid=e2e-hostile', 'testtime=2000',
      'rttnumtests1=1', 'rttnumtests2=1', 'rttnumtests=1', 'groupid=-1',
    ].join('&');
    page.send(pageMessage('12', 0, '', query));
    const repid = await page.waitFor((m) => m.startsWith('%%030100012001020000'), 90000);
    const results = page.messages.filter((m) => m.startsWith('%%010100010701020000100')).map(resultFields);
    assert.deepEqual(results.map((r) => r.dir), ['d', 'u']);
    for (const r of results) assert.ok(Number(r.bw) > 0, `rate of ${r.dir}: ${r.bw}`);
    assert.ok(Number(resultFields(repid.slice(20)).repid) > 0, repid);
    assert.ok(held.size > 0, 'the attacker still held connections');
  } finally {
    page.close();
    opening = false;
    await Promise.all(holders);
    for (const s of held) s.destroy();
    await agent.stop();
  }
});
