// The agent against two WebSocket clients nobody here wrote, each with its
// default settings, over ws and wss: python3-websockets (which pings every
// 20 s and drops a connection whose pings go unanswered) and Node's own
// WebSocket (which writes its header names in lower case). Both offer
// permessage-deflate, which the agent declines.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { agentBin, requirePrerequisites, tempDir } from './lib/procs.mjs';
import { pageMessage } from './lib/page-message.mjs';
import { makeCerts, startTlsAgent } from './lib/tls-agent.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// Debian's python, where python3-websockets is installed, whatever python a
// user's PATH finds first.
const PYTHON = '/usr/bin/python3';
const VERSION = '%%0101000999010200005.67';
// Past the 40 s after which python3-websockets gives up on unanswered pings.
const IDLE_SECONDS = 45;

function works(cmd, args) {
  try {
    execFileSync(cmd, args, { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

const skip = requirePrerequisites([
  !agentBin && 'OMBREL_BIN',
  !works(PYTHON, ['-c', 'import websockets']) && 'python3-websockets',
  !works('openssl', ['version']) && 'openssl',
]);

let certs;
let agent;
before(async () => {
  if (skip) return;
  certs = makeCerts(tempDir('ombrel-certs-'));
  agent = await startTlsAgent(certs);
});
after(async () => {
  await agent?.stop();
  if (certs) fs.rmSync(certs.dir, { recursive: true, force: true });
});

// Runs a client to its end; its one line of JSON.
function runClient(cmd, args, { env = {}, timeoutMs }) {
  return new Promise((resolve, reject) => {
    const p = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    p.stdout.on('data', (d) => { out += d; });
    p.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => p.kill('SIGKILL'), timeoutMs);
    p.on('exit', (code) => {
      clearTimeout(timer);
      try {
        resolve(JSON.parse(out));
      } catch {
        reject(new Error(`${cmd} ended with ${code}:\n${out}\n${err}`));
      }
    });
  });
}

const urls = () => [
  ['ws', `ws://127.0.0.1:${agent.port}/`],
  ['wss', `wss://127.0.0.1:${agent.wssPort}/`],
];

test('python3-websockets: a session over ws and wss stays open past 40 s of idle', { skip, timeout: 180000 }, async () => {
  const script = path.join(here, 'lib', 'python-websocket-client.py');
  const sessions = await Promise.all(urls().map(([, url]) =>
    runClient(PYTHON, [script, url, pageMessage('99', 999), String(IDLE_SECONDS), certs.ca],
      { timeoutMs: (IDLE_SECONDS + 60) * 1000 })));
  for (const [i, [name]] of urls().entries()) {
    const s = sessions[i];
    assert.equal(s.error, undefined, `${name}: ${s.error}\n${agent.log().slice(-3000)}`);
    assert.deepEqual(s.extensions, [], `${name}: permessage-deflate is declined`);
    assert.equal(s.subprotocol, null, `${name}: no subprotocol is chosen`);
    assert.equal(s.answer, VERSION, name);
    assert.ok(s.pong_ms < 1000, `${name}: the pong took ${s.pong_ms} ms`);
    assert.equal(s.open_after_idle, true, name);
    assert.equal(s.answer_after_idle, VERSION, name);
    assert.equal(s.close_code, 1000, `${name}: the agent echoes the client's close code`);
  }
});

test("Node's WebSocket: a session over ws and wss, header names in lower case", { skip, timeout: 60000 }, async () => {
  const script = path.join(here, 'lib', 'node-websocket-client.mjs');
  // Node 20 has its WebSocket behind a flag; from Node 22 on it is there.
  const flags = typeof WebSocket === 'undefined' ? ['--experimental-websocket'] : [];
  for (const [name, url] of urls()) {
    const s = await runClient(process.execPath, [...flags, script, url, pageMessage('99', 999)],
      { env: { NODE_EXTRA_CA_CERTS: certs.ca }, timeoutMs: 30000 });
    assert.equal(s.error, undefined, `${name}: ${s.error}\n${agent.log().slice(-3000)}`);
    assert.equal(s.extensions, '', `${name}: permessage-deflate is declined`);
    assert.equal(s.protocol, '', name);
    assert.equal(s.answer, VERSION, name);
    assert.equal(s.close_code, 1000, name);
    assert.equal(s.was_clean, true, name);
  }
});
