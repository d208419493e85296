// Running one of the network-namespace labs (e2e/netns/*.sh), each of which
// makes its namespaces, runs its case and removes them on every way out.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { requirePrerequisites } from './procs.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binaryDir = process.env.OMBREL_BINARY_DIR;

// The labs need the build folder; without it the test fails (see
// requirePrerequisites).
export const labSkip = () => requirePrerequisites([!binaryDir && 'OMBREL_BINARY_DIR']);

// Runs `script` with the build folder and `args`; its output when it passed.
// A lab exits 77 only when this machine refuses to make a network namespace
// at all: that alone skips the test (and must say so); any other failure,
// a missing tool or package included, fails it with the lab's own words.
export function runLab(t, script, args, timeoutMs) {
  const run = spawnSync(path.resolve(here, '..', 'netns', script), [binaryDir, ...args], {
    encoding: 'utf8',
    timeout: timeoutMs,
    maxBuffer: 64 * 1024 * 1024,
  });
  const output = `${run.stdout}${run.stderr}`;
  if (run.status === 77) {
    assert.match(output, /^SKIP: this machine cannot make network namespaces: ip netns add refused/m, output);
    t.skip(output.trim());
    return null;
  }
  assert.equal(run.error, undefined, `the lab did not run: ${run.error}\n${output}`);
  assert.equal(run.status, 0, output);
  t.diagnostic(output.trim().slice(0, 8000));
  return run.stdout;
}
