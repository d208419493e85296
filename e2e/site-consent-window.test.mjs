// The user's consent per web site, asked in the agent's window on a display
// of the suite's own: a page from a site nobody decided about waits while a
// window titled with its host asks; Allow (with or without the local
// network) and Deny are kept, and the main window lists them with a button
// that takes each back.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { agentBin, requirePrerequisites, startAgent, tempDir } from './lib/procs.mjs';
import { picturesDir, startDisplay } from './lib/display.mjs';
import { openPage, PERMITTED } from './lib/page.mjs';
import { pageMessage } from './lib/page-message.mjs';

requirePrerequisites([!agentBin && 'the agent (OMBREL_BIN)']);

const REFUSED = '%%010100050501020155Web tests for public users have not been permitted.';
const pictures = picturesDir();
// Where the question window's parts sit (see the GTK backend's layout).
const ALLOW = [285, 205];
const DENY = [175, 205];
const LOCAL_NETWORK = [118, 150];

let display;
let agent;
before(async () => {
  display = await startDisplay();
  agent = await startAgent({ env: { ...display.env, XDG_RUNTIME_DIR: tempDir('ombrel-runtime-') } });
  await display.waitForWindow('^Ombrel for Linux');
});
after(async () => {
  await agent?.stop();
  await display?.stop();
});

function sites(...args) {
  return execFileSync(path.join(agent.dir, 'ombrel'), ['sites', ...args], { encoding: 'utf8', timeout: 10000 });
}

// A page of `host` answers the permission for its own host; the agent asks
// the user, who does what `answer` does in the question's window.
async function askAndAnswer(host, answer, picture) {
  const page = await openPage(agent.port, { origin: `http://${host}:8123` });
  try {
    page.send(pageMessage('15', 0, `${host}*`, host));
    const id = await display.waitForWindow(`^${host.replace(/\./g, '\\.')}$`);
    if (picture) display.screenshot(id, path.join(pictures, picture));
    await answer(id);
    return await page.next(10000);
  } finally {
    page.close();
  }
}

test('the question allows, allows with the local network, and denies', { timeout: 120000 }, async () => {
  const allowed = await askAndAnswer('test.ombrel-provider.example', (id) => display.click(id, ...ALLOW),
    'site-question.png');
  assert.equal(allowed, PERMITTED);

  const lan = await askAndAnswer('lan.ombrel-provider.example', (id) => {
    display.click(id, ...LOCAL_NETWORK);
    display.click(id, ...ALLOW);
  });
  assert.equal(lan, PERMITTED);

  const denied = await askAndAnswer('bad.ombrel-provider.example', (id) => display.click(id, ...DENY));
  assert.ok(denied.startsWith(REFUSED), denied);

  assert.equal(sites(),
    'http://bad.ombrel-provider.example:8123  denied\n' +
    'http://lan.ombrel-provider.example:8123  allowed, also devices on the local network\n' +
    'http://test.ombrel-provider.example:8123  allowed\n');

  // Decided: the next page of each site is not asked again.
  for (const [host, want] of [['test.ombrel-provider.example', PERMITTED], ['bad.ombrel-provider.example', REFUSED]]) {
    const page = await openPage(agent.port, { origin: `http://${host}:8123` });
    page.send(pageMessage('15', 0, `${host}*`, host));
    assert.ok((await page.next(5000)).startsWith(want), host);
    page.close();
  }
  assert.deepEqual(display.windows('ombrel-provider'), []);
});

test('the main window lists the decisions and its Remove button takes one back', { timeout: 60000 }, async () => {
  const main = await display.waitForWindow('^Ombrel for Linux');
  // The list follows the file within a tick.
  await new Promise((r) => setTimeout(r, 1500));
  display.screenshot(main, path.join(pictures, 'main-window-sites.png'));
  // The first line: the denied site (the list is in the order of origins).
  display.click(main, 355, 277);
  const deadline = Date.now() + 5000;
  while (sites().includes('bad.ombrel-provider.example') && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.doesNotMatch(sites(), /bad\.ombrel-provider\.example/);
  assert.match(agent.log(), /The user removed the decision about http:\/\/bad\.ombrel-provider\.example:8123\n/);
});

test('a page that leaves takes its question away', { timeout: 60000 }, async () => {
  const host = 'gone.ombrel-provider.example';
  const page = await openPage(agent.port, { origin: `http://${host}` });
  page.send(pageMessage('15', 0, `${host}*`, host));
  await display.waitForWindow(`^${host.replace(/\./g, '\\.')}$`);
  page.close();
  const deadline = Date.now() + 5000;
  while (display.windows(`^${host.replace(/\./g, '\\.')}$`).length && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(display.windows(`^${host.replace(/\./g, '\\.')}$`), []);
  assert.doesNotMatch(sites(), /gone\.ombrel-provider\.example/);
});
