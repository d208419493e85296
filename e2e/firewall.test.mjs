// The firewall test from a page's point of view: a WebSocket client asks the
// real agent for a firewall test against the real test server on loopback and
// reads progress, the open and blocked lists, the audit and the report ids; the
// group reports are stored on the test server. Pages that ask for too much, or
// for a host the test server does not name, are refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { agentBin, freePort, requirePrerequisites, startAgent, startTestServer, testServerBin } from './lib/procs.mjs';
import { httpGet } from './lib/http.mjs';
import { openPermittedPage } from './lib/page.mjs';
import { pageMessage, resultFields as fields } from './lib/page-message.mjs';

const missing = [!agentBin && 'OMBREL_BIN', !testServerBin && 'OMBREL_TESTSERVER_BIN'].filter(Boolean);
const skip = requirePrerequisites(missing);

const REPORT_IDS = '%%030100012001020000';
const RESULT = '%%010100010701020000';
const INVALID = '%%010100040001020000The parameters used for the test are invalid. Please contact the test provider and report the issue.';

let server;
let agent;
before(async () => {
  if (skip) return;
  // 127.0.0.2 is a host the server names besides itself.
  server = await startTestServer({ args: ['--firewall-target', '127.0.0.2'] });
  agent = await startAgent();
});
after(async () => {
  await agent?.stop();
  await server?.stop();
});

async function runFirewall(testports, extra = [], timeoutMs = 60000) {
  const page = await openPermittedPage(agent.port, server.hostPort);
  try {
    const query = ['testtype=firewall', `testto=${server.hostPort}`, 'sid=e2e-fw', `testports=${testports}`, ...extra].join('&');
    page.send(pageMessage('12', 0, '', query));
    const repid = await page.waitFor((m) => m.startsWith(REPORT_IDS) || m === INVALID, timeoutMs);
    // Whatever follows the first answer has had a moment to arrive.
    await new Promise((r) => setTimeout(r, 100));
    return { repid, messages: [...page.messages] };
  } finally {
    page.close();
  }
}

test('ports the server opens are open, ports it refuses are blocked, and each group report is stored', { skip, timeout: 120000 }, async () => {
  const [tcp, udp] = [await freePort(), await freePort()];
  // The server never opens its own HTTP port for a probe: that one is blocked.
  const groups = `+${tcp}/0/tcp/2+${server.port}/0/TCP/1+${udp}/0/udp/2+`;
  const { repid, messages: m } = await runFirewall(groups, ['testid=9']);
  assert.ok(m.includes('Firewall test created'), 'creation text');
  assert.ok(m.includes('%%010100010100020000ptbt=3'), 'start message with the port count');
  const progress = m.filter((x) => x.startsWith('%%010100010401020023'));
  assert.ok(progress.some((x) => x.includes(`&info=${tcp} TCP&tgt=&tpp=2`)), 'progress names the port being tested');
  const last = progress.at(-1);
  assert.match(last, /^%%010100010401020023100po=2&pb=1&blk=comp&kvrids=\d+\|\d+\|\d+$/);
  const result = m.find((x) => x.startsWith(RESULT));
  assert.equal(result, `${RESULT}op=${tcp}:TCP;${udp}:UDP&bp=${server.port}:TCP&popen=2&pblock=1`);
  const audit = m.find((x) => x.startsWith('%%010100015001020000&ad='));
  assert.ok(audit && audit.includes('Firewall Test Audit') && audit.includes('error=ownport'), 'audit');

  // The page is shown the last group's report; every group was stored.
  const id = Number(fields(repid.slice(20)).repid);
  const ids = last.split('kvrids=')[1].split('|').map(Number);
  assert.equal(id, ids[2]);
  const stored = await Promise.all(ids.map((i) => httpGet(`${server.origin}/api/reports/${i}`)));
  const reports = stored.map((s) => { assert.equal(s.status, 200); return JSON.parse(s.body); });
  assert.deepEqual(reports.map((r) => r.plugin), ['firewall', 'firewall', 'firewall']);
  assert.equal(reports[0].fields['firewall.ports'], String(tcp));
  assert.equal(reports[0].fields['firewall.protocol'], 'tcp');
  assert.equal(reports[0].fields['firewall.popen'], '1');
  assert.equal(reports[0].fields.testspecid, '9');
  assert.equal(reports[1].fields['firewall.pblocklist'], `${server.port},`);
  assert.equal(reports[2].fields['firewall.protocol'], 'udp');
  assert.match(reports[2].fields['detail.times'], new RegExp(`^p=${udp}U,\\d+,\\d+$`));
});

test('a host the server names is probed directly; one the page chose is refused', { skip, timeout: 60000 }, async () => {
  const listener = net.createServer((s) => s.destroy());
  await new Promise((r) => listener.listen(0, '127.0.0.2', r));
  const port = listener.address().port;
  try {
    const named = await runFirewall(`${port}/${port + 1}/tcp/1//500//127.0.0.2`);
    const result = named.messages.find((x) => x.startsWith(RESULT));
    assert.equal(result, `${RESULT}op=${port}:TCP&bp=${port + 1}:TCP&popen=1&pblock=1`);

    // A page-chosen host would make every permitted site a scanner of the
    // user's network: the test fails before any probe.
    const foreign = await runFirewall(`${port}/0/tcp/1//500//127.0.0.3`);
    assert.ok(foreign.messages.some((x) => x.includes('Testing to this server is forbidden')), foreign.messages.join('\n'));
    assert.ok(foreign.messages.includes(`${RESULT}op=&bp=&popen=0&pblock=0`));
    assert.equal(foreign.repid, `${REPORT_IDS}&repid=0`);
  } finally {
    listener.close();
  }
});

test('group texts beyond the limits or malformed are refused with a reason', { skip, timeout: 60000 }, async () => {
  const cases = [
    ['80/0/tcp/21', "probes per port '21'"],
    ['1/2000/tcp/1', 'more than 1024 ports'],
    ['80/0/tcp/1//60001', "timeout '60001'"],
    ['80/0/tcp/1+ 443/0/tcp/1', 'white space'],
    ['x/0/tcp/1', "first port 'x'"],
  ];
  for (const [groups, reason] of cases) {
    const { repid, messages } = await runFirewall(groups, [], 20000);
    assert.equal(repid, INVALID, groups);
    assert.ok(messages.some((x) => x.startsWith('Firewall port groups refused: ') && x.includes(reason)),
      `${groups}: ${messages.join('\n')}`);
    assert.ok(!messages.some((x) => x.startsWith('%%010100010100020000')), 'never started');
  }
});
