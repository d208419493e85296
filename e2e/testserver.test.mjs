// The reference test server as a separate process, talked to by independent
// clients: curl for HTTP and plain sockets for the data ports.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  requirePrerequisites, residentKb, sleep, startProcess, startTestServer, tempDir, testServerBin,
} from './lib/procs.mjs';

const skip = requirePrerequisites([!testServerBin && 'OMBREL_TESTSERVER_BIN']);
const STOP = Buffer.from('**STOP**');
const MARKER = Buffer.from([1, 2, 3, 4, 5, 6, 7, 8]);

// ---- helpers ----

// The test server under test, by its arguments.
function startServer(args = [], { dataDir, webDir, operator } = {}) {
  return startTestServer({ args, dataDir, webDir, operator });
}

// curl with the status, headers and body apart.
function curl(args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '-i', '--max-time', '10', ...args], { encoding: 'buffer', maxBuffer: 64 << 20 },
      (err, stdout, stderr) => {
        if (err) return reject(new Error(`curl ${args.join(' ')}: ${stderr}`));
        // Interim answers (100 Continue) come first, each a head of its own.
        let start = 0;
        const interim = [];
        while (/^HTTP\/1\.[01] 1\d\d /.test(stdout.subarray(start, start + 13).toString())) {
          const end = stdout.indexOf('\r\n\r\n', start);
          interim.push(stdout.subarray(start, end).toString().split('\r\n')[0]);
          start = end + 4;
        }
        const sep = stdout.indexOf('\r\n\r\n', start);
        const head = stdout.subarray(start, sep).toString();
        const status = Number(head.split(' ')[1]);
        const headers = Object.fromEntries(head.split('\r\n').slice(1).map((l) => {
          const i = l.indexOf(':');
          return [l.slice(0, i).toLowerCase(), l.slice(i + 1).trim()];
        }));
        const body = stdout.subarray(sep + 4);
        resolve({ status, headers, body, text: body.toString(), interim });
      });
  });
}

// A raw TCP exchange: sends `data`, collects what comes back until the
// server closes or `timeoutMs` passes.
function exchange(port, data, { timeoutMs = 3000 } = {}) {
  return new Promise((resolve) => {
    const chunks = [];
    const started = Date.now();
    const s = net.connect({ port, host: '127.0.0.1' }, () => { if (data) s.write(data); });
    const timer = setTimeout(() => { s.destroy(); done(false); }, timeoutMs);
    let finished = false;
    function done(closed) {
      if (finished) return;
      finished = true;
      clearTimeout(timer);
      resolve({ closed, data: Buffer.concat(chunks), ms: Date.now() - started });
    }
    s.on('data', (d) => chunks.push(d));
    s.on('end', () => { s.destroy(); done(true); });
    s.on('close', () => done(true));
    s.on('error', () => done(true));
  });
}

function connect(port, localAddress = undefined) {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port, host: '127.0.0.1', localAddress }, () => resolve(s));
    s.once('error', reject);
  });
}


function parseMetrics(text) {
  assert.ok(text.endsWith('&eof='), `metrics do not end in eof=: ${text.slice(-60)}`);
  return Object.fromEntries(text.slice(0, -'&eof='.length).split('&').map((kv) => kv.split('=')));
}

// Sends blocks for about `ms`, at most `maxBytes`, spread out so the server sees
// them over several milliseconds; resolves with the bytes written.
async function sendFor(socket, ms, maxBytes = 4 << 20) {
  const block = Buffer.alloc(4096, 0x55);
  const until = Date.now() + ms;
  let sent = 0;
  while (Date.now() < until && sent + block.length <= maxBytes) {
    if (!socket.write(block)) await new Promise((r) => socket.once('drain', r));
    sent += block.length;
    if (sent % (64 * 1024) === 0) await sleep(5);
  }
  await new Promise((r) => socket.write(Buffer.alloc(0), r));
  return sent;
}

// ---- the shared server ----

let server;
let webDir;
let silentClient;  // connected at the start, checked at the end
before(async () => {
  if (skip) return;
  webDir = tempDir('ombrel-ts-web-');
  fs.writeFileSync(path.join(webDir, 'index.html'), '<!DOCTYPE html><title>demo</title>');
  fs.mkdirSync(path.join(webDir, 'js'));
  fs.writeFileSync(path.join(webDir, 'js', 'app.js'), 'export const x = 1;\n');
  fs.writeFileSync(path.join(path.dirname(webDir), 'outside-web.txt'), 'secret');
  server = await startServer([
    '--allow-site', 'permit.test=*', '--allow-site', 'other.test=-',
    '--allow-site', 'denied.test=X', '--allow-site', 'limit.test=L', '--allow-site', '127.0.0.1',
  ], { webDir });
  silentClient = exchange(server.http, null, { timeoutMs: 15000 });
});
after(async () => {
  await server?.stop();
});

// ---- configuration ----

test('the configuration lines name this server\'s ports, the peer and the counters version', { skip }, async () => {
  const kvr = await curl([`${server.base}/spindra/SpindraServer/kvr`]);
  assert.equal(kvr.status, 200);
  assert.equal(kvr.headers['content-length'], String(kvr.body.length));
  const lines = kvr.text.trim().split('\n');
  for (const want of [`kvr.download.port=${server.download}`, `kvr.upload.port=${server.upload}`,
    'kvr.version=5.67', 'kvr.clientip=127.0.0.1', 'acmver=1']) {
    assert.ok(lines.includes(want), `no "${want}" in:\n${kvr.text}`);
  }
  assert.ok(lines.some((l) => /^kvr\.plugins=.*\bspeed\b/.test(l)), kvr.text);
  assert.ok(!lines.some((l) => l.startsWith('kvr.xfer=')), 'no transfer limit was set');

  const digest = await curl([`${server.base}/spindra/SpindraServer/rtapass`]);
  assert.equal(digest.status, 200);
  assert.match(digest.text, /^[0-9a-f]{40}\n$/);
  const caps = await curl([`${server.base}/spindra/SpindraServer/acmcaps`]);
  assert.equal(caps.text, 'acmver=1\n');
});

test('a transfer limit is announced', { skip }, async () => {
  const s = await startServer(['--xfer', '250000']);
  try {
    const kvr = await curl([`${s.base}/spindra/SpindraServer/kvr`]);
    assert.ok(kvr.text.split('\n').includes('kvr.xfer=250000'), kvr.text);
    // And held by the download port.
    const got = await exchange(s.download, null, { timeoutMs: 700 });
    assert.equal(got.data.length, 250000);
  } finally {
    await s.stop();
  }
});

test('tickets: a delay after a comma, MAX while --max-tests tests run', { skip }, async () => {
  const s = await startServer(['--max-tests', '1', '--ticket-delay', '2500']);
  const ticket = async () => (await curl([`${s.base}/spindra/SpindraServer/ticket/ra`])).text.trim();
  try {
    assert.match(await ticket(), /^\d+,2500$/);
    assert.equal(await ticket(), 'MAX');  // the first test holds the only place
    const data = await connect(s.download);
    await sleep(100);
    assert.equal(await ticket(), 'MAX');
    data.destroy();
    let answer = 'MAX';
    for (let i = 0; i < 20 && answer === 'MAX'; i++) {
      await sleep(50);
      answer = await ticket();
    }
    assert.match(answer, /^\d+,2500$/, 'the test is over when its data connection closes');
  } finally {
    await s.stop();
  }
});

// ---- reports ----

test('a posted report is acknowledged with its ids and listed newest first', { skip }, async () => {
  const post = (body) => curl(['-H', 'Content-type: text/plain', '--data-binary', body,
    `${server.base}/spindra/SpindraServer/report`]);
  const first = await post('plugin=act&src=act&ip=127.0.0.1&pxy=n&testto=x&testspecid=1&sid=s&testid=77&act.dspeed=93000000&detail.console=Dec+12%0Aline');
  assert.equal(first.status, 200);
  const m1 = /^kvrid=(\d+)&testid=77&kvrkey=[0-9a-f]{32}$/.exec(first.text);
  assert.ok(m1, first.text);
  const second = await post('plugin=speed&speed.dspeed=5000');
  const m2 = /^kvrid=(\d+)&testid=(\d+)&kvrkey=[0-9a-f]{32}$/.exec(second.text);
  assert.ok(m2, second.text);
  assert.ok(Number(m2[1]) > Number(m1[1]));
  assert.ok(Number(m2[2]) > 77, 'a new group id is above the ones in use');

  const list = await curl([`${server.base}/api/reports?limit=2`]);
  assert.equal(list.status, 200);
  assert.match(list.headers['content-type'], /application\/json/);
  const reports = JSON.parse(list.text);
  assert.deepEqual(reports.map((r) => r.id), [Number(m2[1]), Number(m1[1])]);
  assert.equal(reports[1].plugin, 'act');
  assert.equal(reports[1].fields['act.dspeed'], '93000000');
  assert.equal(reports[1].fields['detail.console'], 'Dec 12\nline');
  assert.match(reports[1].received_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);

  const one = await curl([`${server.base}/api/reports/${m1[1]}`]);
  assert.equal(JSON.parse(one.text).raw_body.startsWith('plugin=act&src=act'), true);
  assert.equal((await curl([`${server.base}/api/reports/999999`])).status, 404);
  assert.equal((await curl([`${server.base}/api/reports?limit=lots`])).status, 400);

  const html = await curl([`${server.base}/reports`]);
  assert.equal(html.status, 200);
  assert.ok(html.text.includes(`href="/reports/${m1[1]}"`), 'the list links each report');
  const page = await curl([`${server.base}/reports/${m1[1]}`]);
  assert.ok(page.text.includes('act.dspeed') && page.text.includes('93000000'));
});

test('reports are private: the operator shows the token, a tester the key of its report', { skip }, async () => {
  const dir = tempDir('ombrel-admin-');
  const tokenFile = path.join(dir, 'token');
  const token = 'e2e-operator-token-7f3a91c2';
  fs.writeFileSync(tokenFile, `${token}\n`);
  const s = await startServer(['--admin-token', tokenFile], { operator: false });
  try {
    const ack = await curl(['--data-binary', 'plugin=act&ip=198.51.100.4&act.dspeed=4000',
      `${s.base}/spindra/SpindraServer/report`]);
    const [, id, key] = /^kvrid=(\d+)&testid=\d+&kvrkey=([0-9a-f]{32})$/.exec(ack.text) ?? [];
    assert.ok(key, ack.text);
    const bearer = ['-H', `Authorization: Bearer ${token}`];
    const cases = [
      { args: [`${s.base}/api/reports`], status: 401 },
      { args: [`${s.base}/reports`], status: 401 },
      { args: ['-H', 'Authorization: Bearer not-the-token', `${s.base}/api/reports`], status: 401 },
      { args: [...bearer, `${s.base}/api/reports`], status: 200, whole: true },
      { args: [`${s.base}/reports?admin=${token}`], status: 200, whole: true },
      { args: [`${s.base}/api/reports/${id}`], status: 404 },
      { args: [`${s.base}/api/reports/${id}?key=${key.replace(/^./, (c) => (c === 'a' ? 'b' : 'a'))}`], status: 404 },
      { args: [`${s.base}/api/reports/${id}?key=${key}`], status: 200, whole: false },
      { args: [`${s.base}/reports/${id}?key=${key}`], status: 200, whole: false },
      { args: [...bearer, `${s.base}/api/reports/${id}`], status: 200, whole: true },
    ];
    for (const c of cases) {
      const r = await curl(c.args);
      assert.equal(r.status, c.status, `${c.args.join(' ')}: ${r.text.slice(0, 200)}`);
      if (c.status !== 200) continue;
      assert.ok(r.text.includes('4000'), c.args.join(' '));
      if (new URL(c.args.at(-1)).pathname.endsWith(`/reports/${id}`)) {
        assert.equal(r.text.includes('198.51.100.4'), c.whole, `${c.args.join(' ')}: the address`);
      }
    }
    assert.ok(!s.output().includes(token), 'the token is not logged');
  } finally {
    await s.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('report bodies that cannot be taken are refused without harm', { skip }, async () => {
  const cases = [
    { name: 'a coding not taken', args: ['-H', 'Transfer-Encoding: gzip, chunked', '--data-binary', 'plugin=act'], status: 501 },
    { name: 'too large', args: ['--data-binary', `@${bigFile((8 << 20) + 1)}`], status: 413 },
    { name: 'empty', args: ['--data-binary', ''], status: 400 },
    { name: 'wrong method', args: ['-X', 'PUT'], status: 405 },
  ];
  const before = JSON.parse((await curl([`${server.base}/api/reports?limit=1000`])).text).length;
  for (const c of cases) {
    const r = await curl([...c.args, `${server.base}/spindra/SpindraServer/report`]);
    assert.equal(r.status, c.status, c.name);
  }
  const after = JSON.parse((await curl([`${server.base}/api/reports?limit=1000`])).text).length;
  assert.equal(after, before);
});

// What curl does by itself: chunks when told to, Expect before a large body.
test('HTTP framing with curl: chunked reports, Expect in any case, Host, a Date on every answer', { skip, timeout: 60000 }, async () => {
  const report = `${server.base}/spindra/SpindraServer/report`;
  const chunked = ['-H', 'Transfer-Encoding: chunked'];
  const body = `plugin=act&act.dspeed=${'7'.repeat(300000)}`;
  const file = path.join(tempDir('ombrel-ts-chunked-'), 'body');
  fs.writeFileSync(file, body);
  // curl waits this long for a 100 Continue that does not come.
  const wait = ['--expect100-timeout', '5'];
  const cases = [
    { name: 'a chunked report', args: [...chunked, '-H', 'Expect:', '--data-binary', `@${file}`, report], status: 200, stored: true },
    { name: 'a chunked report after 100-continue',
      args: [...chunked, ...wait, '-H', 'Expect: 100-continue', '--data-binary', `@${file}`, report], status: 200, interim: true, stored: true },
    { name: 'Expect in other letters',
      args: [...wait, '-H', 'Expect: 100-Continue', '--data-binary', `@${file}`, report], status: 200, interim: true, stored: true },
    // curl waits for the 100 all the same, which never comes: it goes on
    // after a second.
    { name: 'Expect from an HTTP/1.0 client',
      args: ['--http1.0', '--expect100-timeout', '1', '-H', 'Expect: 100-continue', '--data-binary', `@${file}`, report],
      status: 200, stored: true },
    { name: 'a chunked report past the limit',
      args: [...chunked, '-H', 'Expect:', '--data-binary', `@${bigFile((8 << 20) + 1)}`, report], status: 413 },
    { name: 'HTTP/1.1 without Host', args: ['-H', 'Host:', `${server.base}/spindra/SpindraServer/acmcaps`], status: 400 },
    { name: 'nothing there', args: [`${server.base}/no/such/thing`], status: 404 },
  ];
  for (const c of cases) {
    const started = Date.now();
    const r = await curl(c.args);
    const ms = Date.now() - started;
    assert.equal(r.status, c.status, `${c.name}: ${r.text.slice(0, 200)}`);
    assert.match(r.headers.date ?? '', /^\w{3}, \d\d \w{3} \d{4} \d\d:\d\d:\d\d GMT$/, c.name);
    assert.deepEqual(r.interim, c.interim ? ['HTTP/1.1 100 Continue'] : [], c.name);
    assert.ok(ms < 3000, `${c.name}: took ${ms} ms (waited for a 100 Continue?)`);
    if (c.stored) {
      const id = /^kvrid=(\d+)/.exec(r.text)[1];
      const stored = JSON.parse((await curl([`${server.base}/api/reports/${id}`])).text);
      assert.equal(stored.fields['act.dspeed'].length, 300000, c.name);
    }
  }
});

function bigFile(size) {
  const file = path.join(tempDir('ombrel-ts-big-'), 'body');
  fs.writeFileSync(file, Buffer.alloc(size, 'a'));
  return file;
}

test('stored reports survive a restart', { skip }, async () => {
  const dataDir = tempDir('ombrel-ts-restart-');
  let s = await startServer([], { dataDir });
  const ack = await curl(['--data-binary', 'plugin=act&act.uspeed=123', `${s.base}/spindra/SpindraServer/report`]);
  const id = Number(/kvrid=(\d+)/.exec(ack.text)[1]);
  const stopped = await s.stop('SIGTERM');
  assert.equal(stopped.code, 0, 'a clean exit on SIGTERM');
  s = await startServer([], { dataDir });
  try {
    const r = await curl([`${s.base}/api/reports/${id}`]);
    assert.equal(r.status, 200);
    assert.equal(JSON.parse(r.text).fields['act.uspeed'], '123');
    // Numbering goes on after the stored reports.
    const next = await curl(['--data-binary', 'plugin=act&act.dspeed=456', `${s.base}/spindra/SpindraServer/report`]);
    const nextId = Number(/kvrid=(\d+)/.exec(next.text)[1]);
    assert.ok(nextId > id);
    const onInt = await s.stop('SIGINT');
    assert.equal(onInt.code, 0, 'a clean exit on SIGINT');
    // A report acknowledged just before a crash is kept too.
    s = await startServer([], { dataDir });
    const last = await curl(['--data-binary', 'plugin=act&act.dspeed=789', `${s.base}/spindra/SpindraServer/report`]);
    const lastId = Number(/kvrid=(\d+)/.exec(last.text)[1]);
    await s.stop('SIGKILL');
    s = await startServer([], { dataDir });
    const kept = JSON.parse((await curl([`${s.base}/api/reports?limit=10`])).text);
    assert.deepEqual(kept.map((k) => k.id), [lastId, nextId, id]);
    assert.equal(kept[0].fields['act.dspeed'], '789');
  } finally {
    await s.stop();
  }
});

// ---- site permission, agent log, static files ----

test('the site permission answer for each configured code, and X for unknown sites', { skip }, async () => {
  const cases = [
    ['permit.test', '*'], ['other.test', '-'], ['denied.test', 'X'], ['limit.test', 'L'],
    ['127.0.0.1', '*'], ['unknown.test', 'X'], ['PERMIT.test', '*'],
  ];
  for (const [host, code] of cases) {
    const r = await curl([`${server.base}/spindra/maysite?dh=${host}&cci=yes`]);
    assert.equal(r.status, 200, host);
    // Form-encoded: the page's agent decodes it and reads the character after the host.
    const decoded = decodeURIComponent(r.text.replace(/\+/g, ' '));
    assert.equal(decoded, host + code, `${host}: ${r.text}`);
    assert.match(r.text, /^[A-Za-z0-9/%+]*$/);
  }
  assert.equal((await curl([`${server.base}/spindra/maysite`])).status, 400);
  const log = await curl([`${server.base}/spindra/ombrellog?Bin%20File%20Sent`]);
  assert.equal(log.status, 200);
  await sleep(50);
  assert.match(server.output(), /agent log: Bin File Sent/);
});

test('static files of the web folder, and nothing outside it', { skip }, async () => {
  const index = await curl([`${server.base}/`]);
  assert.equal(index.status, 200);
  assert.match(index.headers['content-type'], /text\/html/);
  assert.equal(index.text, '<!DOCTYPE html><title>demo</title>');
  const js = await curl([`${server.base}/js/app.js`]);
  assert.equal(js.status, 200);
  assert.match(js.headers['content-type'], /javascript/);
  assert.equal((await curl([`${server.base}/missing.css`])).status, 404);
  for (const target of ['/../outside-web.txt', '/%2e%2e/outside-web.txt', '/js/%2E%2E/%2E%2E/outside-web.txt']) {
    const r = await curl(['--path-as-is', `${server.base}${target}`]);
    assert.ok([400, 403, 404].includes(r.status), `${target}: ${r.status}`);
    assert.ok(!r.text.includes('secret'), target);
  }
});

// ---- the speed service ----

test('download port: data from connect, then on STOP the marker and this connection\'s counters', { skip }, async () => {
  const s = await connect(server.download);
  let received = 0;
  const chunks = [];
  let sawStop = false;
  const done = new Promise((resolve) => {
    s.on('data', (d) => { if (sawStop) chunks.push(d); else received += d.length; });
    s.on('close', resolve);
  });
  await sleep(300);
  sawStop = true;
  s.write(STOP);
  await done;
  assert.ok(received > 100000, `only ${received} bytes in 300 ms`);
  const tail = Buffer.concat(chunks);
  const at = tail.indexOf(MARKER);
  assert.ok(at >= 0, 'no marker after STOP');
  const metrics = parseMetrics(tail.subarray(at + 8).toString());
  assert.ok(Number(metrics.tcpmtu) > 40, `tcpmtu=${metrics.tcpmtu}`);
  for (const key of ['tcptxrtxtmo', 'tcptxpretx', 'tcptxbretx', 'tcprxpooo', 'tcpbyteslost', 'ethrxcrcerr']) {
    assert.match(metrics[key] ?? '', /^\d+$/, key);
  }
});

test('upload port: TESTLENGTH, data, STOP, then the binary upload report and the counters', { skip }, async () => {
  const s = await connect(server.upload);
  const reply = [];
  const closed = new Promise((resolve) => { s.on('data', (d) => reply.push(d)); s.on('close', resolve); });
  s.write('**TESTLENGTH=3000**');
  const sent = await sendFor(s, 300);
  s.write(STOP);
  await closed;
  const buf = Buffer.concat(reply);
  const n = buf.readUInt32BE(0);
  assert.ok(n > 0 && n <= 3000, `sample count ${n}`);
  let total = 0;
  let lastMs = -1;
  for (let i = 0; i < n; i++) {
    const ms = buf.readUInt32BE(4 + 8 * i);
    assert.ok(ms > lastMs && ms < 3000, `ms ${ms} after ${lastMs}`);
    lastMs = ms;
    total += buf.readUInt32BE(8 + 8 * i);
  }
  assert.equal(total, sent, 'every byte sent before STOP is counted, and only those');
  const metrics = parseMetrics(buf.subarray(4 + 8 * n).toString());
  assert.ok(Number(metrics.tcpmtu) > 40);
});

test('HTTP transport: data.bin, createupload, uploadtest and getupload', { skip }, async () => {
  // Download over HTTP: a response head, data, and after STOP the marker.
  const dl = await connect(server.http);
  const parts = [];
  const dlClosed = new Promise((resolve) => { dl.on('data', (d) => parts.push(d)); dl.on('close', resolve); });
  dl.write('GET /spindra/data.bin HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1\r\n\r\n');
  await sleep(200);
  dl.write(STOP);
  await dlClosed;
  const all = Buffer.concat(parts);
  assert.match(all.subarray(0, 20).toString(), /^HTTP\/1\.1 200 OK\r\n/);
  const at = all.lastIndexOf(MARKER);
  assert.ok(at > 1000, 'data, then the marker');
  assert.ok(Number(parseMetrics(all.subarray(at + 8).toString()).tcpmtu) > 40);

  // Upload over HTTP.
  const created = await curl([`${server.base}/spindra/plugin/speed/createupload`]);
  const id = /^resultset=(\S+)$/m.exec(created.text)?.[1];
  assert.ok(id, created.text);
  const up = await connect(server.http);
  up.on('error', () => {});
  up.write(`POST /spindra/llplugin/speed/uploadtest?uploadid=${id}&to=2000 HTTP/1.1\r\n` +
    'Host: 127.0.0.1\r\nContent-type: text/plain\r\nContent-Length: 104000000\r\n\r\n');
  const sent = await sendFor(up, 300);
  const report = await curl([`${server.base}/spindra/plugin/speed/getupload?uploadid=${id}`]);
  up.destroy();
  assert.equal(report.status, 200);
  const lines = report.text.split('\n');
  const n = Number(/^len=(\d+)$/.exec(lines[0])[1]);
  const total = lines.slice(1, 1 + n).reduce((sum, l) => sum + Number(l.split(',')[1]), 0);
  assert.equal(total, sent);
  assert.ok(Number(parseMetrics(lines.slice(1 + n).join('\n')).tcpmtu) > 40);

  for (const target of ['/spindra/plugin/speed/getupload?uploadid=nope', '/spindra/plugin/speed/getupload']) {
    assert.equal((await curl([`${server.base}${target}`])).status, 404, target);
  }
  const unknownPost = await curl(['--data-binary', 'xx',
    `${server.base}/spindra/llplugin/speed/uploadtest?uploadid=nope&to=1000`]);
  assert.equal(unknownPost.status, 404);
});

// ---- bad input ----

test('malformed and oversized requests are answered 400 and 431 and closed', { skip }, async () => {
  const cases = [
    { name: 'garbage line', send: 'HELLO THERE\r\n\r\n', status: '400' },
    { name: 'binary', send: Buffer.from([0x16, 0x03, 0x01, 0x00, 0xff, 0x00]), status: '400' },
    { name: 'bad version', send: 'GET / HTTP/9.9\r\n\r\n', status: '400' },
    { name: 'bad length', send: 'POST /spindra/SpindraServer/report HTTP/1.1\r\nHost: x\r\nContent-Length: -4\r\n\r\n', status: '400' },
    { name: 'no Host', send: 'GET /spindra/SpindraServer/acmcaps HTTP/1.1\r\n\r\n', status: '400' },
    { name: 'bad chunk size', send: 'POST /spindra/SpindraServer/report HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nplugin=act\r\n0\r\n\r\n', status: '400' },
    { name: 'oversized header', send: `GET / HTTP/1.1\r\nX-Big: ${'a'.repeat(64 * 1024)}\r\n\r\n`, status: '431' },
    { name: 'too many headers', send: `GET / HTTP/1.1\r\n${'A: b\r\n'.repeat(500)}\r\n`, status: '431' },
  ];
  for (const c of cases) {
    const r = await exchange(server.http, c.send);
    assert.ok(r.closed, `${c.name}: still open`);
    assert.equal(r.data.toString().split(' ')[1], c.status, `${c.name}: ${r.data.toString().slice(0, 60)}`);
  }
  // The server serves on.
  assert.equal((await curl([`${server.base}/spindra/SpindraServer/acmcaps`])).status, 200);
});

test('garbage on the data ports is dropped, the ports serve on', { skip }, async () => {
  const garbage = [Buffer.from('GET / HTTP/1.1\r\n\r\n'), Buffer.alloc(100000, 0xff), Buffer.from('**TESTLENGTH=-3**')];
  for (const g of garbage) {
    const up = await exchange(server.upload, g, { timeoutMs: 2000 });
    assert.ok(up.closed && up.data.length === 0, 'upload port closes on garbage without an answer');
    // The download port streams regardless and ignores what it cannot use.
    const s = await connect(server.download);
    s.on('error', () => {});
    s.write(g);
    const got = await new Promise((resolve) => { s.once('data', (d) => resolve(d.length)); });
    assert.ok(got > 0);
    s.destroy();
  }
  const ok = await exchange(server.upload, Buffer.concat([Buffer.from('**TESTLENGTH=1000**abc'), STOP]));
  assert.equal(ok.data.readUInt32BE(0), 1);
});

test('200 misbehaving connections: memory stays bounded and every one is ended', { skip, timeout: 30000 }, async (t) => {
  const pid = server.child.pid;
  const rssBefore = residentKb(pid);
  const sockets = [];
  // Kinds the server must end by itself within its time limits; an upload that
  // announced a long test and the downloads may run on within theirs.
  const mustEnd = [];
  // From 25 addresses, eight connections each: the server takes only so many
  // from one address.
  const open = async (port, payload, { read = true, ends = true } = {}) => {
    const s = await connect(port, `127.0.3.${1 + (sockets.length >> 3)}`);
    const entry = { closed: false };
    s.on('error', () => {});
    if (read) s.on('data', () => {});  // read and drop
    else s.pause();  // never read: the server's writes must back off, not pile up
    s.on('close', () => { entry.closed = true; });
    if (payload) s.write(payload);
    sockets.push(s);
    if (ends) mustEnd.push(entry);
  };
  for (let i = 0; i < 200; i++) {
    switch (i % 8) {
      case 0: await open(server.http, null); break;  // silent
      case 1: await open(server.http, 'GET / HTTP/1.1\r\nX: ' + 'y'.repeat(12000)); break;  // a head that never ends
      case 2: await open(server.http, 'POST /spindra/SpindraServer/report HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n' + 'z'.repeat(60000)); break;
      case 3: await open(server.http, Buffer.alloc(30000, 0)); break;  // binary junk
      case 4: await open(server.upload, null); break;  // no command
      case 5: await open(server.upload, '**TESTLENGTH=60000**' + 'u'.repeat(50000), { ends: false }); break;
      case 6: await open(server.download, null, { read: false, ends: false }); break;
      case 7: await open(server.http, 'GET /spindra/data.bin HTTP/1.1\r\nHost: x\r\n\r\n', { read: false, ends: false }); break;
    }
  }
  await sleep(1000);
  const rssLoaded = residentKb(pid);
  // The server still answers a well-behaved client meanwhile.
  assert.equal((await curl([`${server.base}/spindra/SpindraServer/acmcaps`])).status, 200);
  // Bounded: well under a hundred MiB for 200 connections.
  assert.ok(rssLoaded - rssBefore < 96 * 1024, `RSS grew from ${rssBefore} kB to ${rssLoaded} kB`);
  // Every request head and body has 5 s, an upload's command too.
  await sleep(5500);
  const ended = mustEnd.filter((e) => e.closed).length;
  assert.equal(ended, mustEnd.length, `${ended} of ${mustEnd.length} ended by the server`);
  for (const s of sockets) s.destroy();
  await sleep(300);
  const rssAfter = residentKb(pid);
  t.diagnostic(`VmRSS ${rssBefore} kB before, ${rssLoaded} kB under load, ${rssAfter} kB after`);
  assert.ok(rssAfter - rssBefore < 96 * 1024, `RSS ${rssAfter} kB after, ${rssBefore} kB before`);
  assert.equal((await curl([`${server.base}/spindra/SpindraServer/acmcaps`])).status, 200);
});

test('a client that connects and says nothing is timed out', { skip }, async () => {
  const r = await silentClient;
  assert.ok(r.closed, 'the silent connection was never closed');
  assert.equal(r.data.length, 0);
});

// ---- command line ----

test('bad options give the usage and exit code 2', { skip }, async () => {
  for (const args of [['--bogus'], ['--http-port', 'x'], ['--allow-site', 'a.test=?']]) {
    const proc = startProcess(testServerBin, args);
    const r = await proc.exited;
    assert.equal(r.code, 2, args.join(' '));
    assert.match(proc.output(), /usage: /);
  }
});
