// The Origin binding with a real browser: the demo page, served by the
// reference test server, is permitted as before, while a script of that same
// page (whose Origin the browser sets and no script can change) can neither
// name another site, answer for another host, nor leave its folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { agentBin, requirePrerequisites, startAgent, startTestServer, testServerBin } from './lib/procs.mjs';
import { haveChromium, launchBrowser } from './lib/browser.mjs';
import { pageMessage } from './lib/page-message.mjs';
import { startSite } from './lib/site.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.resolve(here, '..', 'web');
const skip = requirePrerequisites([
  !agentBin && 'OMBREL_BIN',
  !testServerBin && 'OMBREL_TESTSERVER_BIN',
  !haveChromium() && 'chromium',
].filter(Boolean));

const REFUSED = '%%010100050501020155Web tests for public users have not been permitted.';
const PERMITTED = '%%010100020001020000v=516';

let browser;
let server;
let other;
let agent;
before(async () => {
  if (skip) return;
  browser = await launchBrowser();
  server = await startTestServer({ webDir });
  other = await startSite({
    route: (req, res) => {
      res.writeHead(200, { 'content-length': 6 });
      res.end('secret');
    },
  });
  agent = await startAgent();
});
after(async () => {
  await browser?.close();
  await agent?.stop();
  await other?.stop();
  await server?.stop();
});

// Sends each message from a script of the page over its own connection and
// returns the first answer to each.
function fromThePage(page, port, messages) {
  return page.evaluate(async ({ port, messages }) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}`);
    const inbox = [];
    let wake = null;
    ws.onmessage = (e) => {
      inbox.push(e.data);
      if (wake) wake();
    };
    await new Promise((resolve, reject) => {
      ws.onopen = resolve;
      ws.onerror = reject;
    });
    const answers = [];
    for (const m of messages) {
      ws.send(m);
      const deadline = Date.now() + 5000;
      while (inbox.length === 0 && Date.now() < deadline) {
        await new Promise((r) => {
          wake = r;
          setTimeout(r, 100);
        });
      }
      answers.push(inbox.shift() ?? '(nothing)');
    }
    ws.close();
    return answers;
  }, { port, messages });
}

test('the demo page is permitted; a script of it reaches no other site', { skip, timeout: 120000 }, async () => {
  const { page } = browser;
  await page.goto(`${server.origin}/?agentPort=${agent.port}`);
  await page.waitForSelector('#speed-start:not([disabled])', { timeout: 20000 });
  assert.match(await page.textContent('#site-status'), /^Permitted/);

  const own = server.hostPort;
  const answers = await fromThePage(page, agent.port, [
    pageMessage('10', 0, `${own}/`, `/spindra/maysite?dh=127.0.0.1&mh=${other.hostPort}`),
    pageMessage('10', 0, `${other.hostPort}/`, '/spindra/maysite?dh=127.0.0.1'),
    pageMessage('15', 0, '192.168.1.1*', '192.168.1.1'),
    pageMessage('10', 0, `${own}/`, '/spindra/maysite?dh=127.0.0.1'),
    pageMessage('11', 0, '', '/spindra/../../etc/passwd'),
    pageMessage('11', 0, '', `http://${other.hostPort}/spindra/x`),
  ]);
  assert.ok(answers[0].startsWith(REFUSED), `foreign mh: ${answers[0]}`);
  assert.ok(answers[1].startsWith(REFUSED), `foreign page address: ${answers[1]}`);
  assert.ok(answers[2].startsWith(REFUSED), `answer for another host: ${answers[2]}`);
  assert.equal(answers[3], PERMITTED, 'its own site');
  assert.ok(answers[4].startsWith(REFUSED), `dot-segments: ${answers[4]}`);
  assert.ok(answers[5].startsWith(REFUSED), `absolute URL: ${answers[5]}`);
  assert.deepEqual(other.requests, []);
  assert.match(agent.log(), new RegExp(`Origin ${server.origin} is not permitted to ask for ${other.hostPort.replace(/\./g, '\\.')}`));
});
