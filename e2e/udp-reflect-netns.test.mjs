// Forged-source datagrams from a raw socket in a network namespace against
// every UDP port of the reference test server (e2e/netns/udp_reflect_lab.sh):
// none may send the victim more than the requests carried. Skipped only where
// this machine refuses to make network namespaces.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { requirePrerequisites } from './lib/procs.mjs';

// This module's folder (import.meta.dirname needs a newer Node than Debian's).
const here = path.dirname(fileURLToPath(import.meta.url));

const binaryDir = process.env.OMBREL_BINARY_DIR;
const script = path.resolve(here, 'netns', 'udp_reflect_lab.sh');

test('no UDP port answers a forged source with more than it sent', { skip: requirePrerequisites([!binaryDir && 'OMBREL_BINARY_DIR']), timeout: 180000 }, (t) => {
  const run = spawnSync(script, [binaryDir], { encoding: 'utf8', timeout: 170000 });
  const output = `${run.stdout}${run.stderr}`;
  if (run.status === 77) {
    assert.match(output, /^SKIP: this machine cannot make network namespaces/m, output);
    t.skip(output.trim());
    return;
  }
  assert.equal(run.error, undefined, `the script did not run: ${run.error}`);
  assert.equal(run.status, 0, output);
  // Every port was tried.
  for (const name of ['capacity info, short form', 'voip downstream', 'voip upstream pages', 'latency echo', 'sip, two bytes']) {
    assert.match(output, new RegExp(`^(NOTE: )?${name} sent=`, 'm'), output);
  }
  t.diagnostic(output.trim());
});
