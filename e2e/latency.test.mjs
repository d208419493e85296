// Round trips under load from a page's point of view, on loopback: the real
// agent measures them beside each direction of a speed test against the real
// test server, tells the page and stores them in the report; a page that
// turns them off, or a server without the latency endpoint, gets the speed
// test as before.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { agentBin, requirePrerequisites, startAgent, startTestServer, testServerBin } from './lib/procs.mjs';
import { httpGet } from './lib/http.mjs';
import { openPermittedPage } from './lib/page.mjs';
import { pageMessage, resultFields as fields } from './lib/page-message.mjs';

const missing = [!agentBin && 'OMBREL_BIN', !testServerBin && 'OMBREL_TESTSERVER_BIN'].filter(Boolean);
const skip = requirePrerequisites(missing);

const LATENCY_KEYS = ['lrtt', 'lrtt90', 'irtt', 'linc', 'rpm', 'lmeth', 'lnum', 'llost', 'lst', 'lsr'];
const REPORT_KEYS = ['ldrtt', 'ldrtt90', 'idrtt', 'rpm'];

let server;
let plain;
let agent;
before(async () => {
  if (skip) return;
  server = await startTestServer({ args: ['--xfer', '4000000000'] });
  plain = await startTestServer({ args: ['--xfer', '4000000000', '--no-latency'] });
  agent = await startAgent();
});
after(async () => {
  await agent?.stop();
  await server?.stop();
  await plain?.stop();
});

// Runs a speed test from a page; the result fields of each direction, the
// audit and the stored report's fields.
async function speedTest(target, extra) {
  const page = await openPermittedPage(agent.port, target.hostPort);
  try {
    const query = [
      'testtype=speed', `testto=${target.hostPort}`, 'sid=e2e-latency', 'testtime=2000',
      'rttnumtests1=1', 'rttnumtests2=0', 'rttnumtests=0', ...extra,
    ].join('&');
    page.send(pageMessage('12', 0, '', query));
    const repid = await page.waitFor((m) => m.startsWith('%%030100012001020000'), 90000);
    const m = page.messages;
    const results = m.filter((x) => x.startsWith('%%010100010701020000100')).map(fields);
    const audit = m.find((x) => x.startsWith('%%010100015001020000&ad=')) ?? '';
    const id = Number(fields(repid.slice(20)).repid);
    assert.ok(id > 0, `report id in ${repid}`);
    const stored = await httpGet(`${target.origin}/api/reports/${id}`);
    assert.equal(stored.status, 200, stored.body.slice(0, 200));
    return { results, audit, report: JSON.parse(stored.body).fields };
  } finally {
    page.close();
  }
}

const ms = /^-?\d+\.\d$/;

test('each direction tells its loaded and idle round trips and the report stores them', { skip, timeout: 120000 }, async () => {
  const { results, audit, report } = await speedTest(server, []);
  assert.equal(results.length, 2);
  assert.match(audit, /Latency Under Load: yes/);
  for (const r of results) {
    const where = `direction ${r.dir}`;
    for (const key of LATENCY_KEYS) assert.ok(key in r, `${where}: no ${key}`);
    // They follow every key a page knew before.
    const keys = Object.keys(r);
    assert.ok(keys.indexOf('lrtt') > keys.indexOf('pctdata'), `${where}: ${keys.join(' ')}`);
    for (const key of ['lrtt', 'lrtt90', 'irtt', 'linc']) assert.match(r[key], ms, `${where}: ${key}=${r[key]}`);
    assert.equal(r.lmeth, 'udp', where);
    const [loaded, p90, idle] = [Number(r.lrtt), Number(r.lrtt90), Number(r.irtt)];
    // Loopback: well under a second, the 90th never below the median.
    assert.ok(loaded >= 0 && loaded < 1000 && p90 >= loaded && idle >= 0 && idle < 100, `${where}: ${loaded} ${p90} ${idle}`);
    assert.ok(Math.abs(Number(r.linc) - (loaded - idle)) <= 0.11, `${where}: increase ${r.linc}`);
    // Round trips a minute from the median, which the page sees rounded to
    // a tenth of a millisecond.
    const rpm = Number(r.rpm);
    assert.ok(rpm >= 60000 / (loaded + 0.05) - 1 && (loaded < 0.05 || rpm <= 60000 / (loaded - 0.05) + 1),
      `${where}: rpm ${rpm} for ${loaded} ms`);
    // A 2 s transfer at one probe every 100 ms.
    const sent = r.lst.split(',');
    assert.equal(sent.length, r.lsr.split(',').length, where);
    assert.equal(sent.length, Number(r.lnum) + Number(r.llost), where);
    assert.ok(sent.length >= 10 && sent.length <= 45, `${where}: ${sent.length} probes`);
  }
  const [down, up] = results;
  assert.equal(report['act.ldrtt'], down.lrtt);
  assert.equal(report['act.ldrtt90'], down.lrtt90);
  assert.equal(report['act.idrtt'], down.irtt);
  assert.equal(report['act.rpm'], down.rpm);
  assert.equal(report['act.uldrtt'], up.lrtt);
  assert.equal(report['act.uldrtt90'], up.lrtt90);
  assert.equal(report['act.uidrtt'], up.irtt);
  assert.equal(report['act.urpm'], up.rpm);
  // The rest of the report is as before.
  assert.equal(report['act.dspeed'], `${down.bw}000`);
});

test('round trips under load can be turned off by the page, and a server without the endpoint gets none', { skip, timeout: 120000 }, async () => {
  const cases = [
    { name: 'the page says latency=no', target: server, extra: ['latency=no'], audit: /Latency Under Load: no/ },
    { name: 'a server without the latency endpoint', target: plain, extra: [], audit: /Server has no latency endpoint/ },
  ];
  for (const c of cases) {
    const { results, audit, report } = await speedTest(c.target, ['doupload=no', ...c.extra]);
    assert.equal(results.length, 1, c.name);
    const [r] = results;
    assert.ok(Number(r.bw) > 0, `${c.name}: bw ${r.bw}`);
    for (const key of LATENCY_KEYS) assert.ok(!(key in r), `${c.name}: ${key} in the result`);
    for (const key of REPORT_KEYS) assert.ok(!(`act.${key}` in report) && !(`act.u${key}` in report), `${c.name}: ${key} in the report`);
    assert.match(audit, c.audit, c.name);
    assert.ok('act.dspeed' in report && 'pctdata' in r, c.name);
  }
});
