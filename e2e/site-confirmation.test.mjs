// A page's test reaches a test server that is not the page's own site only
// once that server permits the page's site: the agent asks it the site
// question before any test traffic. A page served from this machine is held
// to that too; a local program (no Origin header) is not a page and is not.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { agentBin, requirePrerequisites, startAgent, startTestServer, testServerBin } from './lib/procs.mjs';
import { httpGet } from './lib/http.mjs';
import { openPage, openPermittedPage, PERMITTED } from './lib/page.mjs';
import { pageMessage } from './lib/page-message.mjs';
import { startSite } from './lib/site.mjs';

const skip = requirePrerequisites([!agentBin && 'OMBREL_BIN', !testServerBin && 'OMBREL_TESTSERVER_BIN'].filter(Boolean));

const FORBIDDEN = '%%010100050001020000Testing to this server is forbidden. Please contact the test provider and report the issue.';
const REPORT_IDS = '%%030100012001020000';

let agent;
let site;
let permitting;
let refusing;
before(async () => {
  if (skip) return;
  site = await startSite();
  // The reference server permits 127.0.0.1 unless told otherwise.
  permitting = await startTestServer();
  refusing = await startTestServer({ args: ['--allow-site', 'other.example'] });
  agent = await startAgent();
});
after(async () => {
  await agent?.stop();
  await site?.stop();
  await permitting?.stop();
  await refusing?.stop();
});

const speedTest = (server) =>
  pageMessage('12', 0, '', `testtype=speed&testto=127.0.0.1:${server.port}&sid=e2e-site&testtime=1000&doupload=no&rttnumtests1=0&rttnumtests2=0`);

async function reportsOn(server) {
  const r = await httpGet(`${server.origin}/api/reports`);
  assert.equal(r.status, 200);
  return JSON.parse(r.body).length;
}

test('a page from this machine is served by a second test server only when it permits the page\'s site', { skip, timeout: 120000 }, async () => {
  for (const c of [{ name: 'permits', server: permitting, served: true }, { name: 'does not permit', server: refusing, served: false }]) {
    const page = await openPage(agent.port, { origin: `http://${site.hostPort}` });
    try {
      page.send(pageMessage('15', 0, '127.0.0.1*', '127.0.0.1'));
      assert.equal(await page.next(5000), PERMITTED, c.name);
      page.send(speedTest(c.server));
      const end = await page.waitFor((m) => m.startsWith(REPORT_IDS) || m === FORBIDDEN, 60000);
      if (c.served) {
        assert.match(end, /&repid=[1-9]\d*&repkey=[0-9a-f]{32}$/, c.name);
        assert.ok(await reportsOn(c.server) > 0, c.name);
      } else {
        assert.equal(end, FORBIDDEN, c.name);
        assert.ok(!page.messages.includes('%%010100010100020000'), `${c.name}: no test started`);
        assert.equal(await reportsOn(c.server), 0, c.name);
        assert.match(agent.log(), new RegExp(`Test server 127\\.0\\.0\\.1:${c.server.port} does not permit the site 127\\.0\\.0\\.1: test refused`));
      }
    } finally {
      page.close();
    }
  }
});

test('a local program tests against any server without asking', { skip, timeout: 120000 }, async () => {
  const before = await reportsOn(refusing);
  const page = await openPermittedPage(agent.port, site.hostPort);
  try {
    page.send(speedTest(refusing));
    const ids = await page.waitFor((m) => m.startsWith(REPORT_IDS), 60000);
    assert.match(ids, /&repid=[1-9]\d*&repkey=[0-9a-f]{32}$/);
    assert.ok(await reportsOn(refusing) > before);
  } finally {
    page.close();
  }
});
