// A page that asks the agent on this machine's loopback for one bidirectional
// route test (the test server traces towards this machine, then this machine
// traces to the server) and prints one line per run:
//
//   run dir=<from|to> hops=<address,...> names=<name,...> min=<ms,...> repid=<id>
//
// or "failed: ..." with what the agent sent instead. For the route lab, which
// runs it inside the client namespace.
//
//   node route_page.mjs AGENT_PORT SERVER_HOST:PORT
import { openPermittedPage } from '../lib/page.mjs';
import { pageMessage } from '../lib/page-message.mjs';

const [agentPort, server] = process.argv.slice(2);
if (!agentPort || !server) {
  console.error('usage: route_page.mjs AGENT_PORT SERVER_HOST:PORT');
  process.exit(2);
}

const RESULT = '%%010100010701020000';
const REPID = '%%030100012001020000';
const page = await openPermittedPage(Number(agentPort), server);
let code = 1;
try {
  const query = [
    'testtype=route', `testto=${server}`, 'sid=route-lab', 'bidirectional=yes', 'pingsperhop=3',
    'pingtimeout=1000', 'nodetimeout=600', 'nullhop=3', 'groupid=-1',
  ].join('&');
  page.send(pageMessage('12', 0, '', query));
  await page.waitFor(() => page.messages.filter((m) => m.startsWith(REPID)).length >= 2, 60000);
  const results = page.messages.filter((m) => m.startsWith(RESULT));
  const ids = page.messages.filter((m) => m.startsWith(REPID));
  for (const [i, r] of results.entries()) {
    const text = r.slice(RESULT.length);
    const dir = /&dir=([a-z]+)/.exec(text)?.[1];
    const entries = text.slice(text.indexOf('&hopdata=') + 9).split(';').filter(Boolean).map((e) => e.split(','));
    const field = (k) => entries.map((e) => e[k]).join(',');
    const repid = new URLSearchParams(ids[i]?.slice(REPID.length) ?? '').get('repid');
    console.log(`run dir=${dir} hops=${field(1)} names=${field(7)} min=${field(5)} repid=${repid}`);
  }
  code = results.length === 2 ? 0 : 1;
  if (code) console.log(`failed: ${results.length} results`);
} catch (err) {
  console.log(`failed: ${err.message}`);
} finally {
  page.close();
}
process.exit(code);
