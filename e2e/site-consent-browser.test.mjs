// The user's consent per web site, with a real browser. The demo page is
// served under a public-looking name (the browser's host-resolver rules map
// it to loopback), so its origin is no loopback origin: a headless agent
// refuses it until `ombrel sites allow` names it, refuses it again once
// denied or forgotten, while the same page from 127.0.0.1 needs nobody's
// word.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { agentBin, requirePrerequisites, startAgent, startTestServer, testServerBin } from './lib/procs.mjs';
import { haveChromium, launchBrowser } from './lib/browser.mjs';
import { pageMessage } from './lib/page-message.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, '..', 'web');
const skip = requirePrerequisites([
  !agentBin && 'OMBREL_BIN',
  !testServerBin && 'OMBREL_TESTSERVER_BIN',
  !haveChromium() && 'chromium',
].filter(Boolean));

const NAME = 'test.ombrel-provider.example';
const REFUSED = '%%010100050501020155Web tests for public users have not been permitted.';
const PERMITTED = '%%010100020001020000v=516';

let browser;
let server;
let agent;
before(async () => {
  if (skip) return;
  browser = await launchBrowser({ args: [`--host-resolver-rules=MAP ${NAME} 127.0.0.1`] });
  server = await startTestServer({ webDir });
  agent = await startAgent();
});
after(async () => {
  await browser?.close();
  await agent?.stop();
  await server?.stop();
});

// `ombrel sites ...` of the agent's own copy, so it changes that agent's
// decisions and no other's.
function sites(...args) {
  return execFileSync(path.join(agent.dir, 'ombrel'), ['sites', ...args], { encoding: 'utf8', timeout: 10000 });
}

// The page's own answer for its host (group 15), sent by a script of the
// page over a connection of its own: the agent's first word back.
function answerForItsOwnHost(page, port) {
  return page.evaluate(async ({ port, message }) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}`);
    const answer = new Promise((resolve) => {
      ws.onmessage = (e) => resolve(e.data);
      setTimeout(() => resolve('(nothing)'), 5000);
    });
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = reject;
    });
    ws.send(message);
    const first = await answer;
    ws.close();
    return first;
  }, { port, message: pageMessage('15', 0, `${NAME}*`, NAME) });
}

test('a web site is refused until the user allows it, and again once denied or forgotten', { skip, timeout: 120000 }, async () => {
  const { page } = browser;
  const origin = `http://${NAME}:${server.port}`;
  await page.goto(`${origin}/?agentPort=${agent.port}`);
  await page.waitForFunction(() => document.querySelector('#site-status')?.textContent === 'Refused',
    null, { timeout: 20000 });
  assert.match(agent.log(), new RegExp(`Origin ${origin.replace(/\./g, '\\.')} is not allowed on this computer; ` +
    `to allow it: ombrel sites allow ${origin.replace(/\./g, '\\.')}\n`));
  assert.ok((await answerForItsOwnHost(page, agent.port)).startsWith(REFUSED));

  assert.equal(sites('allow', origin), `Allowed ${origin}.\n`);
  assert.equal(await answerForItsOwnHost(page, agent.port), PERMITTED);

  assert.equal(sites('deny', origin), `Denied ${origin}.\n`);
  assert.ok((await answerForItsOwnHost(page, agent.port)).startsWith(REFUSED));
  assert.match(agent.log(), /is denied on this computer; to allow it: ombrel sites allow /);

  assert.match(sites('forget', origin), /^Forgot /);
  assert.ok((await answerForItsOwnHost(page, agent.port)).startsWith(REFUSED));
  assert.equal(sites(), 'No web site has been allowed or denied on this computer.\n');
});

test('the demo page from this computer needs no consent', { skip, timeout: 60000 }, async () => {
  const { page } = browser;
  await page.goto(`${server.origin}/?agentPort=${agent.port}`);
  await page.waitForSelector('#speed-start:not([disabled])', { timeout: 20000 });
  assert.match(await page.textContent('#site-status'), /^Permitted/);
  assert.equal(sites(), 'No web site has been allowed or denied on this computer.\n');
});
