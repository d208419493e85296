// Two pages run a speed test through one agent at the same time, against one
// test server that admits a single test. The first page's test runs; the
// second page's ticket is refused. Each page must see its own results, its
// own error and its own stored report, with nothing of the other page's test
// in its audit or its report's console text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { agentBin, requirePrerequisites, startAgent, startTestServer, testServerBin } from './lib/procs.mjs';
import { httpGet } from './lib/http.mjs';
import { openPermittedPage } from './lib/page.mjs';
import { pageMessage, resultFields as fields } from './lib/page-message.mjs';

const missing = [!agentBin && 'OMBREL_BIN', !testServerBin && 'OMBREL_TESTSERVER_BIN'].filter(Boolean);
const skip = requirePrerequisites(missing);

let server;
let agent;
before(async () => {
  if (skip) return;
  server = await startTestServer({ args: ['--xfer', '4000000000', '--max-tests', '1'] });
  agent = await startAgent();
});
after(async () => {
  await agent?.stop();
  await server?.stop();
});

const isReportId = (m) => m.startsWith('%%030100012001020000');
const isAudit = (m) => m.startsWith('%%010100015001020000&ad=');
const isResult = (m) => m.startsWith('%%010100010701020000100');
// Failure notices of the test object base: codes 0201, 0400 and 0500.
const isFailure = (m) => /^%%0101000(20101|40001|50001)020000/.test(m);

async function storedReport(repidMessage) {
  const id = Number(fields(repidMessage.slice(20)).repid);
  assert.ok(id > 0, `report id in ${repidMessage}`);
  const stored = await httpGet(`${server.origin}/api/reports/${id}`);
  assert.equal(stored.status, 200, stored.body.slice(0, 200));
  return { id, report: JSON.parse(stored.body) };
}

test('two pages at once: each gets its own results, error, audit and report', { skip, timeout: 120000 }, async () => {
  const a = await openPermittedPage(agent.port, `127.0.0.1:${server.port}`);
  const b = await openPermittedPage(agent.port, `127.0.0.1:${server.port}`);
  try {
    a.send(pageMessage('12', 0, '', [
      'testtype=speed', `testto=127.0.0.1:${server.port}`, 'sid=page-a', 'testtime=3000',
      'rttnumtests1=1', 'rttnumtests2=1', 'rttnumtests=1', 'testid=11', 'groupid=21',
    ].join('&')));
    // Page A's data is flowing (a download percent above zero): its test holds
    // the server's only place when page B asks for a ticket.
    await a.waitFor((m) => /^%%010100010401020023(?!000)\d{3}cbw=/.test(m) && m.endsWith('&d=d'), 30000);
    b.send(pageMessage('12', 0, '', [
      'testtype=speed', `testto=127.0.0.1:${server.port}`, 'sid=page-b', 'testtime=1000',
      'doupload=no', 'rttnumtests1=0', 'testid=12', 'groupid=22',
    ].join('&')));

    const bFailure = await b.waitFor(isFailure, 30000);
    assert.equal(bFailure, '%%010100050001020000The server is busy. This could be a throttle setting imposed by the provider. ' +
      'Please contact the test provider and report the issue.', 'page B is told its own error');
    const bRepid = await b.waitFor(isReportId, 30000);
    const aRepid = await a.waitFor(isReportId, 90000);
    // Each page gets its own group id back.
    assert.match(aRepid, /^%%030100012001020000repid=[1-9]\d*&repkey=[0-9a-f]{32}&gid=21&ct=(WiFi|Ethernet|--)&pxy=0$/);
    assert.match(bRepid, /^%%030100012001020000repid=[1-9]\d*&repkey=[0-9a-f]{32}&gid=22&ct=(WiFi|Ethernet|--)&pxy=0$/);

    // Page A ran to the end and was never told of page B's failure.
    assert.deepEqual(a.messages.filter(isFailure), [], 'page A sees no error');
    const aResults = a.messages.filter(isResult).map(fields);
    assert.deepEqual(aResults.map((r) => r.dir), ['d', 'u']);
    for (const r of aResults) assert.ok(Number(r.bw) > 0, `page A bw ${r.bw}`);
    // Page B's only direction failed: its result message carries no figures.
    assert.deepEqual(b.messages.filter(isResult), ['%%010100010701020000100']);

    // Each audit is that page's own test.
    const aAudit = a.messages.find(isAudit);
    const bAudit = b.messages.find(isAudit);
    assert.ok(aAudit?.includes('Duration: 3000ms'), 'page A audit');
    assert.ok(!aAudit.includes('Duration: 1000ms') && !aAudit.includes('busy'), 'page B absent from page A audit');
    assert.ok(bAudit?.includes('Duration: 1000ms'), 'page B audit');
    assert.ok(bAudit.includes('busy'), 'page B audit tells of the refused ticket');
    assert.ok(!bAudit.includes('Duration: 3000ms') && !bAudit.includes('Starting TCP speed test'), 'page A absent from page B audit');

    // Each stored report is that page's own, with its own console text.
    const { id: aId, report: aReport } = await storedReport(aRepid);
    const { id: bId, report: bReport } = await storedReport(bRepid);
    assert.notEqual(aId, bId);
    assert.equal(aReport.fields.sid, 'page-a');
    assert.equal(bReport.fields.sid, 'page-b');
    assert.equal(aReport.fields.testspecid, '11');
    assert.equal(bReport.fields.testspecid, '12');
    const aConsole = aReport.fields['detail.console'];
    const bConsole = bReport.fields['detail.console'];
    assert.ok(aConsole.includes('Duration: 3000ms') && !aConsole.includes('Duration: 1000ms'), 'page A console');
    assert.ok(bConsole.includes('Duration: 1000ms') && !bConsole.includes('Duration: 3000ms'), 'page B console');
    assert.ok(!bConsole.includes('Starting TCP speed test'), 'no transfer of page A in page B console');
    assert.ok(Number(aReport.fields['act.dspeed']) > 0);
    assert.equal(bReport.fields['act.dspeed'], '0', 'page B moved no data');
  } finally {
    a.close();
    b.close();
  }
});
