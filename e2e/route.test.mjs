// The route test from a page's point of view on loopback (one hop): the page
// asks the real agent for a one-way trace to the real test server and for the
// bidirectional test, in which the server first traces back towards the
// agent and streams the hops; each run ends with its hop data, audit and
// report id, and the reports are stored on the server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { agentBin, requirePrerequisites, startAgent, startTestServer, testServerBin } from './lib/procs.mjs';
import { httpGet } from './lib/http.mjs';
import { openPermittedPage } from './lib/page.mjs';
import { pageMessage } from './lib/page-message.mjs';

const missing = [!agentBin && 'OMBREL_BIN', !testServerBin && 'OMBREL_TESTSERVER_BIN'].filter(Boolean);
const skip = requirePrerequisites(missing);
const started = Date.now();

let server;
let agent;
before(async () => {
  if (skip) return;
  server = await startTestServer();
  agent = await startAgent();
});
after(async () => {
  await agent?.stop();
  await server?.stop();
  console.log(`route e2e took ${Date.now() - started} ms`);
});

// "a=1&b=2" after the 20-character header.
function hopData(message) {
  const text = message.slice(20);
  const data = text.slice(text.indexOf('&hopdata=') + 9);
  return data.split(';').filter(Boolean).map((e) => e.split(','));
}

async function run(query, runs) {
  const page = await openPermittedPage(agent.port, `127.0.0.1:${server.port}`);
  try {
    page.send(pageMessage('12', 0, '', query));
    await page.waitFor(() => page.messages.filter((x) => x.startsWith('%%030100012001020000')).length >= runs, 60000);
    return page.messages;
  } finally {
    page.close();
  }
}

test('a one-way trace to the test server reports its one hop', { skip, timeout: 90000 }, async () => {
  const m = await run([
    'testtype=route', `testto=127.0.0.1:${server.port}`, 'sid=e2e-route', 'bidirectional=no',
    'pingsperhop=3', 'nodetimeout=300', 'pingtimeout=1000', 'nullhop=2', 'groupid=-1',
  ].join('&'), 1);
  assert.ok(m.includes('Speed test created'), 'creation text');
  const results = m.filter((x) => x.startsWith('%%010100010701020000'));
  assert.equal(results.length, 1);
  assert.ok(results[0].slice(20).startsWith(`bi=no&dir=to&address=127.0.0.1:${server.port}&pph=3&hopdata=`), results[0]);
  const hops = hopData(results[0]);
  assert.equal(hops.length, 1, results[0]);
  assert.equal(hops[0][1], '127.0.0.1');
  assert.equal(hops[0][6], '0', 'no loss');
  assert.equal(hops[0][7], 'localhost', 'the name came from the look-up');
  const audit = m.find((x) => x.startsWith('%%010100015001020000&ad='));
  assert.ok(audit.includes('Route Test Audit') && /using (raw|datagram) ICMP socket/.test(audit), 'audit names the socket');
  const repid = m.find((x) => x.startsWith('%%030100012001020000'));
  const id = Number(new URLSearchParams(repid.slice(20)).get('repid'));
  assert.match(repid, /&repkey=[0-9a-f]{32}$/, 'the key that reads the report reaches the page');
  assert.ok(id > 0, repid);
  const stored = await httpGet(`${server.origin}/api/reports/${id}`);
  assert.equal(stored.status, 200);
  const report = JSON.parse(stored.body);
  assert.equal(report.plugin, 'route');
  assert.equal(report.fields['route.hops'], '1');
  assert.equal(report.fields['detail.ips'], '127.0.0.1,');
});

test('the bidirectional test has the server trace first, then the agent', { skip, timeout: 90000 }, async () => {
  const m = await run([
    'testtype=route', `testto=127.0.0.1:${server.port}`, 'sid=e2e-route2', 'pingsperhop=2',
    'nodetimeout=300', 'pingtimeout=1000', 'nullhop=2', 'groupid=12',
  ].join('&'), 2);
  const results = m.filter((x) => x.startsWith('%%010100010701020000'));
  assert.equal(results.length, 2, m.filter((x) => !x.startsWith('%%0101000104')).join('\n'));
  assert.ok(results[0].slice(20).startsWith('bi=yes&dir=from&'), results[0]);
  assert.ok(results[1].slice(20).startsWith('bi=yes&dir=to&'), results[1]);
  for (const r of results) {
    assert.equal(hopData(r)[0][1], '127.0.0.1', r);
    // The server's stream names its hops as the agent's look-ups do.
    assert.equal(hopData(r)[0][7], 'localhost', r);
  }
  const ids = m.filter((x) => x.startsWith('%%030100012001020000'));
  assert.equal(ids.length, 2);
  const last = new URLSearchParams(ids[1].slice(20));
  const kvrids = last.get('kvrids').split('|');
  assert.equal(kvrids.length, 2);
  for (const id of kvrids) assert.ok(Number(id) > 0, ids[1]);
});

test('the server traces only towards the client that asks', { skip }, async () => {
  const refused = await httpGet(`${server.origin}/spindra/plugin/route/applet/trace?proto=2&url=192.0.2.1&pph=1`);
  assert.equal(refused.status, 403);
});
