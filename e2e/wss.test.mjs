// The agent over TLS: certificates from scripts/make-certs.sh, the same
// session over wss as over ws, clients that must not get through or hold
// anyone up, and a real browser that trusts the local CA through its NSS
// database, running the demo page over https against wss.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';
import {
  agentBin, requirePrerequisites, startAgent, startTestServer, tempDir, testServerBin,
} from './lib/procs.mjs';
import { NAME, canConnect, freePortPair, makeCerts, startTlsAgent } from './lib/tls-agent.mjs';
import { openPage } from './lib/page.mjs';
import { pageMessage } from './lib/page-message.mjs';
import { startSite } from './lib/site.mjs';
import { haveChromium, launchBrowser } from './lib/browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, '..', 'web');
// A file the site serves, larger than one TLS record.
const FILE = Buffer.alloc(40000, 'abcdefghij');

function have(cmd) {
  try {
    execFileSync('sh', ['-c', `command -v ${cmd}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const skip = requirePrerequisites([
  !agentBin && 'OMBREL_BIN',
  !testServerBin && 'OMBREL_TESTSERVER_BIN',
  !haveChromium() && 'chromium',
  !have('openssl') && 'openssl',
  !have('certutil') && 'certutil (libnss3-tools)',
]);

let certs; // the local CA and the agent's certificate
let otherCa; // a CA that signed nothing of ours
let otherKey; // a key that belongs to no certificate of ours
let site;
let agent;

// Runs `openssl s_client` against the wss port with the given arguments;
// resolves with its exit code and output.
function sClient(port, args, input = '') {
  return new Promise((resolve) => {
    const p = spawn('openssl', ['s_client', '-connect', `127.0.0.1:${port}`, '-servername', NAME,
      '-verify_return_error', '-brief', ...args], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { out += d; });
    const timer = setTimeout(() => p.kill('SIGKILL'), 10000);
    p.on('exit', (code) => { clearTimeout(timer); resolve({ code, out }); });
    p.stdin.end(input);
  });
}

// A raw TCP client: what arrives and when the agent closes the connection.
function rawClient(port) {
  const s = net.connect({ port, host: '127.0.0.1' });
  const got = [];
  let closedAt = 0;
  s.on('data', (d) => got.push(d));
  const closed = new Promise((resolve) => {
    const done = () => { if (!closedAt) closedAt = Date.now(); resolve(); };
    s.on('close', done);
    s.on('error', done);
  });
  return {
    socket: s,
    connected: new Promise((r) => s.once('connect', r)),
    closed,
    get bytes() { return Buffer.concat(got); },
    get closedAt() { return closedAt; },
  };
}

before(async () => {
  if (skip) return;
  certs = makeCerts(tempDir('ombrel-certs-'));
  const other = makeCerts(tempDir('ombrel-other-ca-'));
  otherCa = other.ca;
  otherKey = other.key;
  site = await startSite({
    verdict: () => '*',
    route(req, res) {
      res.writeHead(200, { 'content-length': FILE.length });
      res.end(FILE);
    },
  });
  agent = await startTlsAgent(certs);
});

after(async () => {
  await agent?.stop();
  await site?.stop();
  for (const dir of [certs?.dir, otherCa && path.dirname(otherCa)]) {
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the certificate script is idempotent and keeps its keys private', { skip }, () => {
  const before = fs.readFileSync(certs.cert, 'utf8');
  const again = makeCerts(certs.dir);
  assert.equal(fs.readFileSync(again.cert, 'utf8'), before, 'a second run made a new certificate');
  for (const key of ['ca-key.pem', 'agent-key.pem']) {
    assert.equal(fs.statSync(path.join(certs.dir, key)).mode & 0o077, 0, `${key} is readable by others`);
  }
  const text = execFileSync('openssl', ['x509', '-in', certs.cert, '-noout', '-ext', 'subjectAltName'], { encoding: 'utf8' });
  assert.match(text, new RegExp(`DNS:${NAME.replaceAll('.', '\\.')}`));
});

test('with a key that does not fit the certificate only ws listens', { skip, timeout: 30000 }, async () => {
  const port = await freePortPair();
  const a = await startAgent({ port, args: [`cert=${certs.cert}`, `key=${otherKey}`] });
  try {
    const page = await openPage(a.port);
    page.send(pageMessage('99', 999));
    assert.equal(await page.next(), '%%0101000999010200005.67');
    page.close();
    assert.match(a.log(), /SSL_CTX_check_private_key failed\n/);
    assert.match(a.log(), /SSL Failed to init\n/);
    assert.equal(await canConnect(port + 2), false);
  } finally {
    await a.stop();
  }
});

test('wss and ws carry the same session', { skip, timeout: 60000 }, async () => {
  const transcript = async (page) => {
    const got = [];
    page.send(pageMessage('99', 999));
    got.push(await page.next());
    page.send(pageMessage('09', 249, '500', '600'));
    got.push(await page.next(), await page.next());
    page.send(pageMessage('10', 0, `${site.hostPort}/test/page.html`, '/spindra/maysite?dh=star.test'));
    got.push(await page.next(10000));
    page.send(pageMessage('12', 0, '', 'testtype=nosuchtest&testto=127.0.0.1&sid=1'));
    got.push(await page.next(), await page.next(), await page.next());
    // Messages longer than one TLS record, each way.
    page.send(pageMessage('11', 0, '', '/spindra/file.txt'));
    got.push(await page.next(10000));
    page.send(pageMessage('10', 0, `${site.hostPort}/${'p'.repeat(20000)}`, '/spindra/maysite?dh=star.test'));
    got.push(await page.next(10000));
    page.close();
    return got;
  };
  const plain = await transcript(await openPage(agent.port));
  const secure = await transcript(await openPage(0, {
    url: `wss://127.0.0.1:${agent.wssPort}/`,
    options: { ca: fs.readFileSync(certs.ca), servername: NAME },
  }));
  assert.deepEqual(secure, plain);
  assert.equal(plain[3], '%%010100020001020000v=516');
  assert.equal(plain[6], '%%010100012001020000');
  assert.ok(plain[7].endsWith(`&data=${FILE}`), plain[7].slice(0, 200));
});

test('a client trusting another CA or offering TLS 1.1 is refused; the right CA is accepted', { skip, timeout: 60000 }, async () => {
  const good = await sClient(agent.wssPort, ['-CAfile', certs.ca]);
  assert.equal(good.code, 0, good.out);
  const cases = [
    ['another CA', ['-CAfile', otherCa]],
    ['TLS 1.1', ['-CAfile', certs.ca, '-tls1_1', '-cipher', 'DEFAULT:@SECLEVEL=0']],
  ];
  for (const [what, args] of cases) {
    const r = await sClient(agent.wssPort, args);
    assert.notEqual(r.code, 0, `${what}: ${r.out}`);
  }
  // The ws client refuses a server its CA did not sign.
  await assert.rejects(openPage(0, {
    url: `wss://127.0.0.1:${agent.wssPort}/`,
    options: { ca: fs.readFileSync(otherCa), servername: NAME },
  }));
});

// What a scanner sees: every TLS 1.2 suite this openssl knows, tried one at
// a time, and the choice among them all offered in reverse.
test('TLS 1.2 offers only ECDHE suites with AES-GCM or ChaCha20-Poly1305, in the server\'s order', { skip, timeout: 120000 }, async () => {
  const all = execFileSync('openssl', ['ciphers', '-tls1_2', 'ALL:@SECLEVEL=0'], { encoding: 'utf8' })
    .trim().split(':').filter((c) => !c.startsWith('TLS_'));
  assert.ok(all.length > 30, all.join(' '));
  const accepted = [];
  for (const cipher of all) {
    const r = await sClient(agent.wssPort, ['-CAfile', certs.ca, '-tls1_2', '-cipher', `${cipher}:@SECLEVEL=0`]);
    if (r.code === 0) accepted.push(cipher);
  }
  // The agent's certificate has an ECDSA key: the RSA half of the list has
  // nothing to sign with.
  assert.deepEqual(accepted.sort(), [
    'ECDHE-ECDSA-AES128-GCM-SHA256', 'ECDHE-ECDSA-AES256-GCM-SHA384', 'ECDHE-ECDSA-CHACHA20-POLY1305',
  ]);
  const reversed = await sClient(agent.wssPort,
    ['-CAfile', certs.ca, '-tls1_2', '-cipher', `${[...all].reverse().join(':')}:@SECLEVEL=0`]);
  assert.equal(reversed.code, 0, reversed.out);
  assert.match(reversed.out, /Ciphersuite: ECDHE-ECDSA-AES128-GCM-SHA256\n/);
  const modern = await sClient(agent.wssPort, ['-CAfile', certs.ca, '-tls1_3']);
  assert.equal(modern.code, 0, modern.out);
  assert.match(modern.out, /Protocol version: TLSv1\.3\n/);
});

test('plain HTTP to the wss port is closed without an answer', { skip, timeout: 30000 }, async () => {
  const c = rawClient(agent.wssPort);
  await c.connected;
  c.socket.write(`GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n');
  await Promise.race([c.closed, new Promise((_, rej) => setTimeout(() => rej(new Error('still open')), 5000))]);
  assert.equal(c.bytes.length, 0, c.bytes.toString('latin1'));
});

test('silent clients on the wss port delay no other client and are dropped later', { skip, timeout: 60000 }, async () => {
  const silent = [];
  for (let i = 0; i < 5; i++) {
    const c = rawClient(agent.wssPort);
    await c.connected;
    silent.push(c);
  }
  const t0 = Date.now();
  const r = await sClient(agent.wssPort, ['-CAfile', certs.ca]);
  assert.equal(r.code, 0, r.out);
  const page = await openPage(0, {
    url: `wss://127.0.0.1:${agent.wssPort}/`,
    options: { ca: fs.readFileSync(certs.ca), servername: NAME },
  });
  page.send(pageMessage('99', 999));
  assert.equal(await page.next(), '%%0101000999010200005.67');
  page.close();
  const took = Date.now() - t0;
  assert.ok(took < 3000, `a handshake behind silent clients took ${took} ms`);
  // Each silent client is cut at the handshake's time limit, without a byte.
  await Promise.race([Promise.all(silent.map((c) => c.closed)),
    new Promise((_, rej) => setTimeout(() => rej(new Error('silent clients still connected')), 20000))]);
  for (const c of silent) {
    assert.equal(c.bytes.length, 0);
    assert.ok(c.closedAt - t0 >= 5000, 'a silent client was dropped before its time limit');
  }
  assert.match(agent.log(), /TLS handshake timed out/);
});

// An https and http server on one port, in front of the test server: the
// browser loads the page over https, and the agent asks the same host and
// port for the site permission over https as well.
async function startHttpsFront(targetPort) {
  const proxy = http.createServer((req, res) => {
    const up = http.request({ host: '127.0.0.1', port: targetPort, path: req.url, method: req.method, headers: req.headers },
      (r) => { res.writeHead(r.statusCode, r.headers); r.pipe(res); });
    up.on('error', () => { res.writeHead(502); res.end(); });
    req.pipe(up);
  });
  const context = tls.createSecureContext({ cert: fs.readFileSync(certs.cert), key: fs.readFileSync(certs.key) });
  const front = net.createServer((socket) => {
    socket.once('data', (first) => {
      socket.pause();
      socket.unshift(first);
      const conn = first[0] === 0x16 ? new tls.TLSSocket(socket, { isServer: true, secureContext: context }) : socket;
      proxy.emit('connection', conn);
      process.nextTick(() => socket.resume());
    });
    socket.on('error', () => {});
  });
  await new Promise((r) => front.listen(0, '127.0.0.1', r));
  return {
    port: front.address().port,
    stop: () => new Promise((r) => { proxy.closeAllConnections?.(); front.close(() => r()); }),
  };
}

// A HOME whose NSS database trusts `ca`, for Chromium.
function browserHome(ca) {
  const home = tempDir('ombrel-home-');
  const db = path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(db, { recursive: true });
  execFileSync('certutil', ['-N', '-d', `sql:${db}`, '--empty-password']);
  execFileSync('certutil', ['-A', '-d', `sql:${db}`, '-n', 'Ombrel local CA', '-t', 'C,,', '-i', ca]);
  return home;
}

test('Chromium runs the demo page over https against wss once the local CA is trusted', { skip, timeout: 120000 }, async (t) => {
  const server = await startTestServer({ webDir });
  const front = await startHttpsFront(server.port);
  const trusted = browserHome(certs.ca);
  const url = `https://127.0.0.1:${front.port}/?agentPort=${agent.port}`;
  try {
    {
      const browser = await launchBrowser({ env: { HOME: trusted } });
      try {
        const { page } = browser;
        await page.goto(url);
        await page.waitForSelector('#speed-start:not([disabled])', { timeout: 20000 });
        assert.equal(await page.textContent('#agent-address'), `wss://${NAME}:${agent.wssPort}`);
        assert.equal(await page.textContent('#agent-version'), '5.67');
        assert.match(await page.textContent('#site-status'), /^Permitted/);
        // A short test: its progress and result reach the page over wss.
        await page.selectOption('#speed-direction', 'down');
        await page.fill('#speed-duration', '2');
        await page.click('#speed-start');
        await page.waitForSelector('body[data-test-done]', { timeout: 60000 });
        assert.equal(await page.getAttribute('body', 'data-test-done'), 'ok');
        const file = await browser.screenshot('browser-wss.png');
        t.diagnostic(`screenshot: ${file}`);
      } finally {
        await browser.close();
      }
    }
  } catch (e) {
    e.message += `\n--- agent log ---\n${agent.log()}`;
    throw e;
  } finally {
    await front.stop();
    await server.stop();
    fs.rmSync(trusted, { recursive: true, force: true });
  }
});
