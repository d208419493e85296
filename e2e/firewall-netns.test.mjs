// The firewall engine through a router namespace whose nftables rules drop
// and reject some TCP and UDP ports (e2e/netns/firewall_lab.sh): the blocked
// list equals the rules, and ncat from the same namespace agrees. Skipped only
// where this machine refuses to make network namespaces; a lab tool or
// package that is missing fails the test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { requirePrerequisites } from './lib/procs.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binaryDir = process.env.OMBREL_BINARY_DIR;
const script = path.resolve(here, 'netns', 'firewall_lab.sh');

test('ports the router drops or rejects are exactly the blocked ones, and ncat agrees', { skip: requirePrerequisites([!binaryDir && 'OMBREL_BINARY_DIR']), timeout: 300000 }, (t) => {
  const run = spawnSync(script, [binaryDir], { encoding: 'utf8', timeout: 290000 });
  const output = `${run.stdout}${run.stderr}`;
  if (run.status === 77) {
    assert.match(output, /^SKIP: this machine cannot make network namespaces: ip netns add refused/m, output);
    t.skip(output.trim());
    return;
  }
  assert.equal(run.error, undefined, `the script did not run: ${run.error}`);
  assert.equal(run.status, 0, output);
  t.diagnostic(output.trim());
});
