// The VoIP test from a page's point of view: a WebSocket client asks the real
// agent for a VoIP test against the real test server on loopback (streams
// both ways, SIP over UDP and over TCP) and a STUN peer of its own, reads the
// figures, the SIP verdicts and the report id, and then finds that report
// stored on the test server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { agentBin, requirePrerequisites, startAgent, startTestServer, testServerBin } from './lib/procs.mjs';
import { httpGet } from './lib/http.mjs';
import { openPermittedPage } from './lib/page.mjs';
import { pageMessage, resultFields as fields } from './lib/page-message.mjs';
import { startStunPeer } from './lib/stun-peer.mjs';

const missing = [!agentBin && 'OMBREL_BIN', !testServerBin && 'OMBREL_TESTSERVER_BIN'].filter(Boolean);
const skip = requirePrerequisites(missing);
const started = Date.now();

let server;
let agent;
let stun;
before(async () => {
  if (skip) return;
  server = await startTestServer();
  agent = await startAgent();
  stun = await startStunPeer();
});
after(async () => {
  await agent?.stop();
  await server?.stop();
  stun?.close();
  console.log(`voip e2e took ${((Date.now() - started) / 1000).toFixed(1)} s`);
});

async function runVoip(extra) {
  const page = await openPermittedPage(agent.port, `127.0.0.1:${server.port}`);
  try {
    const query = [
      'testtype=voip', `testto=127.0.0.1:${server.port}`, 'sid=e2e-voip', 'simulationseconds=2',
      'packetspersecond=50', 'bytesperpacket=160', 'siptests=RIBF', 'testid=-1', ...extra,
    ].join('&');
    page.send(pageMessage('12', 0, '', query));
    const repid = await page.waitFor((m) => m.startsWith('%%020100012001020000'), 40000);
    const m = [...page.messages];
    const result = m.find((x) => x.startsWith('%%010100010701020000100'));
    assert.ok(result, 'result message');
    return { m, r: fields(result.slice(23)), repid: Number(fields(repid.slice(20)).repid) };
  } finally {
    page.close();
  }
}

test('a VoIP test streams both ways, tests SIP over UDP and STUN, and stores its report', { skip, timeout: 45000 }, async () => {
  const { m, r, repid } = await runVoip([
    'siptype=udp', 'r3=yes', 'rttnumtests=2', 'stun=yes', 'stundomainname=127.0.0.1',
    `stunport=${stun.address().port}`,
  ]);
  // Loopback loses nothing and keeps the order.
  for (const p of ['up', 'dw']) {
    assert.equal(r[`${p}loss`], '0.0', `${p} loss`);
    assert.equal(r[`${p}order`], '100.0', `${p} order`);
    assert.match(r[`${p}avgjit`], /^\d+\.\d\d$/);
  }
  assert.ok(Number(r.mos) >= 4.0 && Number(r.dmos) >= 4.0, `MOS ${r.mos} ${r.dmos}`);
  // A loss-free loopback line rates close to the E-model's best.
  for (const [rf, emos] of [[r.rfactor, r.emos], [r.drfactor, r.demos]]) {
    assert.ok(Number(rf) > 85 && Number(rf) <= 93.2, `R ${rf}`);
    assert.match(emos, /^4\.\d\d$/);
  }
  for (const k of ['reg', 'inv', 'bye']) assert.ok(Number(r[k]) >= 0, `${k}=${r[k]}`);
  assert.equal(r.alg, 'N', 'no ALG on loopback');
  assert.equal(r.stundet, '1');
  assert.ok(Number(r.stunms) >= 0);
  assert.match(r.stunmap, /^127\.0\.0\.1:\d+$/);
  assert.equal(r.rttraw.split(',').length, 2);
  assert.equal(r.jdu.split(',').length, 100);
  assert.equal(r.vld.split(',').length, 100);
  assert.ok(!m.some((x) => x.startsWith('%%010100020101020000')), `no warnings: ${m.filter((x) => x.startsWith('%%0101000201'))}`);
  const audit = m.find((x) => x.startsWith('%%010100015001020000&ad='));
  assert.ok(audit.includes('VoIP Lines Simulated: 1'), 'audit title');
  assert.ok(audit.includes('SIP ALG test returned 0'), 'audit');

  assert.ok(repid > 0, 'report id');
  const stored = await httpGet(`${server.origin}/api/reports/${repid}`);
  assert.equal(stored.status, 200, stored.body.slice(0, 200));
  const report = JSON.parse(stored.body);
  assert.equal(report.plugin, 'voip');
  const f = report.fields;
  assert.equal(f.sid, 'e2e-voip');
  assert.equal(f['voip.loss'], '0.00');
  assert.equal(f['voip.dloss'], '0.00');
  assert.ok('voip.ddiscards' in f, 'downstream discards under their own key');
  assert.equal(f['voip.sipalgfw'], 'N');
  assert.equal(f['voip.stfail'], '0');
  assert.equal(f['voip.lines'], '1');
  assert.match(f['voip.rfactor'], /^\d+\.\d$/);
  assert.match(f['voip.demos'], /^\d\.\d\d$/);
  assert.match(f['detail.loss'], /^(n,){100}$/);
  assert.ok(f['detail.console'].includes('VoIP Test Audit'), 'console text carries the audit');
});

test('SIP over TCP gives its verdict too', { skip, timeout: 45000 }, async () => {
  const { r } = await runVoip(['siptype=tcp', 'rttnumtests=0', 'simulationseconds=1']);
  for (const k of ['reg', 'inv', 'bye']) assert.ok(Number(r[k]) >= 0, `${k}=${r[k]}`);
  assert.equal(r.alg, 'N');
  assert.equal(r.stundet, '-1');
  assert.equal(r.rttmin, '-1');
});

test('parameters beyond the page limits are refused before any traffic', { skip, timeout: 20000 }, async () => {
  const page = await openPermittedPage(agent.port, `127.0.0.1:${server.port}`);
  try {
    for (const bad of ['packetspersecond=0', 'lines=500', 'simulationseconds=9999']) {
      page.send(pageMessage('12', 0, '', `testtype=voip&testto=127.0.0.1:${server.port}&${bad}`));
      const refused = await page.waitFor((x) => x.startsWith('%%010100040001020000'), 10000);
      assert.match(refused, /parameters used for the test are invalid/, bad);
      page.messages.length = 0;
    }
  } finally {
    page.close();
  }
});
