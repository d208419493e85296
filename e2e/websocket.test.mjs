// The agent's loopback WebSocket endpoints against an independent client (ws):
// handshake on both addresses, frame sizes, ping, close, and bad input that
// must end one connection while the agent keeps serving the others. The
// frame-by-frame rules are the conformance table of the unit tests.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import WebSocket from 'ws';
import { startAgent } from './lib/procs.mjs';

let agent;

before(async () => {
  agent = await startAgent();
});

after(async () => {
  await agent?.stop();
});

const hosts = [
  ['127.0.0.1', (port) => `ws://127.0.0.1:${port}/`],
  ['::1', (port) => `ws://[::1]:${port}/`],
];

function open(url = `ws://127.0.0.1:${agent.port}/`) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

// Resolves with the close code, or 'timeout'.
function closed(ws, ms = 3000) {
  return new Promise((resolve) => {
    if (ws.readyState === WebSocket.CLOSED) return resolve('already');
    const timer = setTimeout(() => resolve('timeout'), ms);
    ws.on('error', () => {});
    ws.once('close', (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A raw TCP exchange: sends bytes, collects what comes back until the agent
// closes the connection or ms pass.
function rawExchange(host, port, bytes, ms = 3000) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    const s = net.connect({ host, port }, () => s.write(bytes));
    const timer = setTimeout(() => {
      s.destroy();
      resolve({ closed: false, data: Buffer.concat(chunks) });
    }, ms);
    s.on('data', (d) => chunks.push(d));
    s.on('error', reject);
    s.on('close', () => {
      clearTimeout(timer);
      resolve({ closed: true, data: Buffer.concat(chunks) });
    });
  });
}

// Proves a connection is still served: a close is answered with a close.
async function stillServed(ws) {
  assert.equal(ws.readyState, WebSocket.OPEN);
  const done = closed(ws);
  ws.close();
  assert.equal(await done, 1005); // an empty close is echoed empty
}

for (const [name, url] of hosts) {
  test(`handshake on ${name}`, async () => {
    const ws = await open(url(agent.port));
    await stillServed(ws);
  });
}

test('the 101 answer carries exactly the RFC accept value and no other header', async () => {
  const request =
    'GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n';
  const { data } = await rawExchange('::1', agent.port, request, 500);
  assert.equal(
    data.toString('latin1'),
    'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      'Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n',
  );
});

test('messages up to the limit are taken; a larger one ends only its session, with 1009', async () => {
  const ws = await open();
  ws.on('error', () => {});
  for (const size of [5, 125, 126, 20000, 70000]) {
    ws.send('x'.repeat(size));
  }
  await sleep(200);
  assert.equal(ws.readyState, WebSocket.OPEN);

  const bystander = await open(`ws://[::1]:${agent.port}/`);
  const victim = await open();
  const victimClosed = closed(victim);
  victim.send('y'.repeat((1 << 20) + 1));
  assert.equal(await victimClosed, 1009); // with the closing handshake

  const fresh = await open();
  await stillServed(fresh);
  await stillServed(bystander);
  await stillServed(ws);
});

test('a ping is answered with a pong carrying its payload', async () => {
  const ws = await open();
  const pongs = [];
  ws.on('pong', (data) => pongs.push(data.toString()));
  ws.ping('are you there');
  ws.ping('');
  await sleep(500);
  assert.deepEqual(pongs, ['are you there', '']);
  await stillServed(ws);
});

test('a close is answered with a close that echoes its code', async () => {
  const ws = await open(`ws://[::1]:${agent.port}/`);
  const started = Date.now();
  const done = closed(ws);
  ws.close(4321, 'bye');
  assert.equal(await done, 4321);
  assert.ok(Date.now() - started < 1000, `close took ${Date.now() - started} ms`);
  assert.ok(agent.log().includes('Connection closed by remote\n'), agent.log());
});

test('requests that open no WebSocket are answered and closed while others keep working', async () => {
  const keep = await open();
  const cases = [
    ['garbage\r\n\r\n', '400'],
    ['get / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n', '405'],
    ['GET / HTTP/1.1\r\nHost: x\r\n\r\n', '426'],
    ['POST / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n\r\n', '405'],
    ['GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      'Sec-WebSocket-Key: c2hvcnQ=\r\nSec-WebSocket-Version: 13\r\n\r\n', '400'],
    ['GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n', '426'],
    ['\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n', '400'],
  ];
  for (const [request, status] of cases) {
    const { closed: wasClosed, data } = await rawExchange('127.0.0.1', agent.port, request);
    assert.ok(wasClosed, `not closed: ${JSON.stringify(request)}`);
    const text = data.toString('latin1');
    assert.equal(text.slice(0, 12), `HTTP/1.1 ${status}`, JSON.stringify(request));
    assert.match(text, /\r\nDate: \w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT\r\n/);
  }
  // A client that vanishes in the middle of its request.
  const half = net.connect({ host: '127.0.0.1', port: agent.port }, () => {
    half.write('GET / HTTP/1.1\r\nUpgr');
    setTimeout(() => half.destroy(), 50);
  });
  half.on('error', () => {});
  await sleep(200);
  await stillServed(keep);
  await stillServed(await open(`ws://[::1]:${agent.port}/`));
});

test('many connections come and go; the agent stays responsive', async () => {
  for (let round = 0; round < 5; round++) {
    const sockets = await Promise.all(
      Array.from({ length: 20 }, (_, i) => open(hosts[i % 2][1](agent.port))),
    );
    for (const [i, ws] of sockets.entries()) {
      ws.on('error', () => {});
      if (i % 2) ws.terminate();
      else ws.close();
    }
  }
  await stillServed(await open());
});
