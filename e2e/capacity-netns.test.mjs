// The capacity engine over a link whose router drops what exceeds its rate
// (e2e/netns/capacity_shaped_link.sh), beside iperf3 -u on the same link:
// at 20 Mbit/s the capacity found in each direction lies within 5 % of the
// link's UDP payload rate, and iperf3 -u loses under 1 % at 97 % of it and
// over 3 % at 110 %. Skipped only where this machine refuses to make network
// namespaces; a lab tool or package that is missing fails the test.
//
// Run by hand, outside the suite's time (minutes each):
//   sudo e2e/netns/capacity_shaped_link.sh BUILD 50     the same checks at 50 Mbit/s
//   sudo e2e/netns/capacity_shaped_link.sh BUILD 20 2   a 2 % random loss: the
//     cycles show lossy streams and the capacity found stays below the link's
// At 50 Mbit/s the router namespace also needs more of a shared CI machine's
// CPU than it reliably gets.
import { test } from 'node:test';
import { labSkip, runLab } from './lib/lab.mjs';

// The lossy link (capacity_shaped_link.sh BUILD 20 2) is run by hand: the
// search halves and climbs again for up to fifty streams, minutes of wall time,
// and where it ends depends on which streams the random drops hit.
test('the capacity of a 20 Mbit/s link', { skip: labSkip(), timeout: 900000 }, (t) => {
  runLab(t, 'capacity_shaped_link.sh', ['20', '0'], 890000);
});
