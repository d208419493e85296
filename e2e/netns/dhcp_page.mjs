// A page asking the real agent for a DHCP test, run by the DHCP lab inside
// its client namespace: starts the reference test server and the agent on
// that namespace's loopback, runs the test on the named interface and prints
// one JSON line with every message the page got and the stored report.
//
//   node dhcp_page.mjs INTERFACE OPTIONS
import { httpGet } from '../lib/http.mjs';
import { openPermittedPage } from '../lib/page.mjs';
import { pageMessage } from '../lib/page-message.mjs';
import { startAgent, startTestServer } from '../lib/procs.mjs';

const [iface, options] = process.argv.slice(2);
const server = await startTestServer();
const agent = await startAgent();
let code = 1;
try {
  const testTo = `127.0.0.1:${server.port}`;
  const page = await openPermittedPage(agent.port, testTo);
  const query = [`testtype=dhcp`, `testto=${testTo}`, 'sid=e2e-dhcp', 'testid=3', 'groupid=-1',
    'retry=1', 'timeo=3', `iface=${iface}`, `options=${options}`].join('&');
  page.send(pageMessage('12', 0, '', query));
  const ids = await page.waitFor((m) => m.startsWith('%%020100012001020000') || m.startsWith('%%030100012001020000'), 30000);
  const id = /repid=(-?\d+)/.exec(ids)?.[1];
  const key = /repkey=([0-9a-f]+)/.exec(ids)?.[1];
  let report = null;
  if (id && id !== '-1') {
    const r = await httpGet(`http://${testTo}/api/reports/${id}${key ? `?key=${key}` : ''}`);
    report = r.body ?? r;
  }
  page.close();
  console.log(JSON.stringify({ messages: page.messages, report }));
  code = 0;
} catch (err) {
  console.error(String(err?.stack ?? err));
  console.error(agent.output());
} finally {
  await agent.stop();
  await server.stop();
}
process.exit(code);
