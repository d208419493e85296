// The DHCP engine against real DHCP servers and a scripted hostile one, in a
// client and a server namespace joined at layer 2 by a veth pair
// (e2e/netns/dhcp_lab.sh, one lab per case, removed on every way out).
// Skipped only where this machine refuses to make network namespaces; a
// missing server package or tool fails the case.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { agentBin, requirePrerequisites, testServerBin } from './lib/procs.mjs';
import { resultFields } from './lib/page-message.mjs';
import { labSkip, runLab } from './lib/lab.mjs';

const lab = (t, scenario) => runLab(t, 'dhcp_lab.sh', [scenario], 110000);

// The engine's result line of a lab run, as an object.
function result(stdout) {
  if (stdout === null) return null;
  const line = /^RESULT (.*)$/m.exec(stdout);
  assert.ok(line, stdout);
  return Object.fromEntries(line[1].split(' ').map((kv) => kv.split(/=(.*)/s).slice(0, 2)));
}

const options = { skip: labSkip(), timeout: 120000 };

// The lab itself checks the offered address against the range and the
// received options against an independent capture of the offer on the wire.
test('dnsmasq: an address from its range and exactly the options it sent', options, (t) => {
  const r = result(lab(t, 'dnsmasq'));
  if (r) assert.equal(r.offer, '1');
});

test('isc-dhcp-server: an address from its range and exactly the options it sent', options, (t) => {
  const r = result(lab(t, 'dhcpd'));
  if (r) assert.equal(r.offer, '1');
});

test('no server: "DHCP server not detected" after attempts x wait, and the test completes', options, (t) => {
  const r = result(lab(t, 'none'));
  if (r) assert.deepEqual([r.state, r.offer], ['7', '0']);
});

test('a foreign transaction id, a truncated answer and an overlong option are ignored; the offer after them is taken', options, (t) => {
  const r = result(lab(t, 'hostile'));
  if (r) assert.equal(r.optsrecvd, '53+54+1+51');
});

test('answers that are all unusable leave the wait to its deadline', options, (t) => {
  const r = result(lab(t, 'junk'));
  if (r) assert.deepEqual([r.state, r.offer], ['7', '0']);
});

test('without the rights to the client port the helper fails and says which are missing', options, (t) => {
  const r = result(lab(t, 'norights'));
  if (r) assert.deepEqual([r.state, r.error], ['8', '-6']);
});

test('a page asks the agent: offer, options, audit and report ids reach the page, and the report is stored', {
  skip: labSkip() || requirePrerequisites([!agentBin && 'OMBREL_BIN', !testServerBin && 'OMBREL_TESTSERVER_BIN']),
  timeout: 120000,
}, (t) => {
  const stdout = lab(t, 'agent');
  if (stdout === null) return;
  const line = /^PAGE (.*)$/m.exec(stdout);
  assert.ok(line, stdout);
  const { messages: m, report } = JSON.parse(line[1]);
  assert.ok(m.includes('%%010100010100020000'), 'start message');
  assert.ok(m.includes('%%010100010401020023100'), 'progress 100 %');
  const results = m.filter((x) => x.startsWith('%%010100010701020000100'));
  assert.equal(results.length, 1, m.join('\n'));
  const r = resultFields(results[0]);
  assert.equal(r.ip, '1');
  assert.equal(r.optreq, '1+3+6+15+28+51+54');
  assert.match(r.optrec, /^53(\+\d+)+$/);
  for (const code of ['1', '3', '6', '54']) assert.ok(r.optrec.split('+').includes(code), `option ${code} in ${r.optrec}`);
  const audit = m.find((x) => x.startsWith('%%010100015001020000&ad='));
  assert.ok(audit, 'audit message');
  // The agent holds no rights to the client port: its helper opened it.
  for (const text of ['\nDHCP Test Audit\n', 'Options Requested: 1+3+6+15+28+51+54\n', 'DHCP client port through ombrel-dhcp-helper\n',
    'Offered IP Address received\n', '\nDHCP test complete\n']) {
    assert.ok(audit.includes(text), `audit has ${JSON.stringify(text)}`);
  }
  const ids = m.find((x) => x.startsWith('%%020100012001020000&repid='));
  assert.match(ids ?? '', /^%%020100012001020000&repid=[1-9]\d*&repkey=[0-9a-f]{32}$/, m.join('\n'));
  assert.ok(report, 'the report was fetched from the test server');
  const stored = JSON.parse(report);
  const body = stored.raw_body;
  // The server reads the lists the page was sent: a '+' in them stays a '+'.
  assert.equal(stored.plugin, 'dhcp');
  assert.equal(stored.fields['dhcp.optsreq'], r.optreq);
  assert.equal(stored.fields['dhcp.optsrecvd'], r.optrec);
  assert.match(body, /plugin=dhcp&src=act&ip=[^&]*&pxy=n&testto=DHCPservers&testspecid=3&sid=e2e-dhcp/);
  assert.match(body, /&dhcp\.offer=y&dhcp\.optsreq=1%2B3%2B6%2B15%2B28%2B51%2B54&dhcp\.optsrecvd=53(%2B\d+)+&detail\.offer=y/);
});
