// The test page as a provider's visitor meets it, in a real browser against
// the real agent and reference test server: run all by keyboard, a verdict
// per use, the report block of every panel with working links, the route
// table inside its panel at desktop and phone widths, accessibility checked
// with axe-core, the kept history, a shared link and cancelling a run.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { agentBin, freePort, requirePrerequisites, startAgent, startTestServer, testServerBin } from './lib/procs.mjs';
import { httpGet } from './lib/http.mjs';
import { haveChromium, launchBrowser } from './lib/browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, '..', 'web');
const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const skip = requirePrerequisites([
  !agentBin && 'OMBREL_BIN', !testServerBin && 'OMBREL_TESTSERVER_BIN', !haveChromium() && 'chromium',
].filter(Boolean));

let browser;
let server;
before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  server = await startTestServer({ webDir, args: ['--xfer', '4000000000'] });
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// Serious and critical findings of axe-core on the page as it stands.
async function axeViolations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ path: axePath });
  const result = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
  }));
  return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.help}\n  ${v.nodes.slice(0, 5).map((n) => `${n.target.join(' ')}: ${n.failureSummary}`).join('\n  ')}`);
}

// Where each panel's report block is, and whether the panel runs by default.
const PANELS = [
  { kind: 'route', prefix: 'route-report' },
  { kind: 'firewall', prefix: 'fw-report' },
  { kind: 'voip', prefix: 'voip-report' },
  { kind: 'speed', prefix: 'report' },
  { kind: 'efficiency', prefix: 'eff-report' },
  { kind: 'capacity', prefix: 'cap-report' },
];

// Short runs of every kind, so that six of them end within the test.
async function shortSettings(page, port) {
  await page.fill('#speed-duration', '2');
  await page.fill('#eff-duration', '2');
  await page.fill('#voip-seconds', '2');
  await page.selectOption('#voip-siptests', '');
  await page.fill('#route-pings', '1');
  await page.fill('#fw-groups', `+${port}/0/tcp/1+`);
  await page.fill('#cap-size', '500');
  await page.fill('#cap-start', '250');
  await page.fill('#cap-max', '250');
}

// Presses Tab until `selector` has the focus, as a keyboard user would.
async function tabTo(page, selector, limit = 60) {
  for (let i = 0; i < limit; i++) {
    if (await page.evaluate((s) => document.activeElement === document.querySelector(s), selector)) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`${selector} not reached with ${limit} presses of Tab`);
}

// How far the route table's box reaches past its panel, in pixels, and
// whether every column is in the table.
function routeTableFit(page) {
  return page.evaluate(() => {
    const card = document.getElementById('route-card').getBoundingClientRect();
    const boxes = [...document.querySelectorAll('#route-results .table-scroll')];
    return {
      tables: boxes.length,
      overflow: Math.max(0, ...boxes.map((b) => b.getBoundingClientRect().right - card.right)),
      columns: [...document.querySelectorAll('#route-results table.hops')].map((t) => t.tHead.rows[0].cells.length),
      clipped: boxes.some((b) => b.scrollWidth > b.clientWidth + 1),
      pageWider: document.documentElement.scrollWidth > window.innerWidth + 1,
    };
  });
}

test('run all by keyboard: six kinds, a verdict per use, every report block, readable at 1280 and 375 px, accessible', { skip, timeout: 480000 }, async (t) => {
  const agent = await startAgent();
  const { page } = browser;
  try {
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(`${server.origin}/?agentPort=${agent.port}`);
    await page.evaluate(() => localStorage.removeItem('ombrel.history'));
    await page.reload();
    await page.waitForSelector('#run-all:not([disabled])', { timeout: 20000 });
    assert.deepEqual(await axeViolations(page), [], 'before any test');

    // All but DHCP are ticked by default, in the order they run.
    const ticks = await page.$$eval('#run-all-kinds input', (els) => els.map((e) => [e.value, e.checked]));
    assert.deepEqual(ticks, [...PANELS.map((p) => [p.kind, true]), ['dhcp', false]]);
    await shortSettings(page, server.port);

    // Keyboard only from here: focus starts at the top of the page.
    await page.evaluate(() => document.activeElement?.blur());
    await page.keyboard.press('Tab');
    await tabTo(page, '#run-all');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#run-all-cancel:not([hidden])', { timeout: 5000 });
    await page.waitForSelector('body[data-run-all-done]', { timeout: 420000 });
    const items = await page.$$eval('#run-all-list li', (els) => els.map((e) => [e.dataset.kind, e.dataset.state, e.textContent]));
    assert.equal(await page.getAttribute('body', 'data-run-all-done'), 'ok',
      `${JSON.stringify(items)}\nagent log:\n${agent.log().slice(-4000)}`);
    assert.deepEqual(items.map((i) => i[0]), PANELS.map((p) => p.kind));
    assert.equal(await page.textContent('#run-all-percent'), '100%');
    t.diagnostic(`screenshot after run all: ${await browser.screenshot('browser-run-all.png')}`);

    // A verdict per use, each resting on figures with their values.
    const verdicts = await page.$$eval('#verdicts li', (els) => els.map((e) => ({
      use: e.dataset.use, level: e.dataset.level, basis: e.querySelector('.basis').textContent,
    })));
    assert.deepEqual(verdicts.map((v) => v.use), ['video', 'voice', 'gaming', 'streaming', 'downloads']);
    for (const v of verdicts) {
      assert.match(v.level, /^(good|fair|poor)$/, `${v.use}: ${JSON.stringify(v)}`);
      assert.match(v.basis, /Download \d/, v.use);
    }
    // Loopback under load stays quick, and calls rest on the loaded delay.
    assert.match(verdicts[0].basis, /Round trip under load \d+(\.\d)? ms/);
    assert.match(verdicts[1].basis, /Voice quality \(MOS\) \d\.\d/);

    // The one report block in every panel, each link answering.
    for (const p of PANELS) {
      const href = await page.getAttribute(`#${p.prefix}-link`, 'href');
      // Each link carries the key the agent passed on with the report's id.
      assert.match(href ?? '', new RegExp(`^${server.origin}/reports/\\d+\\?key=[0-9a-f]{32}$`), p.kind);
      const url = new URL(href);
      const id = Number(url.pathname.split('/').pop());
      const key = url.searchParams.get('key');
      assert.equal(await page.getAttribute(`#${p.prefix}-json`, 'href'), `${server.origin}/api/reports/${id}?key=${key}`, p.kind);
      const view = await httpGet(href);
      assert.equal(view.status, 200, `${p.kind}: ${href}`);
      const json = await httpGet(`${server.origin}/api/reports/${id}?key=${key}`);
      assert.equal(JSON.parse(json.body).id, id, p.kind);
      assert.equal(await page.getAttribute(`#${p.prefix}-all`, 'href'), `${server.origin}/reports`, p.kind);
      assert.match(await page.getAttribute(`#${p.prefix}-share`, 'href'), /#results=[A-Za-z0-9_-]+$/, p.kind);
    }
    assert.equal((await httpGet(`${server.origin}/reports`)).status, 200);

    // Every figure explains itself on keyboard focus.
    await page.focus('.direction[data-direction="d"] .figure');
    assert.equal(await page.isVisible('.direction[data-direction="d"] .figure .help'), true);
    assert.match(await page.textContent('.direction[data-direction="d"] .figure .help'), /data per second/);
    // An open explanation covers what lies below it; axe judges the page at rest.
    await page.evaluate(() => document.activeElement?.blur());

    // The route table, every column, inside its panel.
    let fit = await routeTableFit(page);
    assert.ok(fit.tables >= 1, JSON.stringify(fit));
    assert.deepEqual(fit.columns, fit.columns.map(() => 10));
    assert.equal(fit.overflow, 0, `1280 px: ${JSON.stringify(fit)}`);
    assert.equal(fit.clipped, false, `1280 px: the table fits without scrolling: ${JSON.stringify(fit)}`);
    assert.deepEqual(await axeViolations(page), [], 'with results at 1280 px');

    // The history keeps this run.
    assert.equal(await page.$$eval('#history-table tbody tr', (r) => r.length), 1);

    // Phone width: nothing wider than the screen, the table scrolls inside.
    await page.setViewportSize({ width: 375, height: 800 });
    await page.waitForTimeout(300);
    fit = await routeTableFit(page);
    assert.equal(fit.overflow, 0, `375 px: ${JSON.stringify(fit)}`);
    assert.equal(fit.pageWider, false, `375 px: the page scrolls sideways: ${JSON.stringify(fit)}`);
    await page.click('#history-box summary');
    t.diagnostic(`screenshot at 375 px: ${await browser.screenshot('browser-run-all-375.png')}`);
    assert.deepEqual(await axeViolations(page), [], 'with results at 375 px');

    assert.equal(browser.problems.length, 0, browser.problems.join('\n'));

    // The shared link shows the same verdicts on a page that ran nothing.
    // It names no agent port: the visitor it goes to has the agent on the
    // default one, which nothing answers here.
    const share = await page.getAttribute('#share-link', 'href');
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(share);
    await page.waitForSelector('#verdicts li');
    const sharedLevels = await page.$$eval('#verdicts li', (els) => els.map((e) => e.dataset.level));
    assert.deepEqual(sharedLevels, verdicts.map((v) => v.level));
    assert.match(await page.textContent('#verdicts-note'), /^Results shared from /);
    await page.click('#history-box summary');
    await page.click('#history-clear');
    assert.equal(await page.$$eval('#history-table tbody tr', (r) => r.length), 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('ombrel.history')), null);
    const unexpected = browser.problems.filter((p) => !/ERR_CONNECTION_REFUSED/.test(p));
    assert.equal(unexpected.length, 0, unexpected.join('\n'));
    browser.problems.length = 0;
  } finally {
    await agent.stop();
  }
});

test('cancel stops the running test and skips the rest; the page is ready again', { skip, timeout: 120000 }, async () => {
  const agent = await startAgent();
  const { page } = browser;
  try {
    await page.goto(`${server.origin}/?agentPort=${agent.port}`);
    await page.waitForSelector('#run-all:not([disabled])', { timeout: 20000 });
    for (const p of PANELS) await page.setChecked(`#run-all-${p.kind}`, p.kind === 'speed' || p.kind === 'efficiency');
    await page.fill('#speed-duration', '20');
    await page.click('#run-all');
    await page.waitForSelector('#run-all-list li[data-kind="speed"][data-state="running"]');
    await page.waitForSelector('#run-panel:not([hidden])');
    await page.waitForTimeout(1500);
    await page.click('#run-all-cancel');
    await page.waitForSelector('body[data-run-all-done]', { timeout: 10000 });
    assert.equal(await page.getAttribute('body', 'data-run-all-done'), 'cancelled');
    const items = await page.$$eval('#run-all-list li', (els) => els.map((e) => [e.dataset.kind, e.dataset.state]));
    assert.deepEqual(items, [['speed', 'cancelled'], ['efficiency', 'skipped']]);
    assert.match(await page.textContent('#run-message'), /^Cancelled/);
    // A new connection to the agent, ready for the next run.
    await page.waitForSelector('#run-all:not([disabled])', { timeout: 20000 });
    await page.waitForSelector('#speed-start:not([disabled])', { timeout: 20000 });
    // The agent ended the cancelled test when its page went away.
    const deadline = Date.now() + 10000;
    while (!/Page closed on socket \d+: test ended/.test(agent.log()) && Date.now() < deadline) await page.waitForTimeout(200);
    assert.match(agent.log(), /Page closed on socket \d+: test ended/);
  } finally {
    await agent.stop();
  }
});

test('a speed test cut short by the test server\'s transfer limit says so beside its chart', { skip, timeout: 90000 }, async () => {
  // The default limit: loopback moves it in a fraction of a second.
  const limited = await startTestServer({ webDir });
  const agent = await startAgent();
  const { page } = browser;
  try {
    await page.goto(`${limited.origin}/?agentPort=${agent.port}`);
    await page.waitForSelector('#speed-start:not([disabled])', { timeout: 20000 });
    await page.selectOption('#speed-direction', 'down');
    await page.fill('#speed-duration', '5');
    await page.click('#speed-start');
    await page.waitForSelector('body[data-test-done]', { timeout: 60000 });
    assert.equal(await page.isVisible('#early-end'), true);
    assert.match(await page.textContent('#early-end'), /^This direction ended after \d+(\.\d)? s of the 5\.0 s asked for[:.] .*transfer limit/);
  } finally {
    await agent.stop();
    await limited.stop();
  }
});
