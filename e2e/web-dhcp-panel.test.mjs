// The demo page's DHCP panel in a real browser against a scripted agent that
// answers the DHCP request with the messages the real agent sends: an offer
// with its option lists, no server at all, and a client port the agent may
// not use.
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

const AUDIT = '%%010100015001020000&ad=\nDHCP Test Audit\n----------------\nOptions Requested: 1+3+6\n----------------\n\n';

// The agent's messages of a DHCP run, ending with `result` and the report ids.
function dhcpRun(result, { failure = null, repid = '31' } = {}) {
  return async (request, send) => {
    send('%%010100010100020000');
    send('%%010100010401020023010');
    if (failure) {
      send('%%010100040001020000The test could not open a socket. This is likely due to lack of admin privileges. Please restart the Ombrel with admin privileges.');
    }
    send('%%010100010401020023100');
    if (failure) send('%%010100040001020000' + failure);
    send('%%010100010701020000100' + result);
    send(AUDIT);
    send('%%020100012001020000&repid=' + repid);
  };
}

function runPanel(script, fill = async () => {}) {
  return withDemoPage(browser.page, { agent: { scripts: { dhcp: script } } }, async ({ page, agent }) => {
    await page.waitForSelector('#dhcp-start:not([disabled])', { timeout: 10000 });
    await fill(page);
    await page.click('#dhcp-start');
    await page.waitForSelector('body[data-dhcp-done]', { timeout: 20000 });
    const rows = await page.$$eval('#dhcp-option-rows tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    return {
      page,
      done: await page.getAttribute('body', 'data-dhcp-done'),
      request: agent.log.find((m) => m.includes('testtype=dhcp')),
      offer: await page.textContent('#dhcp-offer'),
      count: await page.textContent('#dhcp-received-count'),
      status: await page.textContent('#dhcp-status'),
      message: (await page.isVisible('#dhcp-message')) ? await page.textContent('#dhcp-message') : '',
      report: await page.textContent('#dhcp-report'),
      audit: await page.textContent('#dhcp-audit'),
      rows,
    };
  });
}

test('an offer shows each received option, which were asked for, the audit and the report', { skip, timeout: 60000 }, async () => {
  const r = await runPanel(dhcpRun('&ip=1&optreq=1+3+6&optrec=53+54+1+3+6+51'), async (page) => {
    await page.fill('#dhcp-options', '1+3+6');
    await page.fill('#dhcp-retries', '1');
    await page.fill('#dhcp-wait', '3');
    await page.fill('#dhcp-iface', 'eth1');
  });
  assert.equal(r.done, 'ok');
  for (const part of ['testtype=dhcp', 'options=1+3+6', 'retry=1', 'timeo=3', 'iface=eth1']) {
    assert.ok(r.request.includes(part), `${part} missing from ${r.request}`);
  }
  assert.equal(r.offer, 'Yes');
  assert.equal(r.count, '6');
  assert.deepEqual(r.rows, [
    ['53', 'Message type', ''], ['54', 'Server identifier', ''], ['1', 'Subnet mask', 'yes'],
    ['3', 'Router', 'yes'], ['6', 'Domain name server', 'yes'], ['51', 'Lease time', ''],
  ]);
  assert.equal(r.status, 'Server found');
  assert.match(r.audit, /DHCP Test Audit[\s\S]*Options Requested: 1\+3\+6/);
  assert.match(r.report, /^Report 31 \(JSON\) stored on the test server · all reports/);
  assert.equal(browser.problems.length, 0, browser.problems.join('\n'));
});

test('no server: no offer and no options, and the run still completes', { skip, timeout: 60000 }, async () => {
  const r = await runPanel(dhcpRun('&ip=0&optreq=1+3+6&optrec=', { repid: '-1' }));
  assert.equal(r.done, 'ok');
  assert.equal(r.offer, 'None');
  assert.equal(r.count, '0');
  assert.deepEqual(r.rows, []);
  assert.equal(r.status, 'No server');
  assert.equal(r.report, 'The agent could not store the report on the test server.');
});

test('a client port the agent may not use fails the run with the agent text', { skip, timeout: 60000 }, async () => {
  const failure = 'DHCP: the DHCP client port 68 needs root or the capabilities CAP_NET_BIND_SERVICE and CAP_NET_RAW; this process lacks CAP_NET_RAW';
  const r = await runPanel(dhcpRun('&ip=-1&optreq=1+3+6&optrec=-1', { failure }));
  assert.equal(r.done, 'failed');
  assert.equal(r.offer, 'Error');
  assert.equal(r.count, 'Error');
  assert.equal(r.message, failure);
  assert.equal(r.status, 'Failed');
});
