// The demo page in a real browser against a scripted agent: the answers the
// real binaries rarely give (refusals, update demands, unknown test types,
// a failed direction) and the rendering of a complete result.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { withDemoPage } from './lib/fake-agent.mjs';
import { haveChromium, launchBrowser } from './lib/browser.mjs';
import { requirePrerequisites } from './lib/procs.mjs';

const skip = requirePrerequisites([!haveChromium() && 'chromium']);

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function withPeers({ agent = {}, site = {} }, body) {
  return withDemoPage(browser.page, { agent: { speedScale: 0.1, ...agent }, site }, body);
}

// Pixels of the series colour: the chart drew data, not only its axes.
function seriesPixels(page, selector, [r, g, b]) {
  return page.evaluate(({ selector, r, g, b }) => {
    const c = document.querySelector(selector);
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (Math.abs(d[i] - r) < 8 && Math.abs(d[i + 1] - g) < 8 && Math.abs(d[i + 2] - b) < 8) n++;
    }
    return n;
  }, { selector, r, g, b });
}

test('a complete two-direction run shows every figure, both charts, the audit and the report', { skip, timeout: 60000 }, async () => {
  await withPeers({}, async ({ page, agent, site }) => {
    await page.waitForSelector('#speed-start:not([disabled])', { timeout: 10000 });
    assert.equal(await page.textContent('#agent-version'), '5.67');
    await page.fill('#speed-duration', '2');
    await page.fill('#speed-sessions', '3');
    await page.selectOption('#speed-transport', 'http');
    await page.click('#speed-start');
    await page.waitForSelector('body[data-test-done]', { timeout: 30000 });
    assert.equal(await page.getAttribute('body', 'data-test-done'), 'ok');

    const request = agent.log.find((m) => m.includes('testtype=speed'));
    assert.ok(request, 'no test request reached the agent');
    for (const part of [`testto=127.0.0.1:${site.port}`, 'testtime=2000', 'displayspeed=end', 'numsockets=3', 'downtype=http']) {
      assert.ok(request.includes(part), `${part} missing from ${request}`);
    }

    const dirs = await page.$$eval('.direction', (els) => els.map((e) => e.dataset.direction));
    assert.deepEqual(dirs, ['d', 'u']);
    // One table row per pair the agent sent, none lost or invented.
    const rows = await page.$$eval('.direction[data-direction="d"] tbody tr[data-key]', (els) => els.map((e) => e.dataset.key));
    for (const key of ['dir', 'bw', 'qos', 'line', 'mp', 'ap', 'route', 'mtu', 'retranto', 'rtxb', 'rsam', 'rmin', 'sa', 'ha', 'dtt', 'dtb', 'pctdata']) {
      assert.ok(rows.includes(key), `row ${key} missing`);
    }
    assert.ok(!rows.includes('init'), 'the continuation marker is not a figure of the download');
    assert.ok(await seriesPixels(page, '.direction[data-direction="d"] canvas.throughput', [0x2f, 0x80, 0xed]) > 200);
    assert.ok(await seriesPixels(page, '.direction[data-direction="u"] canvas.throughput', [0x27, 0xae, 0x60]) > 200);
    assert.ok(await seriesPixels(page, '.direction[data-direction="d"] canvas.rtt', [0x9b, 0x51, 0xe0]) > 50);
    assert.match(await page.textContent('.direction[data-direction="d"] .figures'), /Mbps/);

    assert.equal(await page.isVisible('#audit-panel'), true);
    assert.match(await page.textContent('#audit-text'), /Speed Test Audit[\s\S]*no real traffic/);
    assert.equal(await page.getAttribute('#report-link', 'href'), `http://127.0.0.1:${site.port}/reports/1000`);
    assert.equal(await page.getAttribute('#report-json', 'href'), `http://127.0.0.1:${site.port}/api/reports/1000`);
    assert.equal(browser.problems.length, 0, browser.problems.join('\n'));
    await browser.screenshot('web-page-complete.png');
  });
});

test('refusals and update demands show the agent text and link and allow no test', { skip, timeout: 60000 }, async () => {
  const cases = [
    { name: 'domain not permitted', site: { maysite: 'X' }, text: /domain the test environment is running on isn't permitted/, link: /ec_502\.html\?url=127\.0\.0\.1$/ },
    { name: 'test limit', site: { maysite: 'L' }, text: /reached the test limit/, link: /ec_511\.html$/ },
    { name: 'answer for another host', site: { maysite: '' }, text: /Unknown Mayhost Response/, link: null },
    { name: 'update required', agent: { versionAnswer: 'require' }, text: /update to the test environment is required/, link: /soupdate\.html\?cv=567&min=600&max=700$/ },
  ];
  for (const c of cases) {
    await withPeers({ agent: c.agent, site: c.site }, async ({ page, agent }) => {
      await page.waitForSelector('#agent-refusal:not([hidden])', { timeout: 10000 });
      assert.match(await page.textContent('#refusal-text'), c.text, c.name);
      if (c.link) assert.match(await page.getAttribute('#refusal-link', 'href'), c.link, c.name);
      else assert.equal(await page.isVisible('#refusal-link'), false, c.name);
      assert.equal(await page.isDisabled('#speed-start'), true, c.name);
      if (c.agent?.versionAnswer === 'require') {
        assert.ok(!agent.log.some((m) => m.slice(12, 14) === '10'), `${c.name}: permission asked anyway`);
      }
    });
  }
});

test('an agent that accepts the connection but never answers is reported, not waited for', { skip, timeout: 30000 }, async () => {
  await withPeers({ agent: { silent: true } }, async ({ page }) => {
    await page.waitForSelector('#agent-refusal:not([hidden])', { timeout: 15000 });
    assert.match(await page.textContent('#refusal-title'), /does not answer/);
    assert.equal(await page.textContent('#agent-status'), 'No answer');
    assert.equal(await page.isDisabled('#speed-start'), true);
  });
});

test('an offered update can be declined and the page goes on to the permission', { skip, timeout: 30000 }, async () => {
  await withPeers({ agent: { versionAnswer: 'offer' } }, async ({ page, agent }) => {
    await page.waitForSelector('#update-decline', { state: 'visible', timeout: 10000 });
    await page.click('#update-decline');
    await page.waitForSelector('#speed-start:not([disabled])', { timeout: 10000 });
    assert.ok(agent.log.some((m) => m.startsWith('!!0101000550')), 'no 550 sent');
  });
});

test('an unknown test type and a failed direction end the run with a clear message', { skip, timeout: 60000 }, async () => {
  await withPeers({ agent: { testTypes: [] } }, async ({ page }) => {
    await page.waitForSelector('#speed-start:not([disabled])', { timeout: 10000 });
    await page.click('#speed-start');
    await page.waitForSelector('body[data-test-done]', { timeout: 15000 });
    assert.equal(await page.getAttribute('body', 'data-test-done'), 'unknown-type');
    assert.match(await page.textContent('#run-message'), /does not offer the speed test/);
    assert.equal(await page.isDisabled('#speed-start'), false, 'a new test can start');
  });
  await withPeers({ agent: { failDirection: 'u' } }, async ({ page }) => {
    await page.waitForSelector('#speed-start:not([disabled])', { timeout: 10000 });
    await page.fill('#speed-duration', '2');
    await page.click('#speed-start');
    await page.waitForSelector('body[data-test-done]', { timeout: 30000 });
    assert.equal(await page.getAttribute('body', 'data-test-done'), 'failed');
    assert.deepEqual(await page.$$eval('.direction', (els) => els.map((e) => e.dataset.direction)), ['d']);
    assert.match(await page.textContent('#run-message'), /no data available/);
    assert.match(await page.getAttribute('#report-link', 'href'), /\/reports\/\d+$/);
  });
});

test('the page fits a phone screen without sideways scrolling', { skip, timeout: 60000 }, async () => {
  await withPeers({}, async ({ page }) => {
    await page.setViewportSize({ width: 390, height: 800 });
    await page.waitForSelector('#speed-start:not([disabled])', { timeout: 10000 });
    await page.fill('#speed-duration', '1');
    await page.click('#speed-start');
    await page.waitForSelector('body[data-test-done]', { timeout: 30000 });
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `page is ${overflow}px wider than the screen`);
    await page.setViewportSize({ width: 1280, height: 900 });
  });
});
