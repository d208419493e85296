// The reference test server's SIP port under sipp, a SIP client nobody here
// wrote: the scenarios in e2e/sip/ (REGISTER with digest, OPTIONS, a call of
// INVITE, ACK and BYE, and the compact header forms) over UDP and over TCP,
// each with sipp's default settings, then a run of 100 calls that share one
// TCP connection. sipp fails a call on a missing, late or unexpected answer
// (an answered ACK, say) and exits 0 only when every call succeeded.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import fs from 'node:fs';
import { freePort, requirePrerequisites, sourceDir, startTestServer, tempDir, testServerBin } from './lib/procs.mjs';

const sipp = spawnSync('sipp', ['-v'], { encoding: 'utf8' }).error ? null : 'sipp';
const skip = requirePrerequisites([!testServerBin && 'OMBREL_TESTSERVER_BIN', !sipp && 'sipp (sip-tester)']);
const scenarios = path.join(sourceDir, 'e2e', 'sip');

let server;
let sipPort;
before(async () => {
  if (skip) return;
  sipPort = await freePort();
  server = await startTestServer({ args: ['--voip-sipport', String(sipPort)] });
});
after(async () => {
  await server?.stop();
});

// Runs one scenario; resolves with sipp's exit code, its screen and its
// error log.
async function runSipp(scenario, transport, { calls = 1, rate = 10, limit = 10 } = {}) {
  const dir = tempDir('ombrel-sipp-');
  const errors = path.join(dir, 'errors.log');
  // sipp binds this port for UDP and listens on it for TCP; two runs side by
  // side must not share 5060.
  const local = await freePort();
  const args = [
    `127.0.0.1:${sipPort}`, '-sf', path.join(scenarios, scenario), '-t', transport,
    '-i', '127.0.0.1', '-p', String(local), '-s', 'test', '-au', 'test', '-ap', 'marigold',
    '-m', String(calls), '-r', String(rate), '-l', String(limit), '-nostdin',
    '-recv_timeout', '5000', '-timeout', '60', '-timeout_error', '-trace_err', '-error_file', errors,
  ];
  const child = spawn(sipp, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let screen = '';
  child.stdout.on('data', (d) => { screen += d; });
  child.stderr.on('data', (d) => { screen += d; });
  const code = await new Promise((resolve) => child.once('exit', (c) => resolve(c)));
  const log = fs.existsSync(errors) ? fs.readFileSync(errors, 'utf8') : '';
  fs.rmSync(dir, { recursive: true, force: true });
  return { code, screen, log };
}

// The "Successful call" count of sipp's last statistics screen.
function successful(screen) {
  const lines = screen.split('\n').filter((l) => l.includes('Successful call'));
  return Number(lines.at(-1)?.split('|')[2]?.trim());
}

for (const [transport, name] of [['u1', 'UDP'], ['t1', 'TCP']]) {
  for (const scenario of ['register.xml', 'options.xml', 'invite.xml', 'compact.xml']) {
    test(`sipp ${scenario} over ${name}`, { skip, timeout: 30000 }, async () => {
      const r = await runSipp(scenario, transport);
      assert.equal(r.code, 0, `sipp exit ${r.code}\n${r.log}\n${r.screen.slice(-3000)}`);
      assert.equal(successful(r.screen), 1);
    });
  }
}

test('100 calls share one TCP connection', { skip, timeout: 90000 }, async () => {
  const r = await runSipp('invite.xml', 't1', { calls: 100, rate: 50, limit: 20 });
  assert.equal(r.code, 0, `sipp exit ${r.code}\n${r.log}\n${r.screen.slice(-3000)}`);
  assert.equal(successful(r.screen), 100);
  // Every request went over the one connection, none was refused: the
  // server's log names each answer.
  const tcpAnswers = server.output().split('\n').filter((l) => / sip\/tcp (INVITE|BYE) 200$/.test(l));
  assert.ok(tcpAnswers.length >= 200, `${tcpAnswers.length} answers over TCP`);
});
