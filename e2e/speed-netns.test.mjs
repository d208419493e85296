// The speed engine over a rate-limited link between two network namespaces
// joined by a router namespace that adds the delay
// (e2e/netns/speed_shaped_link.sh), beside iperf3 on the same link. Skipped
// only where this machine refuses to make network namespaces; a lab tool or
// package that is missing fails the test.
import { test } from 'node:test';
import { labSkip, runLab } from './lib/lab.mjs';

test('download and upload bw lie within 10 % of what a 100 Mbit/s link with a 20 ms round trip carries', { skip: labSkip(), timeout: 300000 }, (t) => {
  runLab(t, 'speed_shaped_link.sh', ['100', '8', '20'], 290000);
});
