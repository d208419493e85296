// The UDP capacity test from a page's point of view: a WebSocket client asks
// the real agent for a capacity test against the real test server on
// loopback, reads each search cycle, both direction results, the audit and
// the report id, and then finds that report stored on the test server.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { agentBin, requirePrerequisites, startAgent, startTestServer, testServerBin } from './lib/procs.mjs';
import { httpGet } from './lib/http.mjs';
import { openPermittedPage } from './lib/page.mjs';
import { pageMessage, resultFields as fields } from './lib/page-message.mjs';

const missing = [!agentBin && 'OMBREL_BIN', !testServerBin && 'OMBREL_TESTSERVER_BIN'].filter(Boolean);
const skip = requirePrerequisites(missing);

// The server allows 250,000 bytes/s a stream: a page starting there finds
// the limit with its first stream and measures it with the final one.
const kMaxBytes = 250000;

let server;
let agent;
before(async () => {
  if (skip) return;
  server = await startTestServer({ args: ['--capacity-maxbw', String(kMaxBytes)] });
  agent = await startAgent();
});
after(async () => {
  await agent?.stop();
  await server?.stop();
});

test('a capacity test runs both directions, shows every cycle and stores its report', { skip, timeout: 180000 }, async () => {
  const page = await openPermittedPage(agent.port, `127.0.0.1:${server.port}`);
  try {
    const query = [
      'testtype=capacity', `testto=127.0.0.1:${server.port}`, 'sid=e2e-capacity', 'udppacketsize=500',
      'udpinitialbandwidth=250', 'udpinitialubandwidth=250', 'udpmaxbandwidth=1000', 'udpmaxubandwidth=1000',
      'confirmations=1', 'losswait=100', 'testid=9', 'groupid=-1',
    ].join('&');
    page.send(pageMessage('12', 0, '', query));
    const repid = await page.waitFor((m) => m.startsWith('%%030100012001020000'), 150000);
    const m = page.messages;

    assert.ok(m.includes('Cap test created'), 'creation text');
    assert.ok(m.includes('Test Init Entered'), 'init text');
    const cycles = m.filter((x) => x.startsWith('%%010100010401020023') && x.includes('&tc='));
    for (const letter of ['d', 'u']) {
      const mine = cycles.filter((x) => x.endsWith(`&d=${letter}`));
      assert.ok(mine.length >= 1, `cycles of direction ${letter}`);
      const c = fields(mine[0]);
      assert.equal(c.tbw, String(kMaxBytes * 8), 'the first stream runs at the server limit');
      assert.equal(c.tpktps, String(kMaxBytes / 500));
      assert.match(c.ls, /^\d+\.\d\d$/);
    }

    const results = m.filter((x) => x.startsWith('%%010100010701020000100'));
    assert.equal(results.length, 2, 'one result message per direction');
    const down = fields(results[0]);
    const up = fields(results[1]);
    assert.equal(down.dir, 'down');
    assert.equal(up.dir, 'up');
    assert.equal(down.init, '01', 'the first direction announces the next');
    assert.equal(up.init, undefined);
    assert.ok(m.indexOf('%%010100010101020000') > m.indexOf(results[0]), 'next direction after the first result');
    for (const r of [down, up]) {
      // Loopback loses nothing: the final stream carries the whole limit.
      assert.ok(Math.abs(Number(r.bw) - kMaxBytes * 8 / 1000) <= 100, `bw ${r.bw}`);
      assert.equal(r.fps, '500');
      assert.ok(Math.abs(Number(r.pps) - kMaxBytes / 500) <= 25, `pps ${r.pps}`);
      assert.match(r.qos, /^\d+$/);
    }
    const audit = m.find((x) => x.startsWith('%%010100015001020000&ad='));
    assert.ok(audit.includes('Capacity Test Related Information'), 'audit title');
    assert.ok(audit.includes('UDP downstream capacity is around') && audit.includes('UDP upstream capacity is around'), 'audit');

    const id = Number(fields(repid.slice(20)).repid);
    assert.ok(id > 0, `report id in ${repid}`);
    const stored = await httpGet(`${server.origin}/api/reports/${id}`);
    assert.equal(stored.status, 200, stored.body.slice(0, 200));
    const report = JSON.parse(stored.body);
    assert.equal(report.plugin, 'capacity');
    const f = report.fields;
    assert.equal(f.testspecid, '9');
    assert.equal(f.sid, 'e2e-capacity');
    assert.equal(f['capacity.dcapacity'], `${down.bw}000`);
    assert.equal(f['capacity.ucapacity'], `${up.bw}000`);
    assert.equal(f['capacity.dmaxbandwidth'], '8000000', 'the page maximum in bps');
    assert.equal(f['capacity.packetsize'], '500');
    assert.match(f['detail.dtg'], /^\d+(,\d+)*$/);
    assert.match(f['detail.ulo'], /^\d+\.\d\d(,\d+\.\d\d)*$/);
    assert.ok(f['detail.console'].includes('Capacity Test Related Information'), 'console text carries the audit');
  } finally {
    page.close();
  }
});

test('parameters beyond the page limits are refused before any traffic', { skip, timeout: 30000 }, async () => {
  const page = await openPermittedPage(agent.port, `127.0.0.1:${server.port}`);
  try {
    for (const bad of ['confirmations=6', 'udpinitialbandwidth=2000000000', 'udppacketsize=9000']) {
      page.send(pageMessage('12', 0, '', `testtype=capacity&testto=127.0.0.1:${server.port}&${bad}`));
      const refused = await page.waitFor((x) => x.startsWith('%%010100040001020000'), 10000);
      assert.match(refused, /parameters used for the test are invalid/, bad);
      page.messages.length = 0;
    }
  } finally {
    page.close();
  }
});
