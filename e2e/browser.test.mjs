// The whole road in a real browser: the reference test server serves the demo
// page, the page finds the real agent on loopback, gets the site permitted,
// runs a speed test to its end and links the stored report.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { agentBin, freePort, requirePrerequisites, startAgent, startTestServer, testServerBin } from './lib/procs.mjs';
import { httpGet } from './lib/http.mjs';
import { haveChromium, launchBrowser } from './lib/browser.mjs';

// This module's folder (import.meta.dirname needs a newer Node than Debian's).
const here = path.dirname(fileURLToPath(import.meta.url));

const webDir = path.resolve(here, '..', 'web');
const missing = [
  !agentBin && 'OMBREL_BIN',
  !testServerBin && 'OMBREL_TESTSERVER_BIN',
  !haveChromium() && 'chromium',
].filter(Boolean);
const skip = requirePrerequisites(missing);

let browser;
let server;
before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  // No transfer limit a loopback line would reach within the test: a
  // transfer cut short in a tenth of a second has no round trips under load.
  // Nobody is the operator: the page's links read the reports with the keys
  // the agent passed on.
  server = await startTestServer({ webDir, args: ['--xfer', '4000000000'], operator: false });
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// Figures of each direction's "every figure" table, by key.
function figuresOf(page, dir) {
  return page.$$eval(`.direction[data-direction="${dir}"] tbody tr[data-key]`,
    (rows) => Object.fromEntries(rows.map((r) => [r.dataset.key, r.querySelector('td').textContent])));
}

async function runSpeedTest(page, { direction, sessions, transport, seconds, latency = true }) {
  await page.selectOption('#speed-direction', direction);
  await page.setChecked('#speed-latency', latency);
  await page.fill('#speed-sessions', String(sessions));
  await page.selectOption('#speed-transport', transport);
  await page.fill('#speed-duration', String(seconds));
  await page.click('#speed-start');
  await page.waitForSelector('body[data-test-done]', { timeout: 120000 });
  const outcome = await page.getAttribute('body', 'data-test-done');
  const message = (await page.isVisible('#run-message')) ? await page.textContent('#run-message') : '';
  return { outcome, message };
}

test('a speed test runs to completion in the browser against the real agent and test server', { skip, timeout: 240000 }, async (t) => {
  const agent = await startAgent();
  const { page } = browser;
  try {
    await page.goto(`${server.origin}/?agentPort=${agent.port}`);
    await page.waitForSelector('#speed-start:not([disabled])', { timeout: 20000 });
    assert.equal(await page.textContent('#agent-version'), '5.67');
    assert.match(await page.textContent('#site-status'), /^Permitted/);
    assert.equal(await page.inputValue('#speed-server'), `127.0.0.1:${server.port}`);

    const cases = [
      { name: 'both directions, one socket session', direction: 'both', sessions: 1, transport: 'socket', seconds: 3,
        dirs: ['d', 'u'], type: 'TCP socket', sktused: '1', screenshot: 'browser-speed-test.png' },
      { name: 'download only, three HTTP sessions, no round trips under load', direction: 'down', sessions: 3,
        transport: 'http', seconds: 2, dirs: ['d'], type: 'HTTP', sktused: '3', latency: false },
    ];
    for (const c of cases) {
      const { outcome, message } = await runSpeedTest(page, c);
      // An agent that does not offer the speed test fails here like any
      // other broken run: the page would show a person nothing to test.
      assert.notEqual(outcome, 'unknown-type', `${c.name}: the agent answered that it does not offer the speed test`);
      assert.equal(outcome, 'ok', `${c.name}: test ended "${outcome}": ${message}\nagent log:\n${agent.log()}\nserver:\n${server.output()}`);
      if (c.screenshot) {
        const file = await browser.screenshot(c.screenshot);
        t.diagnostic(`screenshot of the finished test: ${file}`);
        console.log(`screenshot of the finished test: ${file}`);
      }

      assert.deepEqual(await page.$$eval('.direction', (els) => els.map((e) => e.dataset.direction)), c.dirs, c.name);
      for (const dir of c.dirs) {
        const figures = await figuresOf(page, dir);
        const where = `${c.name}, ${dir}`;
        for (const key of ['bw', 'qos', 'line', 'type', 'sktused', 'rsam', 'rmin', 'ravg', 'rmax', 'dtt', 'dtb']) {
          assert.ok(key in figures, `${where}: no ${key} among ${Object.keys(figures).join(' ')}`);
        }
        assert.match(figures.bw, /\d.* (K|M|G)bps$/, `${where}: throughput "${figures.bw}"`);
        assert.equal(figures.type, c.type, where);
        assert.equal(figures.sktused, c.sktused, where);
        // The chart has data to draw: the DataTimes are there.
        assert.notEqual(figures.dtt, 'none', `${where}: no DataTimes`);
        assert.equal(await page.isVisible(`.direction[data-direction="${dir}"] canvas.throughput`), true, where);
        // Round trips under load: figures and their chart, or neither.
        const loaded = `.direction[data-direction="${dir}"] [data-figure="loaded"] .value`;
        if (c.latency === false) {
          assert.ok(!('lrtt' in figures), `${where}: round trips under load although turned off`);
          assert.equal(await page.isVisible(loaded), false, where);
          assert.equal(await page.isVisible(`.direction[data-direction="${dir}"] canvas.loaded`), false, where);
        } else {
          for (const key of ['lrtt', 'lrtt90', 'irtt', 'rpm']) assert.ok(key in figures, `${where}: no ${key}`);
          assert.match(await page.textContent(loaded), /^\d+\.\d ms$/, where);
          assert.match(await page.textContent(`.direction[data-direction="${dir}"] [data-figure="rpm"] .value`), /^\d+ RPM$/, where);
          assert.equal(await page.isVisible(`.direction[data-direction="${dir}"] canvas.loaded`), true, where);
        }
      }

      assert.match(await page.textContent('#audit-text'), /Speed Test Audit/, c.name);
      const href = await page.getAttribute('#report-link', 'href');
      assert.match(href, new RegExp(`^${server.origin}/reports/\\d+\\?key=[0-9a-f]{32}$`), c.name);
      const url = new URL(href);
      const id = Number(url.pathname.split('/').pop());
      const key = url.searchParams.get('key');
      const view = await httpGet(href);
      assert.equal(view.status, 200, `report ${href}: ${view.body.slice(0, 200)}`);
      const jsonHref = await page.getAttribute('#report-json', 'href');
      assert.equal(jsonHref, `${server.origin}/api/reports/${id}?key=${key}`);
      const json = await httpGet(jsonHref);
      assert.equal(json.status, 200, `report ${jsonHref}: ${json.body.slice(0, 200)}`);
      const shown = JSON.parse(json.body);
      assert.equal(shown.id, id, `the report at ${jsonHref} is another one`);
      assert.equal(shown.peer, '', 'the tester is not shown the address the report came from');
      // Without its key, or with another, the report is not there; the
      // listing is the operator's.
      assert.equal((await httpGet(`${server.origin}/reports/${id}`)).status, 404);
      assert.equal((await httpGet(`${server.origin}/api/reports/${id}?key=${'0'.repeat(32)}`)).status, 404);
      assert.equal((await httpGet(await page.getAttribute('#report-all', 'href'))).status, 401);
    }
    assert.equal(browser.problems.length, 0, browser.problems.join('\n'));
  } finally {
    await agent.stop();
  }
});

test('a capacity test shows each stream and both capacities in the browser', { skip, timeout: 180000 }, async () => {
  const agent = await startAgent();
  const { page } = browser;
  try {
    await page.goto(`${server.origin}/?agentPort=${agent.port}`);
    await page.waitForSelector('#cap-begin:not([disabled])', { timeout: 20000 });
    assert.equal(await page.inputValue('#cap-server'), `127.0.0.1:${server.port}`);
    // Start at the highest rate: one stream finds the limit, one measures it.
    await page.fill('#cap-size', '500');
    await page.fill('#cap-start', '250');
    await page.fill('#cap-max', '250');
    await page.click('#cap-begin');
    await page.waitForSelector('body[data-test-done]', { timeout: 150000 });
    const message = (await page.isVisible('#cap-message')) ? await page.textContent('#cap-message') : '';
    assert.equal(await page.getAttribute('body', 'data-test-done'), 'ok', `${message}\nagent log:\n${agent.log()}`);
    const rows = await page.$$eval('#cap-cycles tbody tr', (rs) => rs.map((r) => [...r.cells].map((c) => c.textContent)));
    for (const dir of ['Downstream', 'Upstream']) {
      const mine = rows.filter((r) => r[0] === dir);
      assert.ok(mine.length >= 1, `${dir} streams in ${JSON.stringify(rows)}`);
      assert.equal(mine[0][2], '2.00 Mbps', `${dir}: the first stream runs at the highest rate`);
    }
    const results = await page.textContent('#cap-results');
    assert.match(results, /Downstream: \d.* (K|M)bps at 500 bytes per packet/);
    assert.match(results, /Upstream: \d.* (K|M)bps at 500 bytes per packet/);
    assert.match(await page.textContent('#cap-audit'), /Capacity Test Related Information/);
    const href = await page.getAttribute('#cap-report a', 'href');
    assert.match(href, new RegExp(`^${server.origin}/reports/\\d+\\?key=[0-9a-f]{32}$`));
    assert.equal((await httpGet(href)).status, 200);
    assert.equal(browser.problems.length, 0, browser.problems.join('\n'));
  } finally {
    await agent.stop();
  }
});

test('with the agent stopped the page says how to start it, and finds it after Retry', { skip, timeout: 60000 }, async () => {
  const port = await freePort();
  const { page } = browser;
  await page.goto(`${server.origin}/?agentPort=${port}`);
  await page.waitForSelector('#agent-help:not([hidden])', { timeout: 15000 });
  assert.equal(await page.textContent('#agent-status'), 'Agent not running');
  const help = await page.textContent('#agent-help');
  assert.match(help, /The Ombrel agent is not running/);
  assert.ok(help.includes(`ws://127.0.0.1:${port}`), help);
  assert.ok(help.includes('./scripts/demo.sh'), help);
  assert.ok(help.includes(`ombrel -p${port}`), help);
  assert.equal(await page.isDisabled('#speed-start'), true);
  await browser.screenshot('browser-agent-missing.png');

  const agent = await startAgent({ port });
  try {
    await page.click('#agent-connect');
    await page.waitForSelector('#speed-start:not([disabled])', { timeout: 20000 });
    assert.equal(await page.isVisible('#agent-help'), false);
    assert.equal(await page.textContent('#agent-version'), '5.67');
  } finally {
    await agent.stop();
  }
  // The agent going away is noticed too.
  await page.waitForSelector('#agent-help:not([hidden])', { timeout: 10000 });
  assert.equal(await page.isDisabled('#speed-start'), true);
});

test('a site the test server does not permit gets the refusal text and link the agent sent', { skip, timeout: 60000 }, async () => {
  const cases = [
    { answer: 'X', text: /^The domain the test environment is running on isn't permitted\./, link: /ec_502\.html\?url=127\.0\.0\.1$/ },
    { answer: 'L', text: /^You have reached the test limit set by the server\./, link: /ec_511\.html$/ },
  ];
  const agent = await startAgent();
  try {
    for (const c of cases) {
      const refusing = await startTestServer({ args: ['--allow-site', `127.0.0.1=${c.answer}`], webDir });
      try {
        const { page } = browser;
        await page.goto(`${refusing.origin}/?agentPort=${agent.port}`);
        await page.waitForSelector('#agent-refusal:not([hidden])', { timeout: 20000 });
        assert.match(await page.textContent('#refusal-text'), c.text, c.answer);
        assert.match(await page.getAttribute('#refusal-link', 'href'), c.link, c.answer);
        assert.equal(await page.textContent('#site-status'), 'Refused', c.answer);
        assert.equal(await page.isDisabled('#speed-start'), true, c.answer);
      } finally {
        await refusing.stop();
      }
    }
  } finally {
    await agent.stop();
  }
});
