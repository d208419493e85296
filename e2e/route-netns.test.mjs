// The route engine on a lab chain client - r1 - r2 - r3 - server of network
// namespaces with a known delay in r2 (e2e/netns/route_chain.sh), beside
// traceroute and mtr in the same run: the same hops, the delay seen behind
// r2, a silent hop, and the unprivileged datagram socket giving the same
// hops as the raw one. Skipped only where this machine refuses to make
// network namespaces; a missing lab tool fails the test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { requirePrerequisites } from './lib/procs.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binaryDir = process.env.OMBREL_BINARY_DIR;
const script = path.resolve(here, 'netns', 'route_chain.sh');
const delay = 10;

function cases(output) {
  const out = {};
  for (const line of output.split('\n')) {
    if (!line.startsWith('case=')) continue;
    const fields = Object.fromEntries(line.split(' ').map((kv) => kv.split('=')));
    out[fields.case] = fields;
  }
  return out;
}

test('hops equal traceroute and mtr; delay, silent hop, unprivileged socket, DSCP, loss and unreachable as configured', { skip: requirePrerequisites([!binaryDir && 'OMBREL_BINARY_DIR']), timeout: 120000 }, (t) => {
  const run = spawnSync(script, [binaryDir, String(delay)], { encoding: 'utf8', timeout: 110000 });
  const output = `${run.stdout}${run.stderr}`;
  if (run.status === 77) {
    assert.match(output, /^SKIP: this machine cannot make network namespaces: ip netns add refused/m, output);
    t.skip(output.trim());
    return;
  }
  assert.equal(run.error, undefined, `the script did not run: ${run.error}`);
  assert.equal(run.status, 0, output);
  t.diagnostic(output.trim());
  const c = cases(output);
  for (const name of ['plain', 'unprivileged', 'silent']) {
    assert.ok(c[name], `case ${name} in ${output}`);
    assert.equal(c[name].ombrel, c[name].traceroute, `${name}: hops against traceroute`);
    assert.equal(c[name].ombrel, c[name].mtr, `${name}: hops against mtr`);
    assert.equal(c[name].ombrel.split(',').length, 4, `${name}: four hops`);
    // Hops 1 and 2 answer before the delay; r3 and the server answer through
    // r2, which holds each direction for the delay. The least round trip is
    // the path's own; the average also carries this machine's load.
    const min = c[name].min.split(',').map(Number);
    for (const [i, want] of [[1, 0], [2, 2 * delay], [3, 2 * delay]]) {
      assert.ok(Math.abs(min[i] - want) <= 1, `${name}: hop ${i + 1} least round trip ${min[i]} ms, configured ${want} ms`);
    }
  }
  assert.equal(c.plain.mode, 'raw');
  assert.equal(c.unprivileged.mode, 'datagram');
  assert.equal(c.unprivileged.ombrel, c.plain.ombrel, 'the datagram socket finds the same hops');
  assert.equal(c.silent.ombrel.split(',')[0], '-', 'the silent hop has no address');
  // r1 rewrites the DSCP of what it forwards to EF: r1 quotes the probe as
  // sent, r2 and r3 as rewritten; the destination's echo reply quotes nothing.
  assert.equal(c.dscp.dsf, '0,184,184,-1', 'DSCP seen per hop');
  const loss = c.loss.loss.split(',').map(Number);
  assert.ok(loss[2] > 0 && loss[2] < 1000, `r3 drops about half its answers: loss ${loss[2]} per mille`);
  assert.equal(loss[0] + loss[1], 0, 'the hops before it lose nothing');
  assert.equal(c.unreachable.ombrel, c.unreachable.traceroute, 'the route ends at the router that called the destination unreachable');
});
