// The DHCP engine against real DHCP servers and a scripted hostile one, in a
// client and a server namespace joined at layer 2 by a veth pair
// (e2e/netns/dhcp_lab.sh, one lab per case, removed on every way out).
// Skipped only where this machine refuses to make network namespaces; a
// missing server package or tool fails the case.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { requirePrerequisites } from './lib/procs.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binaryDir = process.env.OMBREL_BINARY_DIR;
const script = path.resolve(here, 'netns', 'dhcp_lab.sh');

function lab(t, scenario) {
  const run = spawnSync(script, [binaryDir, scenario], { encoding: 'utf8', timeout: 110000 });
  const output = `${run.stdout}${run.stderr}`;
  if (run.status === 77) {
    assert.match(output, /^SKIP: this machine cannot make network namespaces: ip netns add refused/m, output);
    t.skip(output.trim());
    return null;
  }
  assert.equal(run.error, undefined, `the lab did not run: ${run.error}`);
  assert.equal(run.status, 0, output);
  t.diagnostic(output.trim());
  const line = /^RESULT (.*)$/m.exec(run.stdout);
  assert.ok(line, output);
  return Object.fromEntries(line[1].split(' ').map((kv) => kv.split(/=(.*)/s).slice(0, 2)));
}

const skip = requirePrerequisites([!binaryDir && 'OMBREL_BINARY_DIR']);
const options = { skip, timeout: 120000 };

// The lab itself checks the offered address against the range and the
// received options against an independent capture of the offer on the wire.
test('dnsmasq: an address from its range and exactly the options it sent', options, (t) => {
  const r = lab(t, 'dnsmasq');
  if (r) assert.equal(r.offer, '1');
});

test('isc-dhcp-server: an address from its range and exactly the options it sent', options, (t) => {
  const r = lab(t, 'dhcpd');
  if (r) assert.equal(r.offer, '1');
});

test('no server: "DHCP server not detected" after attempts x wait, and the test completes', options, (t) => {
  const r = lab(t, 'none');
  if (r) assert.deepEqual([r.state, r.offer], ['7', '0']);
});

test('a foreign transaction id, a truncated answer and an overlong option are ignored; the offer after them is taken', options, (t) => {
  const r = lab(t, 'hostile');
  if (r) assert.equal(r.optsrecvd, '53+54+1+51');
});

test('answers that are all unusable leave the wait to its deadline', options, (t) => {
  const r = lab(t, 'junk');
  if (r) assert.deepEqual([r.state, r.offer], ['7', '0']);
});

test('without the rights to the client port the test fails and says which are missing', options, (t) => {
  const r = lab(t, 'norights');
  if (r) assert.deepEqual([r.state, r.error], ['8', '-6']);
});
