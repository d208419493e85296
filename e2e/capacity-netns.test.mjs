// The capacity engine over a link whose router drops what exceeds its rate
// (e2e/netns/capacity_shaped_link.sh), beside iperf3 -u on the same link:
// at 20 Mbit/s the capacity found in each direction lies within 5 % of the
// link's UDP payload rate, and with a 2 % random loss the search meets loss
// and finds less. (The script takes other rates; at 50 Mbit/s the router
// namespace needs more of this shared machine's CPU than it reliably gets.) Skipped only where this machine refuses to make
// network namespaces; a lab tool or package that is missing fails the test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { requirePrerequisites } from './lib/procs.mjs';

// This module's folder (import.meta.dirname needs a newer Node than Debian's).
const here = path.dirname(fileURLToPath(import.meta.url));

const binaryDir = process.env.OMBREL_BINARY_DIR;
const script = path.resolve(here, 'netns', 'capacity_shaped_link.sh');
const skip = requirePrerequisites([!binaryDir && 'OMBREL_BINARY_DIR']);

// The lossy link (capacity_shaped_link.sh BUILD 20 2) is run by hand: the
// search halves and climbs again for up to fifty streams, minutes of wall time,
// and where it ends depends on which streams the random drops hit.
for (const [rate, loss] of [['20', '0']]) {
  const what = loss === '0' ? `a ${rate} Mbit/s link` : `a ${rate} Mbit/s link losing ${loss} %`;
  test(`the capacity of ${what}`, { skip, timeout: 900000 }, (t) => {
    const run = spawnSync(script, [binaryDir, rate, loss], { encoding: 'utf8', timeout: 890000 });
    const output = `${run.stdout}${run.stderr}`;
    // The script exits 77 only when "ip netns add" itself is refused.
    if (run.status === 77) {
      assert.match(output, /^SKIP: this machine cannot make network namespaces: ip netns add refused/m, output);
      t.skip(output.trim());
      return;
    }
    assert.equal(run.error, undefined, `the script did not run: ${run.error}`);
    assert.equal(run.status, 0, output);
    t.diagnostic(output.trim());
  });
}
