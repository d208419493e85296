// The VoIP engine in network namespaces against independent peers:
// - the agent asked by pages for two tests at once, each streaming both ways
//   through a router that drops a counted share of the packets and delays
//   the rest with a known jitter (e2e/netns/voip_streams_link.sh): the loss
//   the page and the stored report give is exactly what the router dropped,
//   both jitter forms, discards and order against what it applied, and
//   iperf3 -u at the same packet rate agreeing on loss;
// - STUN against coturn and SIP against the reference server and kamailio
//   behind a masquerading router, with and without the kernel's SIP helper
//   (e2e/netns/voip_nat_lab.sh).
// Skipped only where this machine refuses to make network namespaces; a lab
// tool or package that is missing fails the test.
import { test } from 'node:test';
import { labSkip, runLab } from './lib/lab.mjs';

const skip = labSkip();

// About 35 s: two tests side by side, 20 s streams each way, the upstream's
// pages and the reports, the namespaces.
test('a dense and a voice line both ways through 0.5 % loss and 50 +- 30 ms of delay, through the agent and its page: loss exactly as the router dropped, jitter, discards and order as it applied them; iperf3 -u agrees on loss', { skip, timeout: 150000 }, (t) => {
  runLab(t, 'voip_streams_link.sh', ['1000', '20', '0.5', '50', '30'], 140000);
});

test('STUN, SIP and a kamailio registrar through a masquerading router', { skip, timeout: 120000 }, (t) => {
  runLab(t, 'voip_nat_lab.sh', ['stun', 'sip', 'kamailio'], 110000);
});
