// The VoIP engine in network namespaces against independent peers:
// - streams, upstream and downstream, through a router that loses a known
//   share of their packets and delays a voice line's with a known jitter
//   (e2e/netns/voip_streams_link.sh): loss, both jitter forms, order and
//   discards against what the router did, and iperf3 -u at the same packet
//   rate agreeing on loss;
// - STUN against coturn and SIP against the reference server and kamailio
//   behind a masquerading router, with and without the kernel's SIP helper
//   (e2e/netns/voip_nat_lab.sh).
// Skipped only where this machine refuses to make network namespaces; a lab
// tool or package that is missing fails the test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { requirePrerequisites } from './lib/procs.mjs';

// This module's folder (import.meta.dirname needs a newer Node than Debian's).
const here = path.dirname(fileURLToPath(import.meta.url));

const binaryDir = process.env.OMBREL_BINARY_DIR;
const skip = requirePrerequisites([!binaryDir && 'OMBREL_BINARY_DIR']);

function runLab(t, script, args, timeoutMs) {
  const run = spawnSync(path.resolve(here, 'netns', script), [binaryDir, ...args], {
    encoding: 'utf8',
    timeout: timeoutMs,
  });
  const output = `${run.stdout}${run.stderr}`;
  // The scripts exit 77 only when "ip netns add" itself is refused.
  if (run.status === 77) {
    assert.match(output, /^SKIP: this machine cannot make network namespaces: ip netns add refused/m, output);
    t.skip(output.trim());
    return;
  }
  assert.equal(run.error, undefined, `the script did not run: ${run.error}`);
  assert.equal(run.status, 0, output);
  t.diagnostic(output.trim());
}

// About 27 s a direction: 20 s streams, the upstream's pages, the namespaces.
for (const direction of ['up', 'down']) {
  test(`${direction}stream through 0.5 % loss and 50 +- 30 ms of delay: loss, jitter, order and discards as the router applied them; iperf3 -u agrees on loss`, { skip, timeout: 120000 }, (t) => {
    runLab(t, 'voip_streams_link.sh', [direction, '1000', '20', '0.5', '50', '30'], 110000);
  });
}

test('STUN, SIP and a kamailio registrar through a masquerading router', { skip, timeout: 120000 }, (t) => {
  runLab(t, 'voip_nat_lab.sh', ['stun', 'sip', 'kamailio'], 110000);
});
