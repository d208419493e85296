// The efficiency test from a page's point of view: a WebSocket client asks the
// real agent for an efficiency test against the real test server on loopback
// and reads its one result, the audit and the report id; the report is then
// found stored on the server, of the kind the server's TCP statistics decide.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { haveChromium, launchBrowser } from './lib/browser.mjs';
import { agentBin, requirePrerequisites, startAgent, startTestServer, testServerBin } from './lib/procs.mjs';
import { httpGet } from './lib/http.mjs';
import { openPermittedPage } from './lib/page.mjs';
import { pageMessage, resultFields as fields } from './lib/page-message.mjs';
import { agentGetParam } from '../web/js/agent-protocol.js';
import { efficiencyFigures, efficiencyTestQuery } from '../web/js/kinds/efficiency.js';

// This module's folder (import.meta.dirname needs a newer Node than Debian's).
const here = path.dirname(fileURLToPath(import.meta.url));

const missing = [!agentBin && 'OMBREL_BIN', !testServerBin && 'OMBREL_TESTSERVER_BIN', !haveChromium() && 'chromium'];
const skip = requirePrerequisites(missing);

const RESULT = '%%010100010701020000100';
const IDS = '%%030100012001020000';
// Every key of a completed result, in the order the page is sent them.
const KEYS = ['bw', 'qos', 'line', 'mp', 'ap', 'route', 'fi', 'auc', 'muc', 'type', 'mtu', 'tr',
  'rmin', 'ravg', 'rmax', 'rnum', 'rsam', 'dtt', 'dtb'];

let withStats;
let withoutStats;
let starved;
let capped;
let agent;
before(async () => {
  if (skip) return;
  withStats = await startTestServer({ args: ['--xfer', '4000000000'], webDir: path.resolve(here, '..', 'web') });
  withoutStats = await startTestServer({ args: ['--xfer', '4000000000', '--no-tcp-metrics'] });
  // Each data connection carries a few bytes and then nothing: the download
  // has no data to measure.
  starved = await startTestServer({ args: ['--xfer', '2000'] });
  // 20 MB reach the transfer limit long before a loopback download's time is up.
  capped = await startTestServer({ args: ['--xfer', '20000000'] });
  agent = await startAgent();
});
after(async () => {
  await agent?.stop();
  await Promise.all([withStats?.stop(), withoutStats?.stop(), starved?.stop(), capped?.stop()]);
});

// Runs one efficiency test on a fresh page; the page's messages and its
// report-id message.
async function runEfficiency(server, params, timeoutMs = 60000) {
  const page = await openPermittedPage(agent.port, server.hostPort);
  try {
    const query = ['testtype=efficiency', `testto=${server.hostPort}`, ...params].join('&');
    page.send(pageMessage('12', 0, '', query));
    const ids = await page.waitFor((m) => m.startsWith(IDS), timeoutMs);
    return { m: [...page.messages], ids: ids.slice(20) };
  } finally {
    page.close();
  }
}

function onlyResult(m) {
  const results = m.filter((x) => x.startsWith(RESULT));
  assert.equal(results.length, 1, 'one result message');
  return results[0].slice(RESULT.length);
}

async function storedReport(server, id) {
  const stored = await httpGet(`${server.origin}/api/reports/${id}`);
  assert.equal(stored.status, 200, stored.body.slice(0, 200));
  return JSON.parse(stored.body);
}

async function reportCount(server) {
  const list = await httpGet(`${server.origin}/api/reports?limit=1000`);
  assert.equal(list.status, 200);
  return JSON.parse(list.body).length;
}

function checkFigures(r) {
  assert.ok(Number(r.bw) > 0, `bw ${r.bw}`);
  assert.match(r.qos, /^\d+\.\d{6}$/);
  assert.match(r.muc, /^\d+\.\d{6}$/);
  for (const key of ['line', 'mp', 'ap', 'route', 'fi', 'rmin', 'ravg', 'rmax']) assert.match(r[key], /^-?\d+$/, key);
  assert.equal(r.auc, String(Math.floor(Number(r.line) / Number(r.bw))), 'line speed over achieved rate');
  assert.equal(r.type, 'socket');
  assert.equal(r.tr, '1');
  assert.match(r.rsam, /^-?\d+(,-?\d+)*$/);
  assert.equal(r.rsam.split(',').length, Number(r.rnum));
  assert.match(r.dtt, /^\d+(,\d+)*$/);
  assert.equal(r.dtt.split(',').length, r.dtb.split(',').length);
}

test('with the server\'s TCP statistics the result carries the MTU and the quality report is stored', { skip, timeout: 90000 }, async () => {
  const { m, ids } = await runEfficiency(withStats, ['sid=e2e-eff', 'testtime=2000', 'rttnumtests1=2', 'rttnumtests2=1', 'testid=7']);
  assert.ok(m.includes('Speed test created'), 'creation text');
  assert.ok(m.includes('%%010100010100020000'), 'start message');
  assert.ok(m.some((x) => /^%%010100010401020023\d{3}cbw=-?\d+$/.test(x)), 'progress with the current rate');
  const text = onlyResult(m);
  assert.deepEqual(text.split('&').slice(1).map((p) => p.slice(0, p.indexOf('='))), KEYS, text.slice(0, 300));
  const r = fields(text);
  checkFigures(r);
  assert.ok(Number(r.mtu) > 40, `mtu ${r.mtu}`);
  const audit = m.find((x) => x.startsWith('%%010100015001020000&ad='));
  assert.ok(audit && audit.includes('Speed Test Audit') && audit.includes('Duration: 2000ms') && audit.includes('Down Sessions: 2'), 'audit');

  const id = ids.match(/^&repid=([1-9]\d*)&repkey=[0-9a-f]{32}&tot=0$/)?.[1];
  assert.ok(id, `report id message ${ids}`);
  const report = await storedReport(withStats, id);
  assert.equal(report.plugin, 'act');
  const f = report.fields;
  assert.equal(f.testto, withStats.hostPort);
  assert.equal(f.testspecid, '7');
  assert.equal(f.sid, 'e2e-eff');
  assert.equal(f['act.dspeed'], `${r.bw}000`, 'download rate in bit/s');
  assert.equal(f['act.uspeed'], '0');
  assert.equal(f['act.tcpmtu'], r.mtu);
  assert.ok('act.tcptxrtxtmo' in f && !('act.tcprxpooo' in f), 'the download\'s counters only');
  assert.equal(f['act.dtesttype'], 's2 ', 'two fixed sessions');
  assert.match(f['detail.dms'], /^\d+(,\d+)*,$/);
  assert.match(agent.log(), /ACM has been detected and SendQualityTestReport has been used to submit report/);
});

test('without TCP statistics the plain speed report is stored and the group comes back', { skip, timeout: 90000 }, async () => {
  const { m, ids } = await runEfficiency(withoutStats, ['sid=e2e-plain', 'testtime=2000', 'rttnumtests1=1', 'rttnumtests2=1', 'numsockets=1', 'groupid=5', 'testid=8']);
  const text = onlyResult(m);
  assert.deepEqual(text.split('&').slice(1).map((p) => p.slice(0, p.indexOf('='))), KEYS.filter((k) => k !== 'mtu'));
  const r = fields(text);
  checkFigures(r);

  // The test server echoes the group the report carried.
  const id = ids.match(/^repid=([1-9]\d*)&repkey=[0-9a-f]{32}&gid=5&tot=0$/)?.[1];
  assert.ok(id, `report id message ${ids}`);
  const report = await storedReport(withoutStats, id);
  assert.equal(report.plugin, 'speed');
  const f = report.fields;
  assert.equal(f.testspecid, '8');
  assert.equal(f.testid, '5');
  assert.equal(f.sid, 'e2e-plain');
  assert.equal(f['speed.dspeed'], `${r.bw}000`, 'download rate in bit/s');
  assert.equal(f['speed.uspeed'], '0');
  assert.equal(f['speed.bandwidth'], String(Number(r.line) * 1000));
  assert.equal(f['speed.routespeed'], String(Number(r.route) * 1000));
  assert.equal(f['speed.rtt'], r.rmin);
  assert.equal(f['speed.rttmax'], r.rmax);
  assert.equal(f['speed.dtesttype'], 's1 ');
  assert.ok(!Object.keys(f).some((k) => k.includes('tcpmtu') || k.includes('tcptx')), 'no TCP counters');
  assert.match(f['detail.dms'], /^\d+(,\d+)*,$/);
  assert.ok(f['detail.console'].includes('Speed Test Audit'), 'console text carries the audit');
  assert.match(agent.log(), /ACM has NOT been detected and SendSpeedTestReport has been used to submit report/);
});

test('a final report of the page\'s own: results, but nothing posted', { skip, timeout: 90000 }, async () => {
  const before = await reportCount(withStats);
  const { m, ids } = await runEfficiency(withStats, ['sid=e2e-final', 'testtime=1000', 'rttnumtests1=1', 'rttnumtests2=0', 'finalreport=yes']);
  checkFigures(fields(onlyResult(m)));
  assert.ok(m.includes('%%010100015001020000&ad=-1'), 'no audit');
  assert.equal(ids, '&repid=-1&tot=0');
  assert.equal(await reportCount(withStats), before, 'nothing stored');
});

test('a download without data fails clearly, and its report still tells so', { skip, timeout: 90000 }, async () => {
  const { m, ids } = await runEfficiency(starved, ['sid=e2e-starved', 'testtime=1000', 'rttnumtests1=1', 'rttnumtests2=0', 'numsockets=1']);
  assert.equal(onlyResult(m), '', 'a result without figures');
  const failure = m.find((x) => /^%%0101000[25]\d{2}01020000/.test(x) && !x.startsWith(RESULT));
  assert.ok(failure, `a failure message in ${m.map((x) => x.slice(0, 80)).join(' | ')}`);
  assert.ok(!m.some((x) => x.includes('auc=')), 'no ratio of a rate that was not measured');
  const id = ids.match(/^&repid=([1-9]\d*)&repkey=[0-9a-f]{32}&tot=-1$/)?.[1];
  assert.ok(id, `report id message ${ids}`);
  const report = await storedReport(starved, id);
  assert.equal(report.plugin, 'speed');
  assert.equal(report.fields['speed.dspeed'], '0');
  assert.equal(report.fields.sid, 'e2e-starved');

  // The agent is still there for the next test.
  const again = await runEfficiency(withStats, ['sid=e2e-after', 'testtime=1000', 'rttnumtests1=1', 'rttnumtests2=0']);
  checkFigures(fields(onlyResult(again.m)));
});

test('the demo page runs the efficiency test and shows its figures and report', { skip, timeout: 90000 }, async (t) => {
  const browser = await launchBrowser();
  try {
    const { page } = browser;
    await page.goto(`${withStats.origin}/?agentPort=${agent.port}`);
    await page.waitForSelector('#eff-start:not([disabled])', { timeout: 20000 });
    assert.equal(await page.inputValue('#eff-server'), withStats.hostPort);
    await page.fill('#eff-duration', '1');
    await page.fill('#eff-sessions', '1');
    await page.click('#eff-start');
    await page.waitForSelector('body[data-efficiency-done]', { timeout: 60000 });
    const message = (await page.isVisible('#eff-message')) ? await page.textContent('#eff-message') : '';
    assert.equal(await page.getAttribute('body', 'data-efficiency-done'), 'ok', message);
    t.diagnostic(`screenshot of the finished test: ${await browser.screenshot('browser-efficiency-test.png')}`);
    const figures = await page.$$eval('#eff-figures .figure', (els) =>
      Object.fromEntries(els.map((e) => [e.querySelector('.label').textContent, e.querySelector('.value').textContent])));
    assert.match(figures.Achieved, /\d.* (K|M|G)bps$/);
    assert.match(figures['Line speed'], /\d.* (K|M|G)bps$/);
    assert.match(figures.MTU, /^\d+ bytes$/);
    assert.match(figures['RTT min / avg / max'], /^\d+ \/ \d+ \/ \d+ ms$/);
    assert.match(await page.textContent('#eff-audit'), /Speed Test Audit/);
    const href = await page.getAttribute('#eff-report-link', 'href');
    assert.match(href, new RegExp(`^${withStats.origin}/reports/\\d+\\?key=[0-9a-f]{32}$`));
    const json = await httpGet(href.replace('/reports/', '/api/reports/'));
    assert.equal(JSON.parse(json.body).plugin, 'act');
    // The speed panel was not touched by the other kind's run.
    assert.equal(await page.getAttribute('body', 'data-test-done'), null);
    assert.equal(await page.isVisible('#eff-early-end'), false, 'a run of its whole length needs no note');

    // A download cut short by the server's transfer limit says so.
    await page.evaluate(() => delete document.body.dataset.efficiencyDone);
    await page.fill('#eff-server', capped.hostPort);
    await page.fill('#eff-duration', '3');
    await page.click('#eff-start');
    await page.waitForSelector('body[data-efficiency-done]', { timeout: 60000 });
    assert.equal(await page.getAttribute('body', 'data-efficiency-done'), 'ok');
    assert.match(await page.textContent('#eff-early-end'), /ended after .* of the 3\.0 s asked for/);
    assert.equal(browser.problems.length, 0, browser.problems.join('\n'));
  } finally {
    await browser.close();
  }
});

test('the panel asks for what its form chose and shows no figure it was not sent', () => {
  const query = efficiencyTestQuery({ server: '127.0.0.1:8080', sid: 'web-1', sessions: 3, transport: 'http', durationMs: 2000 });
  for (const [name, value] of [['testtype', 'efficiency'], ['testto', '127.0.0.1:8080'], ['testtime', '2000'], ['downtype', 'http'], ['numsockets', '3']]) {
    assert.equal(agentGetParam(query, name), value, name);
  }
  for (const bad of [{ sessions: 0 }, { sessions: 65 }, { durationMs: 500 }, { transport: 'udp' }, { server: 'a b' }, { sid: 'x&y' }]) {
    assert.throws(() => efficiencyTestQuery({ server: 'h', sid: 's', sessions: 1, transport: 'socket', durationMs: 1000, ...bad }), JSON.stringify(bad));
  }

  const shown = (text) => Object.fromEntries(efficiencyFigures(fields(text)));
  const full = shown('&bw=8000&qos=98.700000&line=25000&mp=1&ap=1&route=6000&fi=33&auc=3&muc=4.200000&type=socket&mtu=1500&tr=1&rmin=10&ravg=11&rmax=12');
  assert.equal(full.Achieved, '8.00 Mbps');
  assert.equal(full['Achieved of line speed'], '32 %');
  assert.equal(full['Line speed over achieved'], '3×');
  assert.equal(full['Route concurrency'], '4.2');
  assert.equal(full['Quality of service'], '98.7 %');
  assert.equal(full.MTU, '1500 bytes');
  assert.equal(full['RTT min / avg / max'], '10 / 11 / 12 ms');
  // A run that moved nothing, and one whose figures the agent could not read.
  for (const text of ['&bw=0&qos=-0.100000&line=-1&route=0&auc=error&muc=1.000000&type=socket&rmin=-1&ravg=-1&rmax=-1',
    '&bw=error&qos=error&line=error&route=error&auc=error&muc=error&type=error&rmin=error&ravg=error&rmax=error']) {
    const f = shown(text);
    assert.equal(f['Achieved of line speed'], '–', text);
    assert.equal(f['Line speed over achieved'], '–', text);
    assert.equal(f['Line speed'], '–', text);
    assert.equal(f['Quality of service'], '–', text);
    assert.equal(f['RTT min / avg / max'], '– / – / – ms', text);
    assert.ok(!Object.values(f).some((v) => /NaN|Infinity|undefined/.test(v)), JSON.stringify(f));
  }
});
