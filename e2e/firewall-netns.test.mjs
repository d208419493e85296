// The firewall engine through a router namespace whose nftables rules drop
// and reject some TCP and UDP ports (e2e/netns/firewall_lab.sh): the blocked
// list equals the rules, and ncat from the same namespace agrees. Skipped only
// where this machine refuses to make network namespaces; a lab tool or
// package that is missing fails the test.
import { test } from 'node:test';
import { labSkip, runLab } from './lib/lab.mjs';

test('ports the router drops or rejects are exactly the blocked ones, and ncat agrees', { skip: labSkip(), timeout: 300000 }, (t) => {
  runLab(t, 'firewall_lab.sh', [], 290000);
});
