// A page that asks the agent on this machine's loopback for one efficiency
// test and prints its result as one line: "bw=... line=... route=..." and the
// report id, or "failed: ..." with what the agent sent instead. For the
// shaped-link lab, which runs it inside the client namespace.
//
//   node efficiency_page.mjs AGENT_PORT SERVER_HOST:PORT TEST_MS RECEIVE_BUFFER
import { openPermittedPage } from '../lib/page.mjs';
import { pageMessage, resultFields } from '../lib/page-message.mjs';

const [agentPort, server, testMs, buffer] = process.argv.slice(2);
if (!agentPort || !server || !testMs || !buffer) {
  console.error('usage: efficiency_page.mjs AGENT_PORT SERVER_HOST:PORT TEST_MS RECEIVE_BUFFER');
  process.exit(2);
}

const RESULT = '%%010100010701020000100';
const page = await openPermittedPage(Number(agentPort), server);
let code = 1;
try {
  const query = [
    'testtype=efficiency', `testto=${server}`, 'sid=eff-lab', `testtime=${testMs}`,
    `recbuff=${buffer}`, 'rttnumtests1=2', 'rttnumtests2=1',
  ].join('&');
  page.send(pageMessage('12', 0, '', query));
  const ids = await page.waitFor((m) => m.startsWith('%%030100012001020000'), Number(testMs) * 3 + 60000);
  const result = page.messages.find((m) => m.startsWith(RESULT));
  const f = resultFields(result ? result.slice(RESULT.length) : '');
  if (f.bw && /^\d+$/.test(f.bw)) {
    console.log(`bw=${f.bw} line=${f.line} route=${f.route} auc=${f.auc} type=${f.type} mtu=${f.mtu ?? '-'} ` +
      `rmin=${f.rmin} rmax=${f.rmax} report ${ids.slice(20)}`);
    code = 0;
  } else {
    console.log(`failed: ${page.messages.filter((m) => !m.startsWith('%%010100010401020023')).map((m) => m.slice(0, 160)).join(' | ')}`);
  }
} catch (err) {
  console.log(`failed: ${err.message}`);
} finally {
  page.close();
}
process.exit(code);
