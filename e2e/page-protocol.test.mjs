// The demo page's protocol module against the real agent, without a browser:
// every message the page builds goes to the agent over a real WebSocket, and
// every answer the agent sends is read with the page's own parser. A change
// of the wire on either side shows up here rather than in a person's browser.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  Group, VersionCode, buildPageMessage, buildQuery, continueWithoutUpdate, interpret, parseAgentMessage,
  sitePermissionRequest, speedTestQuery, statusRequest, testRequest, versionRequest,
} from '../web/js/agent-protocol.js';
import { agentBin, requirePrerequisites, startAgent, startTestServer, testServerBin } from './lib/procs.mjs';
import { openPage } from './lib/page.mjs';
import { httpGet } from './lib/http.mjs';
import { startSite } from './lib/site.mjs';

const missing = [!agentBin && 'OMBREL_BIN', !testServerBin && 'OMBREL_TESTSERVER_BIN'].filter(Boolean);
const skip = requirePrerequisites(missing);

let agent;
let server;
let site;
before(async () => {
  if (skip) return;
  agent = await startAgent();
  server = await startTestServer();
  site = await startSite();
});
after(async () => {
  await agent?.stop();
  await server?.stop();
  await site?.stop();
});

// The page's reading of the agent's next message. `awaiting` is what the page
// waits for, as the page passes it.
async function answer(page, awaiting = null, timeoutMs = 5000) {
  const text = await page.next(timeoutMs);
  const msg = parseAgentMessage(text);
  return { text, msg, ev: interpret(msg, { awaiting }) };
}

async function withPage(body) {
  const page = await openPage(agent.port);
  try {
    await body(page);
  } catch (e) {
    e.message += `\n--- messages ---\n${page.messages.map((m) => m.slice(0, 200)).join('\n')}` +
      `\n--- agent log ---\n${agent.log()}`;
    throw e;
  } finally {
    page.close();
  }
}

test('status, version and agent version requests are understood and their answers read', { skip }, () =>
  withPage(async (page) => {
    page.send(statusRequest());
    assert.deepEqual((await answer(page)).ev, { type: 'status', kind: '00', status: '00' });

    page.send(buildPageMessage({ group: Group.AGENT_VERSION, code: 999 }));
    assert.deepEqual((await answer(page)).ev, { type: 'version', version: '5.67' });

    // The page's own version range: the agent accepts it without an update.
    page.send(versionRequest());
    assert.deepEqual((await answer(page, 'version')).ev, { type: 'version', version: '5.67' });
    assert.deepEqual((await answer(page, 'version')).ev, { type: 'no-update' });
    page.send(statusRequest());
    assert.deepEqual((await answer(page)).ev, { type: 'status', kind: '00', status: '01' });

    // A range above the agent: the page reads the demand and its help link.
    page.send(versionRequest(568, 600));
    assert.equal((await answer(page, 'version')).ev.type, 'version');
    const required = (await answer(page, 'version')).ev;
    assert.equal(required.type, 'update-required');
    assert.match(required.text, /^An update to the test environment is required\./);
    assert.match(required.link, /^https?:\/\/\S+\/soupdate\.html\?cv=567&min=568&max=600$/);

    // Declining the update with no update to decline: the agent says the test
    // cannot go on, and the page reads that as the demand it is.
    page.send(continueWithoutUpdate());
    const refused = (await answer(page, 'version')).ev;
    assert.equal(refused.type, 'update-required');
    assert.match(refused.text, /^The test cannot proceed without an update\./);
    assert.match(refused.link, /soupdate\.html\?cv=567&min=568&max=600$/);
    page.send(statusRequest());
    assert.deepEqual((await answer(page)).ev, { type: 'status', kind: '00', status: '03' });

    // The access code exchange of group "09" with a wrong code.
    page.send(buildPageMessage({ group: Group.VERSION, code: VersionCode.ACCESS_CODE, segment1: 'not-the-code' }));
    assert.deepEqual((await answer(page)).ev, { type: 'access-refused' });
  }));

test('the site permission request reaches the site and the verdicts read as the page shows them', { skip }, () =>
  withPage(async (page) => {
    const cases = [
      { verdict: '*', want: { type: 'permitted', protocol: '516' } },
      { verdict: 'X', want: { type: 'refused', code: 502 }, text: /^The domain the test environment is running on isn't permitted\./, link: /ec_502\.html\?url=127\.0\.0\.1$/ },
      { verdict: 'L', want: { type: 'refused', code: 503 }, text: /^You have reached the test limit set by the server\./, link: /ec_511\.html$/ },
    ];
    for (const c of cases) {
      const judge = await startSite({ verdict: () => c.verdict });
      try {
        // The page names its site with host:port; the agent asks that site
        // about the host alone.
        page.send(sitePermissionRequest(judge.hostPort, '/demo/index.html'));
        const { ev } = await answer(page, 'permission', 10000);
        for (const [k, v] of Object.entries(c.want)) assert.equal(ev[k], v, `${c.verdict}: ${k} of ${JSON.stringify(ev)}`);
        if (c.text) assert.match(ev.text, c.text, c.verdict);
        if (c.link) assert.match(ev.link, c.link, c.verdict);
        assert.deepEqual(judge.requests, ['/spindra/maysite?dh=127.0.0.1&cci=yes'], c.verdict);
      } finally {
        await judge.stop();
      }
    }
  }));

// A site the agent cannot reach: the page reads the failed forward, with the
// status and a help link, while it waits for the permission.
test('a permission request to a site that is gone reads as a failed check', { skip }, () =>
  withPage(async (page) => {
    const gone = await startSite();
    const hostPort = gone.hostPort;
    await gone.stop();
    page.send(sitePermissionRequest(hostPort, '/'));
    const { ev } = await answer(page, 'permission', 15000);
    assert.equal(ev.type, 'forward-failed');
    assert.match(ev.text, /^maysite\?dh=127\.0\.0\.1&cci=yes failed to resolve \(\d+\)\. Click for further help\.$/);
    assert.match(ev.link, /ec_503\.html\?file=\d+;maysite\?dh=127\.0\.0\.1&cci=yes$/);
  }));

async function permitted(page) {
  page.send(sitePermissionRequest(site.hostPort, '/demo/index.html'));
  assert.deepEqual((await answer(page, 'permission', 10000)).ev, { type: 'permitted', protocol: '516' });
}

// Reads the page-level events of one test run up to its report or no-report.
async function runEvents(page, timeoutMs) {
  const events = [];
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const { ev } = await answer(page, null, Math.max(1000, deadline - Date.now()));
    events.push(ev);
    if (ev.type === 'report' || ev.type === 'no-report') return events;
  }
}

test('a speed test request built by the page runs, and its progress, results, audit and report read back', { skip, timeout: 120000 }, () =>
  withPage(async (page) => {
    await permitted(page);
    const cases = [
      { name: 'both directions, one socket session', params: { direction: 'both', sessions: 1, transport: 'socket' }, dirs: ['d', 'u'], sessions: null },
      { name: 'download, two HTTP sessions', params: { direction: 'down', sessions: 2, transport: 'http' }, dirs: ['d'], sessions: 2 },
    ];
    for (const c of cases) {
      const query = speedTestQuery({ server: server.hostPort, sid: 'page-proto', durationMs: 1000, ...c.params });
      page.send(testRequest(query));
      const events = await runEvents(page, 60000);
      const types = events.map((e) => e.type);
      const where = `${c.name}: ${types.join(' ')}`;

      assert.equal(events[0].type, 'text', where);
      assert.equal(events[0].text, 'Speed test created', where);
      assert.ok(types.includes('started'), where);
      // States 1 to 3 pass too quickly on loopback to be seen every time.
      for (const e of events.filter((x) => x.type === 'state')) assert.ok([1, 2, 3].includes(e.state), where);
      const sessions = events.filter((e) => e.type === 'sessions');
      if (c.sessions) assert.deepEqual(sessions.map((e) => e.sessions), [c.sessions, c.sessions], where);
      else assert.deepEqual(sessions, [], where);

      const rates = events.filter((e) => e.type === 'progress' && e.rateKbps !== null);
      assert.deepEqual([...new Set(rates.map((e) => e.direction))], c.dirs, `${where}: progress directions`);
      for (const e of events.filter((x) => x.type === 'progress')) {
        assert.ok(e.percent >= 0 && e.percent <= 100, `${where}: percent ${e.percent}`);
      }

      const results = events.filter((e) => e.type === 'result');
      assert.deepEqual(results.map((r) => r.fields.dir), c.dirs, where);
      assert.deepEqual(results.map((r) => r.more), c.dirs.map((_, i) => i + 1 < c.dirs.length), where);
      assert.equal(types.filter((t) => t === 'next-direction').length, c.dirs.length - 1, where);
      for (const r of results) {
        assert.match(r.fields.bw, /^\d+$/, where);
        assert.ok(Number(r.fields.bw) > 0, where);
        assert.equal(r.fields.type, c.params.transport, where);
        assert.equal(r.fields.sktused, String(c.params.sessions), where);
      }
      assert.ok(!types.includes('error') && !types.includes('notice'), where);

      const audit = events.find((e) => e.type === 'audit');
      assert.match(audit?.text ?? '', /Speed Test Audit/, where);
      const report = events.at(-1);
      assert.equal(report.type, 'report', where);
      assert.equal(report.ids.length, 1, where);
      assert.match(report.ids[0], /^\d+$/, where);
      const stored = await httpGet(`${server.origin}/api/reports/${report.ids[0]}`);
      assert.equal(stored.status, 200, where);
      assert.equal(JSON.parse(stored.body).fields.sid, 'page-proto', where);
    }
  }));

test('a test type the agent does not serve reads as an unknown test with no report', { skip }, () =>
  withPage(async (page) => {
    await permitted(page);
    page.send(testRequest(buildQuery([['testtype', 'nosuchkind'], ['testto', server.hostPort], ['sid', 'x']])));
    const types = (await runEvents(page, 10000)).map((e) => e.type);
    assert.deepEqual(types, ['unknown-test', 'result', 'no-report']);
    page.send(statusRequest());
    assert.deepEqual((await answer(page)).ev, { type: 'status', kind: '00', status: '13' });
  }));

test('segment offsets count bytes: a non-ASCII first segment keeps its end', { skip }, () =>
  withPage(async (page) => {
    // The page supplies the site's answer itself (group "15"): segment 1 is
    // the answer, segment 2 the host. A wrong end offset would cut the '-'
    // off the answer and refuse the site.
    page.send(buildPageMessage({ group: Group.SITE_ANSWER, segment1: 'zürich€.test-', segment2: 'zürich€.test' }));
    assert.deepEqual((await answer(page, 'permission')).ev, { type: 'permitted', protocol: '516' });
  }));
