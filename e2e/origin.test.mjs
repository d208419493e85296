// Pages of two origins against one agent. Every web page the user opens can
// reach the agent, and its browser names the page's origin in the upgrade: a
// page may be permitted for, and fetch from, its own site only. Two local
// sites on two ports are two origins; the `ws` client sends the Origin header
// a browser would.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { agentBin, requirePrerequisites, startAgent } from './lib/procs.mjs';
import { openPage, PERMITTED } from './lib/page.mjs';
import { pageMessage } from './lib/page-message.mjs';
import { startSite } from './lib/site.mjs';

const skip = requirePrerequisites([!agentBin && 'OMBREL_BIN'].filter(Boolean));

const REFUSED = '%%010100050501020155Web tests for public users have not been permitted.';

let agent;
let own;
let other;
const files = (req, res, url) => {
  const body = `file ${url.pathname}`;
  res.writeHead(200, { 'content-length': Buffer.byteLength(body) });
  res.end(body);
};
before(async () => {
  if (skip) return;
  own = await startSite({ route: files });
  other = await startSite({ route: files });
  agent = await startAgent();
});
after(async () => {
  await agent?.stop();
  await own?.stop();
  await other?.stop();
});

const originOf = (site) => `http://${site.hostPort}`;
const ask = (siteHostPort, dh = '127.0.0.1', extra = '') =>
  pageMessage('10', 0, `${siteHostPort}/test/page.html`, `/spindra/maysite?dh=${dh}${extra}`);

async function quiet() {
  // Long enough for a fetch the agent should not have made to arrive.
  await new Promise((r) => setTimeout(r, 500));
}

test('a page cannot name another site, answer for another host or leave its folder', { skip, timeout: 60000 }, async () => {
  const cases = [
    { name: 'foreign mh', send: [ask(own.hostPort, '127.0.0.1', `&mh=${other.hostPort}`)] },
    { name: 'foreign page address', send: [ask(other.hostPort)] },
    { name: 'a LAN address', send: [ask(own.hostPort, '192.168.1.1', '&mh=192.168.1.1')] },
    { name: 'an answer for another host', send: [pageMessage('15', 0, '192.168.1.1*', '192.168.1.1')] },
  ];
  for (const c of cases) {
    const page = await openPage(agent.port, { origin: originOf(own) });
    try {
      own.requests.length = 0;
      other.requests.length = 0;
      for (const m of c.send) page.send(m);
      const answer = await page.next(5000);
      assert.ok(answer.startsWith(REFUSED), `${c.name}: ${answer}`);
      // Nothing was fetched and the gated groups stay closed.
      page.send(pageMessage('11', 0, '', '/spindra/secret.txt'));
      await quiet();
      await page.nothingFor(0);
      assert.deepEqual(other.requests, [], c.name);
      assert.deepEqual(own.requests, [], c.name);
    } finally {
      page.close();
    }
  }
});

test('the permitted page keeps its path; dot-segments are refused', { skip, timeout: 60000 }, async () => {
  const page = await openPage(agent.port, { origin: originOf(own) });
  try {
    page.send(ask(own.hostPort));
    assert.equal(await page.next(10000), PERMITTED);
    own.requests.length = 0;
    for (const bad of ['/spindra/../secret.txt', '/spindra/%2e%2e/secret.txt', '/spindra/a/..%2Fsecret.txt']) {
      page.send(pageMessage('11', 0, '', bad));
      const answer = await page.next(5000);
      assert.ok(answer.startsWith(REFUSED), `${bad}: ${answer}`);
    }
    page.send(pageMessage('16', 0, '', '/spindra/../go.php?a=1'));
    assert.ok((await page.next(5000)).startsWith(REFUSED));
    assert.deepEqual(own.requests, []);

    page.send(pageMessage('11', 0, '', '/spindra/hello.txt'));
    const file = await page.next(5000);
    assert.ok(file.startsWith('%%010100020021020'), file);
    assert.ok(file.includes('filename=/spindra/hello.txt&format=string'), file);
    assert.ok(file.endsWith('&data=file /spindra/hello.txt'), file);
    assert.deepEqual(own.requests, ['/spindra/hello.txt']);
  } finally {
    page.close();
  }
});

test('a page answering for its own host is permitted and fetches from its origin', { skip, timeout: 60000 }, async () => {
  const page = await openPage(agent.port, { origin: originOf(own) });
  try {
    page.send(pageMessage('15', 0, '127.0.0.1*', '127.0.0.1'));
    assert.equal(await page.next(5000), PERMITTED);
    own.requests.length = 0;
    other.requests.length = 0;
    page.send(pageMessage('11', 0, '', '/spindra/x.txt'));
    assert.ok((await page.next(5000)).endsWith('&data=file /spindra/x.txt'));
    assert.deepEqual(own.requests, ['/spindra/x.txt']);
    assert.deepEqual(other.requests, []);
  } finally {
    page.close();
  }
});

test('an opaque origin is permitted for nothing; a local program keeps every site', { skip, timeout: 60000 }, async () => {
  const sandboxed = await openPage(agent.port, { origin: 'null' });
  try {
    sandboxed.send(ask(own.hostPort));
    assert.ok((await sandboxed.next(5000)).startsWith(REFUSED));
  } finally {
    sandboxed.close();
  }
  const local = await openPage(agent.port);
  try {
    other.requests.length = 0;
    local.send(ask(own.hostPort, '127.0.0.1', `&mh=${other.hostPort}`));
    assert.equal(await local.next(10000), PERMITTED);
    assert.equal(other.requests.length, 1);
  } finally {
    local.close();
  }
  assert.match(agent.log(), /Origin null is not permitted to ask for /);
});
