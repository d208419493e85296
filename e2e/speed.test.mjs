// The TCP speed test from a page's point of view: a WebSocket client asks the
// real agent for a speed test against the real test server on loopback, reads
// progress, both direction results, the audit and the report id, and then finds
// that report stored on the test server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { agentBin, freePort, requirePrerequisites, startAgent, startTestServer, testServerBin } from './lib/procs.mjs';
import { httpGet } from './lib/http.mjs';
import { openPermittedPage } from './lib/page.mjs';
import { pageMessage, resultFields as fields } from './lib/page-message.mjs';

const missing = [!agentBin && 'OMBREL_BIN', !testServerBin && 'OMBREL_TESTSERVER_BIN'].filter(Boolean);
const skip = requirePrerequisites(missing);

let server;
let agent;
before(async () => {
  if (skip) return;
  server = await startTestServer({ args: ['--xfer', '4000000000'] });
  agent = await startAgent();
});
after(async () => {
  await agent?.stop();
  await server?.stop();
});

test('a speed test runs both directions through the agent and its report is stored', { skip, timeout: 120000 }, async () => {
  const page = await openPermittedPage(agent.port, `127.0.0.1:${server.port}`);
  try {
    const query = [
      'testtype=speed', `testto=127.0.0.1:${server.port}`, 'sid=e2e-speed', 'testtime=2000',
      'rttnumtests1=2', 'rttnumtests2=1', 'rttnumtests=1', 'testid=7', 'groupid=-1',
    ].join('&');
    page.send(pageMessage('12', 0, '', query));
    const repid = await page.waitFor((m) => m.startsWith('%%030100012001020000'), 90000);
    const m = page.messages;

    assert.ok(m.includes('Speed test created'), 'creation text');
    assert.ok(m.includes('%%010100010100020000'), 'start message');
    const progress = m.filter((x) => x.startsWith('%%010100010401020023') && x.includes('cbw='));
    assert.ok(progress.some((x) => x.endsWith('&d=d')) && progress.some((x) => x.endsWith('&d=u')), 'progress of both directions');

    const results = m.filter((x) => x.startsWith('%%010100010701020000100'));
    assert.equal(results.length, 2, 'one result message per direction');
    const down = fields(results[0]);
    const up = fields(results[1]);
    assert.equal(down.dir, 'd');
    assert.equal(up.dir, 'u');
    assert.equal(down.init, '01', 'the first direction announces the next');
    assert.equal(up.init, undefined);
    assert.ok(m.indexOf('%%010100010101020000') > m.indexOf(results[0]), 'next direction starts after the first result');
    for (const r of [down, up]) {
      assert.ok(Number(r.bw) > 0, `bw ${r.bw}`);
      assert.equal(r.type, 'socket');
      assert.equal(r.sktused, '1', 'app mode runs one session');
      assert.equal(r.tr, '1');
      assert.match(r.rsam, /^\d+(,\d+)*$/);
      assert.match(r.dtt, /^\d+(,\d+)*$/);
      assert.equal(r.dtt.split(',').length, r.dtb.split(',').length);
      for (const key of ['qos', 'line', 'mp', 'ap', 'route', 'fi', 'rbrpct', 'muc', 'rmin', 'ravg', 'rmax', 'sa', 'sas', 'ha', 'pctsize']) {
        assert.ok(key in r, `key ${key} in ${JSON.stringify(r).slice(0, 200)}`);
      }
    }
    // The test server reports its TCP statistics: the MTU and each side's counters.
    assert.ok(Number(down.mtu) > 0, `download mtu ${down.mtu}`);
    for (const key of ['retranto', 'fastretran', 'dupacks', 'persto', 'rtxe', 'rtxt', 'rtxb']) assert.ok(key in down, `download ${key}`);
    assert.ok(Number(up.mtu) > 0, `upload mtu ${up.mtu}`);
    for (const key of ['pktooo', 'byteslost', 'losse', 'losst', 'lossb']) assert.ok(key in up, `upload ${key}`);
    assert.ok(!('pktooo' in down) && !('retranto' in up), 'each direction carries its own counters');
    const audit = m.find((x) => x.startsWith('%%010100015001020000&ad='));
    assert.ok(audit && audit.includes('Speed Test Audit') && audit.includes('Duration: 2000ms'), 'audit');

    const id = Number(fields(repid.slice(20)).repid);
    assert.ok(id > 0, `report id in ${repid}`);
    const stored = await httpGet(`${server.origin}/api/reports/${id}`);
    assert.equal(stored.status, 200, stored.body.slice(0, 200));
    const report = JSON.parse(stored.body);
    assert.equal(report.plugin, 'act');
    const f = report.fields;
    assert.equal(f.testto, `127.0.0.1:${server.port}`);
    assert.equal(f.testspecid, '7');
    assert.equal(f.sid, 'e2e-speed');
    assert.equal(f['act.dspeed'], `${down.bw}000`, 'download rate in bit/s');
    assert.equal(f['act.uspeed'], `${up.bw}000`, 'upload rate in bit/s');
    assert.match(f['detail.dms'], /^\d+(,\d+)*,$/);
    assert.match(f['detail.ums'], /^\d+(,\d+)*,$/);
    assert.ok(Number(f['act.tcpmtu']) > 0, `act.tcpmtu ${f['act.tcpmtu']}`);
    assert.ok('act.tcptxrtxtmo' in f && 'act.tcprxpooo' in f, 'both counter groups stored');
    assert.equal(f['act.dtesttype'], 's1 ');
    assert.ok(f['detail.console'].includes('Speed Test Audit'), 'console text carries the audit');
  } finally {
    page.close();
  }
});

test('capacity mode, HTTP download only: sessions announced, one result without a follow-up', { skip, timeout: 60000 }, async () => {
  const page = await openPermittedPage(agent.port, `127.0.0.1:${server.port}`);
  try {
    const query = [
      'testtype=speed', `testto=127.0.0.1:${server.port}`, 'sid=e2e-http', 'testtime=1000',
      'displayspeed=end', 'numsockets=2', 'downtype=http', 'doupload=no', 'rttnumtests1=1', 'groupid=5',
    ].join('&');
    page.send(pageMessage('12', 0, '', query));
    const repid = await page.waitFor((x) => x.startsWith('%%030100012001020000'), 45000);
    const m = page.messages;
    assert.ok(m.includes('NumSessionsDown: 2'), 'sessions announced to the page');
    const results = m.filter((x) => x.startsWith('%%010100010701020000100'));
    assert.equal(results.length, 1);
    const r = fields(results[0]);
    assert.equal(r.dir, 'd');
    assert.equal(r.type, 'http');
    assert.equal(r.sktused, '2');
    assert.equal(r.init, undefined);
    assert.ok(!m.includes('%%010100010101020000'), 'no next direction');
    // With a group id the page gets the group back, the connection type and the proxy flag.
    // The test server echoes the group id the report carried.
    assert.match(repid, /^%%030100012001020000repid=[1-9]\d*&repkey=[0-9a-f]{32}&gid=5&ct=(WiFi|Ethernet|--)&pxy=0$/);
  } finally {
    page.close();
  }
});

test('a page that goes away mid-test gets no second direction', { skip, timeout: 60000 }, async () => {
  const page = await openPermittedPage(agent.port, `127.0.0.1:${server.port}`);
  const query = `testtype=speed&testto=127.0.0.1:${server.port}&sid=e2e-gone&testtime=1500&rttnumtests1=0&rttnumtests2=0`;
  page.send(pageMessage('12', 0, '', query));
  await page.waitFor((x) => x.startsWith('%%010100010401020023') && x.endsWith('&d=d'), 20000);
  page.close();
  // The run ends with the page's connection, or at the latest when its
  // first direction finds nobody to tell.
  const ended = /Page closed on socket \d+: test ended|Speed test: page gone, no further direction/;
  const deadline = Date.now() + 20000;
  while (!ended.test(agent.log()) && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 200));
  }
  assert.match(agent.log(), ended);
});

test('an unreachable test server fails the test with the server notice', { skip, timeout: 60000 }, async () => {
  const page = await openPermittedPage(agent.port, `127.0.0.1:${server.port}`);
  try {
    const dead = await freePort();
    page.send(pageMessage('12', 0, '', `testtype=speed&testto=127.0.0.1:${dead}&sid=e2e&testtime=1000&doupload=no`));
    const notice = await page.waitFor((x) => x.startsWith('%%010100020101020000'), 30000);
    assert.match(notice, /The test server cannot be reached/);
    // Its report could not be posted either: the page is told so.
    const repid = await page.waitFor((x) => x.startsWith('%%030100012001020000'), 30000);
    assert.equal(repid, '%%030100012001020000&repid=-1');
  } finally {
    page.close();
  }
});
