// Pages that ask the agent on this machine's loopback for VoIP tests side by
// side, one page per test, each with its own stream rate, packet size and
// jitter form, and print one JSON line per test with what the page was told
// and the report the test server stored:
//
//   {"name": ..., "result": {key: value, ...}, "report": {...stored report}}
//
// or one line "failed: ..." with what the agent sent instead. For the VoIP
// streams lab, which runs it inside the client namespace.
//
//   node voip_page.mjs AGENT_PORT SERVER_HOST:PORT SECONDS DISCARD_MS NAME:PPS:BYTES:JITTER...
//
// JITTER is "rfc" (the RFC 3550 running estimator) or "dev" (the mean
// deviation of the delays).
import { httpGet } from '../lib/http.mjs';
import { openPermittedPage } from '../lib/page.mjs';
import { pageMessage, resultFields } from '../lib/page-message.mjs';

const [agentPort, server, seconds, discardMs, ...lines] = process.argv.slice(2);
if (!agentPort || !server || !seconds || !discardMs || lines.length === 0) {
  console.error('usage: voip_page.mjs AGENT_PORT SERVER_HOST:PORT SECONDS DISCARD_MS NAME:PPS:BYTES:JITTER...');
  process.exit(2);
}

const RESULT = '%%010100010701020000100';
const REPID = '%%020100012001020000';

async function run(line) {
  const [name, pps, bytes, jitter] = line.split(':');
  const page = await openPermittedPage(Number(agentPort), server);
  try {
    const query = [
      'testtype=voip', `testto=${server}`, `sid=voip-lab-${name}`, `simulationseconds=${seconds}`,
      `packetspersecond=${pps}`, `bytesperpacket=${bytes}`, `discardms=${discardMs}`,
      `r3=${jitter === 'rfc' ? 'yes' : 'no'}`, 'rttnumtests=0', 'siptests=', 'stun=no', 'testid=-1',
      'groupid=-1',
    ].join('&');
    page.send(pageMessage('12', 0, '', query));
    // The streams, the upstream's result pages and the report post.
    const ids = await page.waitFor((m) => m.startsWith(REPID), Number(seconds) * 1000 + 90000);
    const result = page.messages.find((m) => m.startsWith(RESULT));
    if (!result) throw new Error(`${name}: no result: ${page.messages.map((m) => m.slice(0, 160)).join(' | ')}`);
    const fields = new URLSearchParams(ids.slice(REPID.length));
    const repid = fields.get('repid');
    if (!/^[1-9]\d*$/.test(repid ?? '')) throw new Error(`${name}: report id ${repid}`);
    // The report is read as its tester reads it, with the key the agent passed on.
    const key = fields.get('repkey');
    if (!/^[0-9a-f]{32}$/.test(key ?? '')) throw new Error(`${name}: report key ${key}`);
    const stored = await httpGet(`http://${server}/api/reports/${repid}?key=${key}`, { timeoutMs: 10000 });
    if (stored.status !== 200) throw new Error(`${name}: report ${repid}: status ${stored.status}`);
    return { name, result: resultFields(result.slice(RESULT.length)), report: JSON.parse(stored.body) };
  } finally {
    page.close();
  }
}

let code = 0;
try {
  for (const answer of await Promise.all(lines.map(run))) console.log(JSON.stringify(answer));
} catch (err) {
  console.log(`failed: ${err.message}`);
  code = 1;
}
process.exit(code);
