// What a test shows comes from places the page does not control: result
// pairs, audit text and report ids from the agent (who took some of them from
// the test server), and reports that any client may have posted to the test
// server. None of it may become markup, and bytes that are not text must not
// break the view.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { withDemoPage } from './lib/fake-agent.mjs';
import { haveChromium, launchBrowser } from './lib/browser.mjs';
import { requirePrerequisites, startTestServer, testServerBin } from './lib/procs.mjs';
import { httpGet } from './lib/http.mjs';

// This module's folder (import.meta.dirname needs a newer Node than Debian's).
const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, '..', 'web');

const noBrowser = requirePrerequisites([!haveChromium() && 'chromium']);
const noServer = requirePrerequisites([!testServerBin && 'OMBREL_TESTSERVER_BIN']);

// Counts in the page if any injected markup ever ran.
const RUN = 'window.__injected=(window.__injected||0)+1';
const CONTROL = '\u0001\u0007\u001b[31m\u007f';

let browser;
before(async () => {
  if (!noBrowser) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function injected(page) {
  return page.evaluate(() => ({
    ran: window.__injected ?? 0,
    // The page itself has none of these elements: any of them came from data.
    elements: [...document.querySelectorAll('main img, main script, main b, main i, main svg, main iframe')]
      .map((e) => e.outerHTML.slice(0, 80)),
  }));
}

function runWith(agentOptions, body) {
  return withDemoPage(browser.page, { agent: { speedScale: 0.1, ...agentOptions } }, async ({ page, site }) => {
    await page.waitForSelector('#speed-start:not([disabled])', { timeout: 10000 });
    await page.fill('#speed-duration', '1');
    await page.click('#speed-start');
    await page.waitForSelector('body[data-test-done]', { timeout: 30000 });
    await body({ page, site });
  });
}

test('result pairs, audit, notice and report ids holding markup, quotes, ampersands and control bytes show as text', { skip: noBrowser, timeout: 60000 }, async () => {
  const hostile = {
    label: `<img src=x onerror="${RUN}">`,
    note: `<b id="inj-b">bold</b>"quoted" 'single'${CONTROL}`,
    key: '<i>k</i>',
  };
  const audit = `\nSpeed Test Audit\n<script>${RUN}</script>\n<img src=x onerror="${RUN}">\nfish & chips "quoted"\n${CONTROL} end\n`;
  const notice = `<img src=x onerror="${RUN}"> & "notice"${CONTROL}`;
  const gid = `"><img src=x onerror="${RUN}">`;
  await runWith({
    resultExtra: `&label=${hostile.label}&note=${hostile.note}&${hostile.key}=1`,
    auditText: audit,
    noticeText: notice,
    reportText: `&repid=<b>7</b>,1234&gid=${gid}`,
  }, async ({ page, site }) => {
    assert.deepEqual(await injected(page), { ran: 0, elements: [] });

    const rows = await page.$$eval('.direction[data-direction="d"] tbody tr[data-key]',
      (trs) => Object.fromEntries(trs.map((r) => [r.dataset.key, r.querySelector('td').textContent])));
    assert.equal(rows.label, hostile.label);
    assert.equal(rows.note, hostile.note, 'quotes and control bytes kept as they came');
    assert.equal(rows[hostile.key], '1', `the hostile key is a row of its own: ${Object.keys(rows).join(' ')}`);

    assert.equal(await page.textContent('#audit-text'), audit);
    assert.equal(await page.textContent('#run-message'), notice);

    // Only a numeric id becomes a link; the group is text.
    const links = await page.$$eval('#report-line a', (as) => as.map((a) => a.getAttribute('href')));
    const base = `http://127.0.0.1:${site.port}`;
    // The last link is the shareable one to the page's results.
    assert.deepEqual(links.slice(0, 3), [`${base}/reports/1234`, `${base}/api/reports/1234`, `${base}/reports`]);
    assert.match(links[3], /#results=[A-Za-z0-9_-]+$/);
    assert.equal(links.length, 4);
    assert.ok((await page.textContent('#report-line')).endsWith(` · group ${gid}`));
    await browser.screenshot('report-view-hostile.png');
  });
});

test('a text frame that is not UTF-8 ends the connection, and the page says the test was lost', { skip: noBrowser, timeout: 60000 }, async () => {
  const bad = Buffer.concat([Buffer.from('%%010100020101020000bad '), Buffer.from([0xff, 0xfe, 0xc3, 0x28])]);
  const errorsBefore = browser.problems.filter((p) => p.startsWith('page error')).length;
  await runWith({ rawFrame: bad, speedScale: 1 }, async ({ page }) => {
    assert.equal(await page.getAttribute('body', 'data-test-done'), 'failed');
    assert.equal(await page.textContent('#run-message'), 'The connection to the agent was lost during the test.');
    assert.equal(await page.textContent('#agent-status'), 'Disconnected');
    assert.equal(await page.isDisabled('#speed-start'), true);
    assert.deepEqual(await injected(page), { ran: 0, elements: [] });
  });
  const pageErrors = browser.problems.filter((p) => p.startsWith('page error'));
  assert.equal(pageErrors.length, errorsBefore, pageErrors.join('\n'));
});

// ---- reports on the test server

// A report body as any client may post it: form-encoded pairs whose values
// decode to markup, quotes, control bytes and bytes that are not UTF-8.
const POSTED = [
  ['plugin', 'act'],
  ['sid', `<script>${RUN}</script>`],
  ['detail.console', `a"b&c<d>'e${CONTROL}`],
  ['act.dspeed', '"><img src=x onerror="' + RUN + '">'],
  ['<img src=x onerror="' + RUN + '">', '1'],
  ['act.bytes', Buffer.from([0xff, 0xfe, 0xc3, 0x28, 0x41])],
  ['testid', '41'],
];

function formBody(pairs) {
  const enc = (v) => [...(Buffer.isBuffer(v) ? v : Buffer.from(v))]
    .map((b) => (/[A-Za-z0-9._-]/.test(String.fromCharCode(b)) ? String.fromCharCode(b) : `%${b.toString(16).padStart(2, '0')}`))
    .join('');
  return pairs.map(([k, v]) => `${enc(k)}=${enc(v)}`).join('&');
}

async function post(server, body) {
  const res = await fetch(`${server.origin}/spindra/SpindraServer/report`, {
    method: 'POST', headers: { 'content-type': 'text/plain' }, body,
  });
  const text = await res.text();
  const m = /^kvrid=(\d+)&/.exec(text);
  assert.ok(m, `report not taken: ${res.status} ${text}`);
  return Number(m[1]);
}

const strictUtf8 = new TextDecoder('utf-8', { fatal: true });

let server;
let reportId;
before(async () => {
  if (noServer) return;
  server = await startTestServer({ webDir });
  reportId = await post(server, formBody(POSTED));
});
after(async () => {
  await server?.stop();
});

test('the test server shows a posted report with markup and quotes escaped, and its JSON stays exact', { skip: noServer }, async () => {
  const views = [`/reports/${reportId}`, '/reports'];
  for (const view of views) {
    const r = await httpGet(`${server.origin}${view}`);
    assert.equal(r.status, 200, view);
    assert.match(r.type, /^text\/html; charset=utf-8/i, view);
    const html = r.raw.toString('latin1');
    assert.ok(!html.includes('<script>window'), `${view}: a posted script tag is markup`);
    assert.ok(!/<img/i.test(html), `${view}: a posted img tag is markup`);
  }
  const one = (await httpGet(`${server.origin}/reports/${reportId}`)).raw.toString('latin1');
  for (const escaped of [
    `&lt;script&gt;${RUN}&lt;/script&gt;`, 'a&quot;b&amp;c&lt;d&gt;', '&quot;&gt;&lt;img src=x onerror=&quot;',
  ]) {
    assert.ok(one.includes(escaped), `no ${escaped} in the report view`);
  }

  const json = await httpGet(`${server.origin}/api/reports/${reportId}`);
  assert.equal(json.status, 200);
  const report = JSON.parse(strictUtf8.decode(json.raw));
  assert.equal(report.fields.sid, `<script>${RUN}</script>`);
  assert.equal(report.fields['detail.console'], `a"b&c<d>'e${CONTROL}`);
  assert.equal(report.fields['<img src=x onerror="' + RUN + '">'], '1');
  // Bytes that are not UTF-8 are replaced, the valid rest kept.
  assert.equal(report.fields['act.bytes'], '\ufffd\ufffd\ufffd(A');
});

test('the test server\'s report view opened in the browser runs nothing that was posted', { skip: noServer || noBrowser, timeout: 30000 }, async () => {
  const { page } = browser;
  // Each view shows the posted text as text: the sid in the report, the
  // download figure in the list.
  const views = [
    { path: `/reports/${reportId}`, shows: `<script>${RUN}</script>` },
    { path: '/reports', shows: `"><img src=x onerror="${RUN}">` },
  ];
  for (const view of views) {
    await page.goto(`${server.origin}${view.path}`);
    const r = await page.evaluate(() => ({
      ran: window.__injected ?? 0,
      elements: document.querySelectorAll('img, script, iframe').length,
    }));
    assert.deepEqual(r, { ran: 0, elements: 0 }, view.path);
    assert.ok((await page.textContent('body')).includes(view.shows), `${view.path} does not show ${view.shows}`);
  }
});

// The report view declares UTF-8, so a posted value's bytes that are not
// UTF-8 and its raw control bytes must not reach the HTML as they came.
test('the test server\'s report view is valid UTF-8 without raw control bytes', { skip: noServer }, async () => {
  const r = await httpGet(`${server.origin}/reports/${reportId}`);
  let text;
  assert.doesNotThrow(() => { text = strictUtf8.decode(r.raw); }, 'the report view is not valid UTF-8');
  const controls = [...text].filter((c) => /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(c));
  assert.deepEqual(controls.map((c) => c.charCodeAt(0)), [], 'raw control bytes in the report view');
});
