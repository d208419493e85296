// The page's side of the agent protocol and its reading of speed results,
// checked against the agent's own reading rules.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  agentGetParam, buildPageMessage, buildQuery, interpret, parseAgentMessage, parseServerAddress,
  sitePermissionRequest, speedTestQuery, testRequest, versionRequest,
} from '../web/js/agent-protocol.js';
import {
  RESULT_KEYS, dataTimes, describeResult, formatRate, loadedRoundTrips, summary, throughputSeries,
} from '../web/js/speed-results.js';
import { reportLinks } from '../web/js/report-block.js';
import { readPageMessage } from './lib/fake-agent.mjs';

test('page messages read back as the agent reads them', () => {
  const cases = [
    { name: 'version exchange', text: versionRequest(500, 599), group: '09', code: 249, s1: '500', s2: '599' },
    {
      name: 'site permission',
      text: sitePermissionRequest('127.0.0.1:8080', '/demo/index.html'),
      group: '10', code: 0, s1: '127.0.0.1:8080/demo/index.html', s2: '/spindra/maysite?dh=127.0.0.1:8080',
    },
    { name: 'test request', text: testRequest('testtype=speed&sid=x'), group: '12', code: 0, s1: 'testtype=speed&sid=x', s2: '' },
    // An empty first segment must still end at 20: "000" would hand the
    // agent the whole message as segment 2.
    { name: 'empty first segment', text: buildPageMessage({ group: '09', code: 550 }), group: '09', code: 550, s1: '', s2: '' },
    // The agent counts the end offset in bytes: two- and four-byte
    // characters in segment 1 must not shift its end into segment 2.
    {
      name: 'non-ASCII first segment',
      text: buildPageMessage({ group: '15', segment1: 'zürich.test-€😀', segment2: 'zürich.test' }),
      group: '15', code: 0, s1: 'zürich.test-€😀', s2: 'zürich.test',
    },
  ];
  for (const c of cases) {
    const m = readPageMessage(c.text);
    assert.ok(m, `${c.name}: not accepted by the agent's header check`);
    assert.equal(c.text.slice(0, 2), '!!', c.name);
    assert.deepEqual([m.group, m.code, m.segment1, m.segment2], [c.group, c.code, c.s1, c.s2], c.name);
  }
  assert.equal(versionRequest(500, 599), '!!010100024909020023500599');
  assert.throws(() => buildPageMessage({ group: '12', segment1: 'x'.repeat(980) }), /too long/);
  assert.throws(() => buildPageMessage({ group: '12', segment1: 'é'.repeat(490) }), /too long/);
  assert.doesNotThrow(() => buildPageMessage({ group: '12', segment1: 'é'.repeat(489) }));
  assert.throws(() => buildPageMessage({ group: '1' }), /group/);
  assert.throws(() => sitePermissionRequest('', '/'), /empty/);
});

test('speed test queries are read by the agent with the values the form chose', () => {
  const cases = [
    { form: { direction: 'both', sessions: 1, transport: 'socket', durationMs: 8000 },
      want: { dodownload: 'yes', doupload: 'yes', displayspeed: 'app', downtype: 'socket', uptype: 'socket', testtime: '8000' } },
    { form: { direction: 'down', sessions: 4, transport: 'http', durationMs: 3000 },
      want: { dodownload: 'yes', doupload: 'no', displayspeed: 'end', numsockets: '4', numusockets: '4', downtype: 'http', uptype: 'http' } },
    { form: { direction: 'up', sessions: 2, transport: 'socket', durationMs: 60000 },
      want: { dodownload: 'no', doupload: 'yes', numsockets: '2', numusockets: '2', testtime: '60000' } },
    // Round trips under load are the agent's default: only "off" is said.
    { form: { direction: 'both', sessions: 1, transport: 'socket', durationMs: 8000, latency: true },
      want: { latency: '(default)' } },
    { form: { direction: 'both', sessions: 1, transport: 'socket', durationMs: 8000, latency: false },
      want: { latency: 'no' } },
  ];
  for (const { form, want } of cases) {
    const q = speedTestQuery({ ...form, server: '127.0.0.1:8080', sid: 'web-1' });
    const label = JSON.stringify(form);
    const read = (name) => agentGetParam(q, name, '(default)');
    assert.equal(read('testtype'), 'speed', label);
    assert.equal(read('testto'), '127.0.0.1:8080', label);
    assert.equal(read('sid'), 'web-1', label);
    for (const [k, v] of Object.entries(want)) assert.equal(read(k), v, `${label}: ${k}`);
    // The agent reads the whole message; the header must not disturb it.
    assert.equal(agentGetParam(testRequest(q), 'testtype', ''), 'speed');
  }
});

test('queries the agent would misread are refused before they are sent', () => {
  const bad = [
    [{ server: '127.0.0.1:8080&testtype=route' }, /test server/],
    [{ server: 'host,other' }, /test server/],
    [{ server: '127.0.0.1:70000' }, /test server/],
    [{ sessions: 0 }, /sessions/],
    [{ sessions: 1.5 }, /sessions/],
    [{ durationMs: 500 }, /duration/],
    [{ direction: 'sideways' }, /direction/],
    [{ transport: 'udp' }, /transport/],
    [{ sid: 'a&b' }, /session id/],
  ];
  const ok = { server: '127.0.0.1:8080', sid: 's1', direction: 'both', sessions: 1, transport: 'socket', durationMs: 8000 };
  for (const [change, error] of bad) {
    assert.throws(() => speedTestQuery({ ...ok, ...change }), error, JSON.stringify(change));
  }
  // A name found inside a longer one would hand the agent the wrong value.
  assert.throws(() => buildQuery([['testid', '5'], ['id', '7']]), /read wrongly/);
  assert.throws(() => buildQuery([['a', 'x,y']]), /cannot be sent/);
  assert.deepEqual(parseServerAddress('[::1]:8080'), { host: '[::1]', port: 8080, text: '[::1]:8080' });
  assert.equal(parseServerAddress('example.test').port, null);
});

test('agent messages mean what the page shows', () => {
  const refusalText = 'Web tests for public users have not been permitted. To learn why please contact the test provider. To learn more about this click here.';
  const cases = [
    ['%%030100024901020000' + '5.67', {}, { type: 'version', version: '5.67' }],
    ['%%010100099901020000' + '5.67', {}, { type: 'version', version: '5.67' }],
    ['%%010100025101000000', {}, { type: 'no-update' }],
    ['%%010100020001020000v=516', {}, { type: 'permitted', protocol: '516' }],
    ['%%010100020101020000v=516', { awaiting: 'permission' }, { type: 'permitted', protocol: '516' }],
    ['%%010100020101020000The test server cannot be reached.', { awaiting: 'permission' }, { type: 'notice', text: 'The test server cannot be reached.' }],
    ['%%010100020101020000v=516', {}, { type: 'notice', text: 'v=516' }],
    ['%%010100050501020155' + refusalText + 'https://help.example/ec_515.html', {},
      { type: 'refused', code: 505, text: refusalText, link: 'https://help.example/ec_515.html' }],
    ['%%010100050401020000Unknown Mayhost Response', {}, { type: 'refused', code: 504, text: 'Unknown Mayhost Response', link: null }],
    ['%%010100055101020093An update to the test environment is required. Click here for information http://h/soupdate.html?cv=567&min=600&max=700', {},
      { type: 'update-required', text: 'An update to the test environment is required. Click here for information', link: 'http://h/soupdate.html?cv=567&min=600&max=700' }],
    ['%%010100010100020000', {}, { type: 'started', text: '' }],
    ['%%010100010100000000', {}, { type: 'state', state: 1 }],
    ['%%010100010200000000', {}, { type: 'state', state: 2 }],
    ['%%010100010300000000', {}, { type: 'state', state: 3 }],
    ['%%010100010101020000', {}, { type: 'next-direction' }],
    ['%%010100010201020000', {}, { type: 'unknown-test' }],
    ['%%010100010401020023042cbw=93400&d=u', {}, { type: 'progress', percent: 42, rateKbps: 93400, direction: 'u', fields: { cbw: '93400', d: 'u' } }],
    ['%%010100010401020023007cbw=-1&d=d', {}, { type: 'progress', percent: 7, rateKbps: null, direction: 'd', fields: { cbw: '-1', d: 'd' } }],
    ['%%010100010401020023095', {}, { type: 'progress', percent: 95, rateKbps: null, direction: null, fields: {} }],
    // The firewall test's progress carries its counts and the port being tried.
    ['%%010100010401020023045po=3&pb=1&info=443 TCP&tgt=&tpp=2', {},
      { type: 'progress', percent: 45, rateKbps: null, direction: null, fields: { po: '3', pb: '1', info: '443 TCP', tgt: '', tpp: '2' } }],
    ['%%010100010401020023030cbw=1900&tc=3&tbw=2000000&abw=1900000&ls=5.00&tpktps=250&apktps=238&d=d', {},
      { type: 'progress', percent: 30, rateKbps: 1900, direction: 'd',
        fields: { cbw: '1900', tc: '3', tbw: '2000000', abw: '1900000', ls: '5.00', tpktps: '250', apktps: '238', d: 'd' },
        cycle: { count: 3, attemptedBps: 2000000, achievedBps: 1900000, loss: '5.00' } }],
    ['%%010100012001020000', {}, { type: 'no-report' }],
    ['%%030100012001020000&repid=1234', {}, { type: 'report', ids: ['1234'], keys: [''], gid: null, connection: null, proxy: null }],
    ['%%030100012001020000repid=77&gid=5&ct=--&pxy=0', {}, { type: 'report', ids: ['77'], keys: [''], gid: '5', connection: '--', proxy: '0' }],
    ['%%030100012001020000&repid=-1', {}, { type: 'report', ids: ['-1'], keys: [''], gid: null, connection: null, proxy: null }],
    // The key that reads a private report comes with its id; only a
    // hexadecimal one is taken, since it goes into links.
    ['%%030100012001020000repid=78&repkey=00ff9a&gid=5', {}, { type: 'report', ids: ['78'], keys: ['00ff9a'], gid: '5', connection: null, proxy: null }],
    ['%%030100012001020000&repid=79&repkey=x"><b', {}, { type: 'report', ids: ['79'], keys: [''], gid: null, connection: null, proxy: null }],
    // The audit is free text: '&' and '=' inside it belong to it.
    ['%%010100015001020000&ad=\nSpeed Test Audit\nA & B = C\n', {}, { type: 'audit', text: '\nSpeed Test Audit\nA & B = C\n' }],
    ['%%010100040001020000Downstream Initialisation Failed', {}, { type: 'error', text: 'Downstream Initialisation Failed', severity: 'error' }],
    ['%%010100050001020000The test is busy.', {}, { type: 'error', text: 'The test is busy.', severity: 'failure' }],
    ['Speed test created', {}, { type: 'text', text: 'Speed test created' }],
    ['NumSessionsUp: 4', {}, { type: 'sessions', direction: 'u', sessions: 4 }],
    // A header with a letter in it is not a header.
    ['%%0101000104010200x3050', {}, { type: 'text', text: '%%0101000104010200x3050' }],
    ['%%010100110008020000' + '0204', {}, { type: 'status', kind: '02', status: '04' }],
  ];
  for (const [text, context, want] of cases) {
    assert.deepEqual(interpret(parseAgentMessage(text), context), want, text.slice(0, 60));
  }
});

test('report links carry the key their id came with, and no key from an older agent or server', () => {
  const base = 'http://127.0.0.1:8080';
  const report = interpret(parseAgentMessage('%%030100012001020000repid=7,8&repkey=ab12,&gid=1'));
  assert.deepEqual(report.keys, ['ab12', '']);
  assert.equal(reportLinks(base, '7', report.keys[0]).view, `${base}/reports/7?key=ab12`);
  assert.equal(reportLinks(base, '7', report.keys[0]).json, `${base}/api/reports/7?key=ab12`);
  assert.equal(reportLinks(base, '8', report.keys[1]).view, `${base}/reports/8`);
  const old = interpret(parseAgentMessage('%%030100012001020000&repid=9'));
  assert.equal(reportLinks(base, '9', old.keys[0]).view, `${base}/reports/9`);
});

test('results split into directions, and file data with a long header keeps its segments', () => {
  const first = interpret(parseAgentMessage('%%010100010701020000100&dir=d&bw=93000&qos=96.4&init=01'));
  assert.equal(first.type, 'result');
  assert.equal(first.more, true);
  assert.deepEqual(first.pairs.slice(0, 2), [['dir', 'd'], ['bw', '93000']]);
  const last = interpret(parseAgentMessage('%%010100010701020000100&dir=u&rsam=3,4,5'));
  assert.equal(last.more, false);
  assert.equal(last.fields.rsam, '3,4,5');
  const empty = interpret(parseAgentMessage('%%010100010701020000'));
  assert.deepEqual(empty.pairs, []);

  // An end offset of 1000 or more carries all its digits.
  const meta = `msgtype=filedata&filename=/spindra/${'p'.repeat(990)}&format=string&length=4&chunkstart=0&chunksize=4&eof=yes&data=`;
  const text = `%%010100020021020${meta.length + 20}${meta}DATA`;
  const file = interpret(parseAgentMessage(text));
  assert.equal(file.type, 'file');
  assert.equal(file.data, 'DATA');
  assert.equal(file.meta.eof, 'yes');
  const short = '%%010100020021020' + String('msgtype=filedata&length=2&data='.length + 20).padStart(3, '0') + 'msgtype=filedata&length=2&data=ok';
  assert.equal(interpret(parseAgentMessage(short)).data, 'ok');
});

test('DataTimes become a throughput series in Mbps', () => {
  // 1250 bytes every ms is 10 Mbps.
  const steady = { dtt: Array.from({ length: 100 }, (_, i) => i + 1).join(','), dtb: Array(100).fill(1250).join(',') };
  const s = throughputSeries(dataTimes(steady), { binMs: 20 });
  assert.equal(s.bins.length, 5);
  for (const b of s.bins) assert.ok(Math.abs(b.mbps - 10) < 1e-9, JSON.stringify(b));

  // A short last bin is rated over the time it covers, not the full width;
  // one shorter than half a bin joins the bin before it.
  const cut = [
    { dtt: '0,10,20,35', bins: [[0, 20, 2500], [20, 36, 2500]] },
    { dtt: '0,10,20,25', bins: [[0, 26, 5000]] },
    { dtt: '5', bins: [[5, 6, 1250]] },
  ];
  for (const c of cut) {
    const got = throughputSeries(dataTimes({ dtt: c.dtt, dtb: c.dtt.split(',').map(() => 1250).join(',') }), { binMs: 20 });
    assert.deepEqual(got.bins.map((b) => [b.startMs, b.endMs]), c.bins.map(([a, b]) => [a, b]), c.dtt);
    got.bins.forEach((b, i) => {
      const [from, to, bytes] = c.bins[i];
      assert.ok(Math.abs(b.mbps - (bytes * 8) / ((to - from) * 1000)) < 1e-9, `${c.dtt}: bin ${i}`);
    });
  }

  const cases = [
    { name: 'unequal lists are cut', f: { dtt: '1,2,3', dtb: '10,20' }, want: [[1, 10], [2, 20]] },
    { name: 'out of order entries are dropped', f: { dtt: '1,5,3,6', dtb: '1,2,3,4' }, want: [[1, 1], [5, 2], [6, 4]] },
    { name: 'error from the getter', f: { dtt: 'error', dtb: 'error' }, want: [] },
    { name: 'missing', f: {}, want: [] },
  ];
  for (const c of cases) assert.deepEqual(dataTimes(c.f).map((p) => [p.ms, p.bytes]), c.want, c.name);
  assert.deepEqual(throughputSeries([]).bins, []);
  // Whatever the span, a chart gets a bounded number of bars.
  const long = { dtt: Array.from({ length: 3000 }, (_, i) => i * 10).join(','), dtb: Array(3000).fill(100).join(',') };
  const bins = throughputSeries(dataTimes(long)).bins.length;
  assert.ok(bins >= 20 && bins <= 70, `${bins} bins`);
});

test('every result key has a readable label; unmeasured and unknown keys still show', () => {
  const seen = new Set();
  for (const k of RESULT_KEYS) {
    assert.ok(k.label && k.label !== k.key, `${k.key} lacks a label`);
    assert.ok(!seen.has(k.key), `${k.key} twice`);
    seen.add(k.key);
  }
  const rows = describeResult([['bw', '93400'], ['qos', 'error'], ['dir', 'u'], ['rsam', '3,4'], ['newkey', '1'], ['rbrpct', '-1']]);
  assert.deepEqual(rows.map((r) => [r.key, r.value, r.unit]), [
    ['bw', '93.4 Mbps', ''],
    ['qos', 'not measured', ''],
    ['dir', 'Upload', ''],
    ['rsam', '3, 4', 'ms'],
    ['newkey', '1', ''],
    ['rbrpct', 'none', ''],
  ]);
  const rates = [[0, '0 Kbps'], [999, '999 Kbps'], [1000, '1.00 Mbps'], [12345, '12.3 Mbps'], [250000, '250 Mbps'], [2500000, '2.50 Gbps'], [-1, 'not available']];
  for (const [v, want] of rates) assert.equal(formatRate(v), want, String(v));
});

test('round trips under load read as the agent sends them, and a result without them reads as before', () => {
  const fields = {
    lrtt: '203.4', lrtt90: '210.0', irtt: '1.2', linc: '202.2', rpm: '295', lmeth: 'udp', lnum: '3', llost: '1',
    lst: '0,100,200,150,301', lsr: '200.0,-1,203.4,1,210.0,999',
  };
  // Unequal lists are cut to the shorter one; a point out of order is dropped.
  assert.deepEqual(loadedRoundTrips(fields), [
    { ms: 0, rttMs: 200 }, { ms: 100, rttMs: null }, { ms: 200, rttMs: 203.4 }, { ms: 301, rttMs: 210 },
  ]);
  const s = summary(fields);
  assert.deepEqual([s.loadedMs, s.loaded90Ms, s.idleMs, s.increaseMs, s.rpm], [203.4, 210, 1.2, 202.2, 295]);
  // An increase may be negative; junk is not a number.
  assert.equal(summary({ linc: '-0.3' }).increaseMs, -0.3);
  assert.equal(summary({ lrtt: '1e9' }).loadedMs, null);
  const without = summary({ bw: '1000', rmin: '3' });
  assert.deepEqual([without.loadedMs, without.idleMs, without.rpm], [null, null, null]);
  assert.deepEqual(loadedRoundTrips({ bw: '1000' }), []);
  const rows = describeResult([['lrtt', '203.4'], ['rpm', '295'], ['lmeth', 'udp'], ['lsr', '1.5,-1']]);
  assert.deepEqual(rows.map((r) => [r.key, r.value, r.unit]), [
    ['lrtt', '203.4', 'ms'],
    ['rpm', '295', 'round trips per minute'],
    ['lmeth', 'UDP', ''],
    ['lsr', '1.5, -1', 'ms'],
  ]);
});

test('chart axes: round maxima and second ticks that leave room for the unit', async () => {
  const { niceMax, timeTicks } = await import('../web/js/charts.js');
  for (const [v, want] of [[0, 1], [-3, 1], [0.7, 1], [1, 1], [1.01, 2], [7.3, 10], [110, 200], [5000, 5000]]) {
    assert.equal(niceMax(v), want, String(v));
  }
  const cases = [
    { span: 8000, max: 8, labels: ['0', '1', '2', '3', '4', '5', '6', '7'] },
    { span: 3000, max: 8, labels: ['0', '0.5', '1', '1.5', '2', '2.5'] },
    { span: 96, max: 8, labels: ['0', '0.02', '0.04', '0.06', '0.08'] },
    { span: 60000, max: 4, labels: ['0', '15', '30', '45'] },
  ];
  for (const c of cases) {
    const ticks = timeTicks(c.span, c.max);
    assert.deepEqual(ticks.map((t) => t.label), c.labels, `${c.span} ms`);
    assert.ok(ticks.every((t) => t.at >= 0 && t.at < 0.95), `${c.span} ms: a tick under the unit`);
  }
});
