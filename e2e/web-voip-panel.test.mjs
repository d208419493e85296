// The demo page's VoIP panel in a real browser against a scripted agent that
// answers the VoIP request with the messages the real agent sends: a good
// line with STUN and SIP results, and a run whose downstream was blocked.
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

const GOOD = '&stundet=1&stunserver=stun.example&stunms=12&stunmap=198.51.100.7:40001&rttmin=3&rttav=4&rttmax=6'
  + '&upmaxjit=2.10&upavgjit=0.40&dwmaxjit=3.00&dwavgjit=0.50&uporder=100.0&uploss=0.0&updisc=0.0'
  + '&dworder=100.0&dwloss=0.0&dwdisc=0.0&mos=4.2&dmos=4.3&rfactor=92.1&drfactor=91.8&emos=4.39&demos=4.38&reg=5&inv=6&bye=4&alg=N&vlines=1&lines=1';
const BLOCKED = '&stundet=-1&stunserver=&stunms=-1&rttmin=-1&rttav=-1&rttmax=-1&upmaxjit=9.00&upavgjit=4.00'
  + '&dwmaxjit=-1&dwavgjit=-1&uporder=99.0&uploss=2.0&updisc=1.0&dworder=-1&dwloss=-1&dwdisc=-1'
  + '&mos=-1&dmos=-1&alg=NA&vlines=1&lines=1';

// The agent's messages of a VoIP run, ending with `result` and the report id.
function voipRun(result, warnings = []) {
  return async (request, send) => {
    send('%%010100010100020000');
    send('%%010100010401020023050');
    send('%%010100010401020000100');
    send('%%010100010601000000');
    for (const w of warnings) send('%%010100020101020000' + w);
    send('%%010100010701020000100' + result);
    send('%%010100015001020000&ad=\nVoIP Test Audit\n');
    send('%%020100012001020000&repid=57');
  };
}

function runPanel(script, fill = async () => {}) {
  return withDemoPage(browser.page, { agent: { scripts: { voip: script } } }, async ({ page, agent }) => {
    await page.waitForSelector('#voip-start:not([disabled])', { timeout: 10000 });
    await fill(page);
    await page.click('#voip-start');
    await page.waitForSelector('body[data-voip-done]', { timeout: 20000 });
    const table = async (id) => page.$$eval(`#${id} tr`, (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
    return {
      done: await page.getAttribute('body', 'data-voip-done'),
      request: agent.log.find((m) => m.includes('testtype=voip')),
      verdict: await page.textContent('#voip-verdict'),
      directions: await table('voip-direction-rows'),
      other: await table('voip-other-rows'),
      messages: await page.$$eval('#voip-messages li', (lis) => lis.map((li) => li.textContent)),
      report: await page.textContent('#voip-report'),
    };
  });
}

test('a good line shows both directions, STUN, SIP and the report id', { skip, timeout: 60000 }, async () => {
  const r = await runPanel(voipRun(GOOD), async (page) => {
    await page.fill('#voip-seconds', '5');
    await page.fill('#voip-stun', 'stun.example:3478');
    await page.selectOption('#voip-siptype', 'tcp');
  });
  assert.equal(r.done, 'ok');
  for (const part of ['testtype=voip', 'simulationseconds=5', 'siptype=tcp', 'siptests=RIBF', 'stun=yes', 'stundomainname=stun.example', 'stunport=3478']) {
    assert.ok(r.request.includes(part), `${part} missing from ${r.request}`);
  }
  assert.equal(r.verdict, 'Ready for voice calls (MOS 4.2).');
  assert.deepEqual(r.directions[0], ['MOS', '4.2', '4.3']);
  const row = (label) => r.directions.find((x) => x[0] === label);
  assert.deepEqual(row('Loss'), ['Loss', '0.0 %', '0.0 %']);
  assert.deepEqual(row('MOS (ITU-T G.107)'), ['MOS (ITU-T G.107)', '4.39', '4.38']);
  assert.deepEqual(row('R-factor (ITU-T G.107)'), ['R-factor (ITU-T G.107)', '92.1', '91.8']);
  assert.deepEqual(r.other.find((row) => row[0] === 'STUN'), ['STUN', 'mapped to 198.51.100.7:40001 in 12 ms']);
  assert.deepEqual(r.other.find((row) => row[0] === 'SIP ALG'), ['SIP ALG', 'No rewrite seen']);
  assert.deepEqual(r.other.find((row) => row[0] === 'SIP INVITE'), ['SIP INVITE', '6 ms']);
  assert.match(r.report, /^Report 57 \(JSON\) stored on the test server · all reports/);
  assert.equal(browser.problems.length, 0, browser.problems.join('\n'));
});

test('a blocked downstream is shown as not measured, with the agent warning', { skip, timeout: 60000 }, async () => {
  const warning = 'Some downstream results could not be retrieved. This indicates that the port required for testing is blocked.';
  const r = await runPanel(voipRun(BLOCKED, ['The MOS score could not be retrieved', warning]), async (page) => {
    await page.selectOption('#voip-siptests', '');
  });
  assert.ok(!r.request.includes('siptests='), r.request);
  assert.equal(r.done, 'ok');
  assert.equal(r.verdict, 'The voice streams could not be measured.');
  assert.deepEqual(r.directions.find((x) => x[0] === 'Jitter, average'), ['Jitter, average', '4.00 ms', 'not measured']);
  assert.ok(r.messages.includes(warning), r.messages.join('\n'));
  assert.ok(!r.other.some((row) => row[0] === 'STUN'));
});
