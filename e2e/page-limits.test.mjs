// What a page (any web page the user has open) or any local client can make
// the agent hold. Each input beyond its limit is answered with a clear
// failure, the agent's memory stays bounded throughout, it keeps serving
// another page, and it still stops cleanly on SIGTERM.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { agentBin, requirePrerequisites, residentKb, startAgent } from './lib/procs.mjs';
import { openPage, openPermittedPage, PERMITTED } from './lib/page.mjs';
import { pageMessage } from './lib/page-message.mjs';
import { startSite } from './lib/site.mjs';

const skip = requirePrerequisites([!agentBin && 'OMBREL_BIN'].filter(Boolean));

const INVALID = '%%010100040001020000The parameters used for the test are invalid.';
// Far above what an idle agent with a few pages uses, far below what any of
// these inputs took when they were not bounded (gigabytes).
const RSS_LIMIT_KB = 200 * 1024;

let agent;
let site;
before(async () => {
  if (skip) return;
  site = await startSite();
  agent = await startAgent();
});
after(async () => {
  await agent?.stop('SIGKILL');
  await site?.stop();
});

function assertBounded(what) {
  const kb = residentKb(agent.child.pid);
  assert.ok(kb < RSS_LIMIT_KB, `${what}: the agent holds ${kb} kB`);
}

const speed = (extra) => pageMessage('12', 0, '', [
  'testtype=speed', 'testto=127.0.0.1:1', 'sid=limits', ...extra,
].join('&'));

test('page inputs over their limits are refused with a clear failure', { skip, timeout: 120000 }, async () => {
  const cases = [
    { name: 'test time of 23 days', send: speed(['testtime=2000000000']) },
    { name: 'RTT count of two billion', send: speed(['rttnumtests1=2000000000']) },
    { name: 'RTT count after the upload', send: speed(['rttnumtests=101']) },
    { name: 'two billion download sessions', send: speed(['displayspeed=end', 'numsockets=2000000000']) },
    { name: 'upload sessions above the limit', send: speed(['displayspeed=end', 'numusockets=65']) },
    { name: 'a receive buffer of 2 GB', send: speed(['recbuff=2000000000']) },
    { name: 'a delayed echo of 24 days', send: pageMessage('14', 0, '2147483647', '7') },
  ];
  for (const c of cases) {
    const page = await openPermittedPage(agent.port, site.hostPort);
    try {
      page.send(c.send);
      const answer = await page.waitFor((m) => m.startsWith(INVALID), 10000);
      assert.ok(answer, c.name);
      assertBounded(c.name);
    } finally {
      page.close();
    }
  }
  assert.match(agent.log(), /Parameter testtime=2000000000 is above its limit 120000/);
  assert.match(agent.log(), /Delay 2147483647 ms is above its limit 10000/);
});

test('a delayed echo is answered within its limit, and ends with its page', { skip, timeout: 60000 }, async () => {
  const page = await openPermittedPage(agent.port, site.hostPort);
  page.send(pageMessage('14', 0, '300', '42'));
  assert.equal(await page.next(5000), '%%01010011001402000042');

  // The longest delay, and the page closes during it: the connection's
  // thread lets go within a second.
  const ends = () => (agent.log().match(/HttpServerSession end thread/g) ?? []).length;
  const before = ends();
  page.send(pageMessage('14', 0, '10000', '43'));
  await new Promise((r) => setTimeout(r, 300));
  page.close();
  const closedAt = Date.now();
  while (ends() === before) {
    assert.ok(Date.now() - closedAt < 1500, 'the delayed echo outlived its page');
    await new Promise((r) => setTimeout(r, 50));
  }
});

// An upgrade request and one unfinished fragmented text message of `bytes`.
function fragmentFlood(port, bytes) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    let closed = false;
    sock.on('error', () => {});
    // Read what comes, or the agent's close is never seen.
    sock.resume();
    sock.on('close', () => {
      closed = true;
    });
    sock.on('connect', () => {
      sock.write('GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
      const chunk = 20000;
      for (let sent = 0; sent < bytes; sent += chunk) {
        const header = Buffer.from([sent === 0 ? 0x01 : 0x00, 0x80 | 126, chunk >> 8, chunk & 0xff, 0, 0, 0, 0]);
        sock.write(Buffer.concat([header, Buffer.alloc(chunk, 0x61)]));
      }
      setTimeout(() => resolve({ sock, get closed() { return closed; } }), 300);
    });
  });
}

test('unfinished fragmented messages and idle connections cannot exhaust the agent', { skip, timeout: 120000 }, async () => {
  // Twenty connections, each holding almost 1 MiB of an unfinished message:
  // more than all of them together may hold.
  const floods = [];
  for (let i = 0; i < 20; ++i) floods.push(await fragmentFlood(agent.port, 1000000));
  await new Promise((r) => setTimeout(r, 1000));
  const cut = floods.filter((f) => f.closed).length;
  assert.ok(cut >= 10, `only ${cut} of 20 flooding connections were cut`);
  assertBounded('fragment flood');
  for (const f of floods) f.sock.destroy();

  // More connections than the agent serves: the extra ones are closed at once.
  const held = [];
  for (let i = 0; i < 80; ++i) {
    const sock = net.connect(agent.port, '127.0.0.1');
    sock.on('error', () => {});
    sock.resume();
    const state = { sock, closed: false };
    sock.on('close', () => {
      state.closed = true;
    });
    held.push(state);
  }
  await new Promise((r) => setTimeout(r, 1500));
  const refused = held.filter((h) => h.closed).length;
  assert.ok(refused >= 80 - 64, `only ${refused} of 80 connections were refused`);
  assertBounded('connection flood');
  for (const h of held) h.sock.destroy();
  await new Promise((r) => setTimeout(r, 500));

  // Another page is served as before.
  const page = await openPermittedPage(agent.port, site.hostPort);
  page.send(pageMessage('99', 0));
  assert.equal(await page.next(5000), '%%010100099901020000' + '5.67');
  page.close();
  assert.match(agent.log(), /Connection refused: 64 connections open/);
});

test('the agent stops cleanly on SIGTERM after all of it', { skip, timeout: 30000 }, async () => {
  const page = await openPage(agent.port, { origin: `http://${site.hostPort}` });
  page.send(pageMessage('10', 0, `${site.hostPort}/p`, '/spindra/maysite?dh=127.0.0.1'));
  assert.equal(await page.next(10000), PERMITTED);
  const t0 = Date.now();
  const { code, signal } = await agent.stop('SIGTERM', 10000);
  assert.equal(signal, null, `stopped by ${signal}`);
  assert.equal(code, 0);
  assert.ok(Date.now() - t0 < 5000, `took ${Date.now() - t0} ms`);
});
