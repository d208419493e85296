// Soak: one agent and one reference test server run every kind that works on
// loopback in rotation for MINUTES minutes, sometimes two pages at once and
// sometimes a page that goes away mid-test, while the agent's and the
// server's resident memory, descriptors and threads are sampled every 10 s.
// A slow leak per test shows as a slope over the run or as figures that do
// not come back once the last test is over.
//
// node bench/soak.mjs MINUTES [--memory-verdict]
// (OMBREL_BIN and OMBREL_TESTSERVER_BIN name the binaries, as for e2e/.)
// Exits 1 when a test failed, when descriptors or threads do not come back
// to their start values, or (with --memory-verdict) when either memory slope
// is 1 MB/h or more.
import fs from 'node:fs';
import { freePort, residentKb, sleep, startAgent, startTestServer } from '../e2e/lib/procs.mjs';
import { openPermittedPage } from '../e2e/lib/page.mjs';
import { pageMessage } from '../e2e/lib/page-message.mjs';
import { httpGet } from '../e2e/lib/http.mjs';
import { record } from '../e2e/lib/record.mjs';
import { startStunPeer } from '../e2e/lib/stun-peer.mjs';

const minutes = Number(process.argv[2]);
if (!(minutes > 0 && minutes <= 24 * 60)) {
  console.error('usage: soak.mjs MINUTES [--memory-verdict] (1 to 1440 minutes)');
  process.exit(2);
}
const memoryVerdict = process.argv.includes('--memory-verdict');
const kSampleMs = 10000;
const kMemorySlopeLimitKbPerHour = 1024;
// Workers and sockets that a finished test leaves to the loop close a moment
// after its last message; the end figures wait this long at most for them.
const kSettleMs = 30000;

const REPORT_IDS = '%%030100012001020000';
const VOIP_REPORT_IDS = '%%020100012001020000';
const PROGRESS = '%%010100010401020023';

// Resident kB, descriptors and threads of a live process.
function figures(pid) {
  return {
    rssKb: residentKb(pid),
    fds: fs.readdirSync(`/proc/${pid}/fd`).length,
    threads: fs.readdirSync(`/proc/${pid}/task`).length,
  };
}

// Least-squares slope of ys over xs (per unit of x).
function slope(xs, ys) {
  const n = xs.length;
  if (n < 2) return 0;
  const mx = xs.reduce((a, b) => a + b, 0) / n;
  const my = ys.reduce((a, b) => a + b, 0) / n;
  let num = 0;
  let den = 0;
  for (let i = 0; i < n; i++) {
    num += (xs[i] - mx) * (ys[i] - my);
    den += (xs[i] - mx) ** 2;
  }
  return den === 0 ? 0 : num / den;
}

// The firewall test needs the server to open the ports it is asked for; two
// free ports a moment ago, one per protocol, as in the firewall e2e test.
async function firewallGroups(serverPort) {
  const [tcp, udp] = [await freePort(), await freePort()];
  return `+${tcp}/0/tcp/2+${serverPort}/0/TCP/1+${udp}/0/udp/2+`;
}

const server = await startTestServer({
  args: ['--xfer', '4000000000', '--capacity-maxbw', '250000', '--firewall-target', '127.0.0.2'],
});
const agent = await startAgent();
const stun = await startStunPeer();
// Whatever ends the soak (a crash of either process that leaves no figures to
// read, an interrupt), neither process outlives it.
process.on('exit', () => {
  for (const p of [agent, server]) {
    if (p.child.exitCode === null && p.child.signalCode === null) p.child.kill('SIGKILL');
  }
});
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(130));
const to = `127.0.0.1:${server.port}`;

// When recording seeds, the server's configuration, capability and ticket
// replies as the agent reads them.
if (process.env.OMBREL_RECORD_DIR) {
  for (const p of ['spindra/SpindraServer/kvr', 'spindra/SpindraServer/acmcaps', 'spindra/SpindraServer/ticket/ra']) {
    const answer = await httpGet(`${server.origin}/${p}`);
    record('server_config_reply_fuzz', answer.raw);
  }
}

// The kinds in rotation, each with the query its e2e test sends, kept short.
// `ids` is the start of the message that ends the test with its report ids.
const kinds = [
  { name: 'speed socket both ways', ids: REPORT_IDS, timeoutMs: 60000,
    query: async () => ['testtype=speed', `testto=${to}`, 'sid=soak-speed', 'testtime=1000',
      'rttnumtests1=1', 'rttnumtests2=1', 'rttnumtests=1', 'testid=7', 'groupid=-1'] },
  { name: 'speed http download', ids: REPORT_IDS, timeoutMs: 45000,
    query: async () => ['testtype=speed', `testto=${to}`, 'sid=soak-http', 'testtime=1000',
      'displayspeed=end', 'numsockets=2', 'downtype=http', 'doupload=no', 'rttnumtests1=1', 'groupid=5'] },
  { name: 'capacity', ids: REPORT_IDS, timeoutMs: 150000,
    query: async () => ['testtype=capacity', `testto=${to}`, 'sid=soak-capacity', 'udppacketsize=500',
      'udpinitialbandwidth=250', 'udpinitialubandwidth=250', 'udpmaxbandwidth=1000', 'udpmaxubandwidth=1000',
      'confirmations=1', 'losswait=100', 'testid=9', 'groupid=-1'] },
  { name: 'firewall', ids: REPORT_IDS, timeoutMs: 60000,
    query: async () => ['testtype=firewall', `testto=${to}`, 'sid=soak-fw',
      `testports=${await firewallGroups(server.port)}`, 'testid=9'] },
  { name: 'route', ids: REPORT_IDS, timeoutMs: 60000,
    query: async () => ['testtype=route', `testto=${to}`, 'sid=soak-route', 'bidirectional=no',
      'pingsperhop=3', 'nodetimeout=300', 'pingtimeout=1000', 'nullhop=2', 'groupid=-1'] },
  { name: 'voip', ids: VOIP_REPORT_IDS, timeoutMs: 40000,
    query: async () => ['testtype=voip', `testto=${to}`, 'sid=soak-voip', 'simulationseconds=2',
      'packetspersecond=50', 'bytesperpacket=160', 'siptests=RIBF', 'testid=-1', 'siptype=udp', 'r3=yes',
      'rttnumtests=2', 'stun=yes', 'stundomainname=127.0.0.1', `stunport=${stun.address().port}`] },
  { name: 'efficiency', ids: REPORT_IDS, timeoutMs: 60000,
    query: async () => ['testtype=efficiency', `testto=${to}`, 'sid=soak-eff', 'testtime=1000',
      'rttnumtests1=1', 'rttnumtests2=1', 'numsockets=1', 'testid=8'] },
];

const counts = new Map(kinds.map((k) => [k.name, { run: 0, failed: 0 }]));
const failures = [];

// One test on a page of its own; true when the page got its report ids with
// a stored report (an id above zero).
async function runKind(kind) {
  counts.get(kind.name).run++;
  let page;
  try {
    page = await openPermittedPage(agent.port, server.hostPort);
    page.send(pageMessage('12', 0, '', (await kind.query()).join('&')));
    const ids = await page.waitFor((m) => m.startsWith(kind.ids), kind.timeoutMs);
    const repid = /repid=(-?\d+)/.exec(ids);
    if (!repid || Number(repid[1]) <= 0) throw new Error(`no stored report: ${ids.slice(0, 200)}`);
    return true;
  } catch (err) {
    counts.get(kind.name).failed++;
    failures.push(`${new Date().toISOString()} ${kind.name}: ${String(err.message).slice(0, 600)}`);
    return false;
  } finally {
    page?.close();
  }
}

// A page that goes away once its speed test has started to download; the
// agent must end that test and free what it held. Not counted as a test.
let vanished = 0;
async function vanishingPage() {
  const page = await openPermittedPage(agent.port, server.hostPort);
  try {
    page.send(pageMessage('12', 0, '',
      `testtype=speed&testto=${to}&sid=soak-gone&testtime=1500&rttnumtests1=0&rttnumtests2=0`));
    await page.waitFor((x) => x.startsWith(PROGRESS) && x.endsWith('&d=d'), 20000);
    vanished++;
  } catch (err) {
    failures.push(`${new Date().toISOString()} vanishing page: ${String(err.message).slice(0, 600)}`);
  } finally {
    page.close();
  }
}

const started = Date.now();
const samples = [];
function sample() {
  const t = (Date.now() - started) / 3600000;
  samples.push({ t, agent: figures(agent.child.pid), server: figures(server.child.pid) });
}
sample();
const sampler = setInterval(sample, kSampleMs);

// Waits until the figures are back to `want` or kSettleMs has passed; the
// figures then.
async function settled(want) {
  const deadline = Date.now() + kSettleMs;
  for (;;) {
    const now = { agent: figures(agent.child.pid), server: figures(server.child.pid) };
    const back = !want || ['agent', 'server'].every((p) =>
      now[p].fds <= want[p].fds && now[p].threads <= want[p].threads);
    if (back || Date.now() > deadline) return now;
    await sleep(500);
  }
}

const endAt = started + minutes * 60000;
let rotation = 0;
let base = null;
let baseAt = 0;
while (rotation === 0 || Date.now() < endAt) {
  for (let i = 0; i < kinds.length; i++) {
    // Every third rotation runs each kind beside the next one on a second
    // page; every fourth rotation starts with a page that goes away.
    if (rotation % 4 === 3 && i === 0) await vanishingPage();
    if (rotation % 3 === 2) {
      await Promise.all([runKind(kinds[i]), runKind(kinds[(i + 1) % kinds.length])]);
    } else {
      await runKind(kinds[i]);
    }
  }
  rotation++;
  if (rotation === 1) {
    // The start values are taken after the first full rotation, not before
    // it: the agent starts its resolver, engine workers and report poster
    // only when a first test needs them, and keeps them for the next one.
    base = await settled(null);
    await sleep(2000);
    base = await settled(null);
    baseAt = samples.length;
  }
}
clearInterval(sampler);
const end = await settled(base);
samples.push({ t: (Date.now() - started) / 3600000, ...end });

await agent.stop();
await server.stop();
stun.close();
for (const d of [agent.dir, server.dataDir]) fs.rmSync(d, { recursive: true, force: true });

// The fit leaves out the first rotation, where the lazily started parts grow.
const fit = samples.slice(Math.min(baseAt, samples.length - 2));
const per = (p, key) => slope(fit.map((s) => s.t), fit.map((s) => s[p][key]));
let total = 0;
let failed = 0;
console.log(`soak: ${((Date.now() - started) / 60000).toFixed(1)} min, ${rotation} rotations, ` +
  `${samples.length} samples, ${vanished} pages gone mid-test`);
for (const [name, c] of counts) {
  console.log(`  ${name.padEnd(24)} run ${String(c.run).padStart(4)}  failed ${c.failed}`);
  total += c.run;
  failed += c.failed;
}
console.log(`tests run ${total}, failed ${failed}`);
console.log('figure            start (after rotation 1)   end (settled)   slope per hour');
const verdicts = [];
for (const p of ['agent', 'server']) {
  const s = base[p];
  const e = end[p];
  const rssSlope = per(p, 'rssKb');
  console.log(`${p.padEnd(7)} rss kB    ${String(s.rssKb).padStart(10)} ${String(e.rssKb).padStart(22)} ${(rssSlope / 1024).toFixed(2).padStart(12)} MB/h`);
  console.log(`${p.padEnd(7)} fds       ${String(s.fds).padStart(10)} ${String(e.fds).padStart(22)} ${per(p, 'fds').toFixed(2).padStart(12)} /h`);
  console.log(`${p.padEnd(7)} threads   ${String(s.threads).padStart(10)} ${String(e.threads).padStart(22)} ${per(p, 'threads').toFixed(2).padStart(12)} /h`);
  if (e.fds > s.fds) verdicts.push(`${p} descriptors ${s.fds} -> ${e.fds}`);
  if (e.threads > s.threads) verdicts.push(`${p} threads ${s.threads} -> ${e.threads}`);
  if (memoryVerdict && rssSlope >= kMemorySlopeLimitKbPerHour) {
    verdicts.push(`${p} memory grows ${(rssSlope / 1024).toFixed(2)} MB/h`);
  }
}
if (failed) verdicts.push(`${failed} failed tests`);
for (const f of failures.slice(0, 20)) console.log(`failure: ${f}`);
if (verdicts.length) {
  console.log(`SOAK FAILED: ${verdicts.join('; ')}`);
  process.exit(1);
}
console.log(`soak passed${memoryVerdict ? '' : ' (memory slope printed only)'}`);
