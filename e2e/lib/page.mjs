// One page's connection to the real agent, spoken by an independent WebSocket
// client: every message is kept in arrival order, and can be taken one by one
// (next) or searched for (waitFor).
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { pageMessage } from './page-message.mjs';
import { record } from './record.mjs';

export const PERMITTED = '%%010100020001020000v=516';

// `url` replaces the ws address (a wss one, say), `options` add to the
// client's options (a CA to trust). `origin` sends an Origin header with the
// upgrade, as a browser does for its page; without it the client is a local
// program.
export async function openPage(port, { host = '127.0.0.1', url, options = {}, origin } = {}) {
  const ws = new WebSocket(url ?? `ws://${host.includes(':') ? `[${host}]` : host}:${port}`, {
    maxPayload: 64 * 1024 * 1024,
    ...(origin !== undefined ? { origin } : {}),
    ...options,
  });
  const messages = [];
  let read = 0;
  const wakers = [];
  // The upgrade request as sent, for the handshake's seeds (the client has
  // written it by the time its constructor returns).
  if (ws._req?._header) record('websocket_handshake_fuzz', ws._req._header);
  ws.on('message', (data) => {
    record('page_message_fuzz', data);
    messages.push(data.toString('latin1'));
    for (const w of wakers.splice(0)) w();
  });
  let closed = false;
  ws.on('close', () => {
    closed = true;
    for (const w of wakers.splice(0)) w();
  });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const wake = (ms) =>
    new Promise((r) => {
      wakers.push(r);
      setTimeout(r, ms);
    });
  return {
    ws,
    messages,
    get closed() {
      return closed;
    },
    send: (m) => {
      record('page_message_fuzz', m);
      ws.send(m);
    },
    // The next message not yet taken.
    async next(timeoutMs = 5000) {
      const deadline = Date.now() + timeoutMs;
      while (read >= messages.length) {
        if (closed) throw new Error('the agent closed the connection');
        if (Date.now() > deadline) throw new Error(`no message within ${timeoutMs} ms`);
        await wake(Math.min(200, Math.max(1, deadline - Date.now())));
      }
      return messages[read++];
    },
    // The first message so far, taken or not, that pred accepts.
    async waitFor(pred, timeoutMs) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const found = messages.find(pred);
        if (found !== undefined) return found;
        if (closed || Date.now() > deadline) {
          throw new Error(`no such message${closed ? ' (connection closed)' : ''}; got:\n` +
            messages.map((m) => m.slice(0, 160)).join('\n'));
        }
        await wake(200);
      }
    },
    async nothingFor(ms) {
      await new Promise((r) => setTimeout(r, ms));
      assert.deepEqual(messages.slice(read), [], 'unexpected messages');
    },
    close: () => ws.close(),
  };
}

// A page whose site (host:port of a server that answers the permission
// check for `host` with '*') has been permitted by the agent.
export async function openPermittedPage(agentPort, siteHostPort, { host = '127.0.0.1' } = {}) {
  const page = await openPage(agentPort);
  page.send(pageMessage('10', 0, `${siteHostPort}/test/page.html`, `/spindra/maysite?dh=${host}`));
  assert.equal(await page.next(10000), PERMITTED, `the site ${siteHostPort} did not permit ${host}`);
  return page;
}
