// The route engine on a lab chain client - r1 - r2 - r3 - server of network
// namespaces with a known delay in r2 (e2e/netns/route_chain.sh), beside
// traceroute and mtr in the same run: the same hops, the delay seen behind
// r2, a silent hop, and the unprivileged datagram socket giving the same
// hops as the raw one. Then the whole bidirectional test through the agent
// and the test server: the server's trace back through the chain, and names
// of both runs' hops from the server's own hosts file. Skipped only where
// this machine refuses to make network namespaces; a missing lab tool fails
// the test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { labSkip, runLab } from './lib/lab.mjs';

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

test('hops equal traceroute and mtr; delay, silent hop, unprivileged socket, DSCP, loss and unreachable as configured', { skip: labSkip(), timeout: 180000 }, (t) => {
  const output = runLab(t, 'route_chain.sh', [String(delay)], 170000);
  if (output === null) return;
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
  // Ten pings a hop: each answer r3's rule dropped is 100 per mille of its loss.
  const loss = c.loss.loss.split(',').map(Number);
  assert.match(c.loss.drops, /^\d+$/, `r3's drop count: ${c.loss.drops}`);
  assert.equal(loss[2], Number(c.loss.drops) * 100, `r3 dropped ${c.loss.drops} of its ten answers`);
  assert.equal(loss[0] + loss[1], 0, 'the hops before it lose nothing');
  assert.equal(c.unreachable.ombrel, c.unreachable.traceroute, 'the route ends at the router that called the destination unreachable');

  const b = c.bidir;
  assert.ok(b, `case bidir in ${output}`);
  assert.equal(b.from, b.fromtraceroute, 'the server traces back through the hops traceroute finds from there');
  assert.equal(b.from.split(',').length, 4, 'r3, r2, r1 and the client');
  assert.equal(b.fromnames, b.fromwant, 'the server names the hops of its trace from its hosts file');
  // From the server r3 and r2 answer before the delay; r1 and the client
  // behind r2, which holds each direction. (How close to the delay a trace
  // comes is judged on the client's own cases above, beside mtr.)
  const fromMin = b.frommin.split(',').map(Number);
  for (const i of [0, 1]) assert.ok(fromMin[i] >= 0 && fromMin[i] < delay, `server-run hop ${i + 1} least round trip ${fromMin[i]} ms, before the delay`);
  for (const i of [2, 3]) assert.ok(fromMin[i] >= 2 * delay - 1, `server-run hop ${i + 1} least round trip ${fromMin[i]} ms, behind ${2 * delay} ms`);
  assert.equal(b.to, c.plain.ombrel, 'the agent traces the same hops as the command-line trace');
  assert.equal(b.tonames, b.towant, 'the look-ups name the hops from the server\'s hosts file');
  for (const id of b.repids.split(',')) assert.ok(Number(id) > 0, `report ids ${b.repids}`);
});
