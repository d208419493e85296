// What an allowed web site's tests may reach. The user's Allow lets a site's
// page run tests, but only against public addresses: aimed at this machine
// (standing in for any device of the user's network) they are refused, with
// a log line naming the address class, until the user also allows the site
// the local network. The DHCP test works on the local network only, so it
// needs that choice in every case.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { agentBin, requirePrerequisites, startAgent, startTestServer, testServerBin } from './lib/procs.mjs';
import { httpGet } from './lib/http.mjs';
import { openPage, PERMITTED } from './lib/page.mjs';
import { pageMessage } from './lib/page-message.mjs';

const skip = requirePrerequisites([!agentBin && 'OMBREL_BIN', !testServerBin && 'OMBREL_TESTSERVER_BIN'].filter(Boolean));

const NAME = 'test.ombrel-provider.example';
const ORIGIN = `https://${NAME}`;
const FORBIDDEN = '%%010100050001020000Testing to this server is forbidden. Please contact the test provider and report the issue.';
const REPORT_IDS = '%%030100012001020000';
const STARTED = '%%010100010100020000';

let agent;
let server;
before(async () => {
  if (skip) return;
  // The site's own test server, on loopback here; it permits the site.
  server = await startTestServer({ args: ['--allow-site', NAME] });
  agent = await startAgent();
});
after(async () => {
  await agent?.stop();
  await server?.stop();
});

function sites(...args) {
  return execFileSync(path.join(agent.dir, 'ombrel'), ['sites', ...args], { encoding: 'utf8', timeout: 10000 });
}

async function storedReports() {
  const r = await httpGet(`${server.origin}/api/reports`);
  assert.equal(r.status, 200);
  return JSON.parse(r.body).length;
}

// A page of the site, permitted by its own answer for its host.
async function sitePage() {
  const page = await openPage(agent.port, { origin: ORIGIN });
  page.send(pageMessage('15', 0, `${NAME}*`, NAME));
  assert.equal(await page.next(5000), PERMITTED);
  return page;
}

const speed = () => pageMessage('12', 0, '',
  `testtype=speed&testto=127.0.0.1:${server.port}&sid=e2e-targets&testtime=1000&doupload=no&rttnumtests1=0&rttnumtests2=0`);
const dhcp = () => pageMessage('12', 0, '', 'testtype=dhcp&sid=e2e-targets&iface=lo&options=1+3&retry=0&timeo=1');

test('an allowed site reaches this machine only once the user allows it the local network', { skip, timeout: 180000 }, async () => {
  const cases = [
    // Refused at the site question to the test server, before the test starts.
    { decision: ['allow', ORIGIN], test: speed, served: false, starts: false },
    // Refused before its first datagram, once the test has started.
    { decision: ['allow', ORIGIN], test: dhcp, served: false, starts: true },
    { decision: ['allow', ORIGIN, 'local-network'], test: speed, served: true },
  ];
  for (const c of cases) {
    const name = `${c.decision.join(' ')}: ${c.test.name}`;
    sites(...c.decision);
    const reportsBefore = await storedReports();
    const logBefore = agent.log().length;
    const page = await sitePage();
    try {
      page.send(c.test());
      const end = await page.waitFor((m) => m.startsWith(REPORT_IDS) || m === FORBIDDEN, 60000);
      if (c.served) {
        assert.match(end, /&repid=[1-9]\d*&repkey=[0-9a-f]{32}$/, name);
        assert.equal(await storedReports(), reportsBefore + 1, name);
      } else {
        assert.equal(end, FORBIDDEN, name);
        assert.equal(page.messages.includes(STARTED), c.starts, `${name}: started`);
        assert.equal(await storedReports(), reportsBefore, `${name}: nothing reached the server`);
        assert.match(agent.log().slice(logBefore),
          /Target \S+ refused: (loopback|broadcast) address; the page of https:\/\/test\.ombrel-provider\.example:443 may reach public addresses only/, name);
      }
    } finally {
      page.close();
    }
  }
});
