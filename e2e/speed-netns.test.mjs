// The speed engine over a rate-limited link between two network namespaces
// joined by a router namespace that adds the delay
// (e2e/netns/speed_shaped_link.sh), beside iperf3 on the same link; skipped
// where namespaces cannot be made.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// This module's folder (import.meta.dirname needs a newer Node than Debian's).
const here = path.dirname(fileURLToPath(import.meta.url));

const binaryDir = process.env.OMBREL_BINARY_DIR;
const script = path.resolve(here, 'netns', 'speed_shaped_link.sh');

test('download and upload bw lie within 10 % of what a 100 Mbit/s link with a 20 ms round trip carries', { skip: !binaryDir && 'needs OMBREL_BINARY_DIR', timeout: 180000 }, (t) => {
  const run = spawnSync(script, [binaryDir, '100', '8', '20'], { encoding: 'utf8', timeout: 170000 });
  const output = `${run.stdout}${run.stderr}`;
  if (run.status === 77) {
    t.skip(output.trim());
    return;
  }
  assert.equal(run.status, 0, output);
  t.diagnostic(output.trim());
});
