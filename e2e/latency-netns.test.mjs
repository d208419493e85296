// Round trips under load over a 50 Mbit/s line whose queue sits in a router
// namespace between client and server (e2e/netns/latency_loaded_link.sh): a
// UDP flood fills a 200 ms queue with the download, and the loaded round
// trips grow by about that much. The suite runs the deep queue for 3 s; the
// shallow one (5 ms, staying near idle) runs by hand or in
// bench/latency_bench.sh, which also puts irtt beside both. Skipped only
// where this machine refuses to make network namespaces; a lab tool or
// package that is missing fails the test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { requirePrerequisites } from './lib/procs.mjs';

// This module's folder (import.meta.dirname needs a newer Node than Debian's).
const here = path.dirname(fileURLToPath(import.meta.url));

const binaryDir = process.env.OMBREL_BINARY_DIR;
const script = path.resolve(here, 'netns', 'latency_loaded_link.sh');

test('a full 200 ms queue shows as about 200 ms more round trip under load', { skip: requirePrerequisites([!binaryDir && 'OMBREL_BINARY_DIR']), timeout: 120000 }, (t) => {
  const run = spawnSync(script, [binaryDir, '200', '3'], { encoding: 'utf8', timeout: 110000 });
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
