// The efficiency test, agent and page included, over a rate-limited link
// between two network namespaces joined by a router namespace that adds the
// delay (e2e/netns/efficiency_shaped_link.sh), beside iperf3 on the same
// link. Skipped only where this machine refuses to make network namespaces;
// a lab tool or package that is missing fails the test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { requirePrerequisites } from './lib/procs.mjs';

// This module's folder (import.meta.dirname needs a newer Node than Debian's).
const here = path.dirname(fileURLToPath(import.meta.url));

const binaryDir = process.env.OMBREL_BINARY_DIR;
const script = path.resolve(here, 'netns', 'efficiency_shaped_link.sh');

test('the achieved rate lies within 10 % of what a 100 Mbit/s link with a 20 ms round trip carries', { skip: requirePrerequisites([!binaryDir && 'OMBREL_BINARY_DIR']), timeout: 300000 }, (t) => {
  const run = spawnSync(script, [binaryDir, '100', '8', '20'], { encoding: 'utf8', timeout: 290000 });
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
