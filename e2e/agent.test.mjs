// The real agent process: command line, start-up on both loopback addresses,
// log file, and a clean end on SIGINT/SIGTERM.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { agentBin, startAgent, freePort } from './lib/procs.mjs';

test('a question mark prints the usage and ends with code 0', () => {
  const out = execFileSync(agentBin, ['-p40000', 'help?'], { encoding: 'utf8', timeout: 5000 });
  assert.equal(out, 'Ombrel V5.67\nOptions:\n       -p = Sets Websocket server port (default=40000)\n');
});

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`${signal} stops the agent with code 0 within a second`, async () => {
    const agent = await startAgent();
    const started = Date.now();
    const { code } = await agent.stop(signal);
    assert.equal(code, 0);
    assert.ok(Date.now() - started < 1000, `took ${Date.now() - started} ms`);
  });
}

test('listens on 127.0.0.1 and ::1 only, and logs its start-up; a second run starts a new log', async () => {
  const port = await freePort();
  const agent = await startAgent({ port });
  try {
    const listening = execFileSync('ss', ['-Htln'], { encoding: 'utf8' })
      .split('\n')
      .map((l) => l.trim().split(/\s+/)[3])
      .filter((a) => a && (a.endsWith(`:${port}`) || a.endsWith(`:${port + 2}`)));
    assert.deepEqual(listening.sort(), [`127.0.0.1:${port}`, `[::1]:${port}`].sort());
    const log = agent.log();
    // A build with the window says first that it runs without one here.
    assert.match(log, new RegExp(`^(No display, running without a window\\n)?WebServer port set to ${port}\\n`));
    for (const line of [
      `Creating IPv4 WebSocket Server on port ${port}\n`,
      `Creating IPv4 WSS Server on port ${port + 2}\n`,
      `Creating IPv6 WebSocket Server on port ${port}\n`,
      `Creating IPv6 WSS Server on port ${port + 2}\n`,
      'StartSoftwareAgent\n',
      'Ombrel Version 5.67\n',
    ]) {
      assert.ok(log.includes(line), `log lacks ${JSON.stringify(line)}:\n${log}`);
    }
  } finally {
    await agent.stop();
  }
  // Same binary, same folder: the first line of the new run truncates log.txt.
  const bin = path.join(agent.dir, 'ombrel');
  execFileSync(bin, ['-p1', 'x?'], { encoding: 'utf8' });
  execFileSync(bin, ['-p2', 'x?'], { encoding: 'utf8' });
  assert.equal(fs.readFileSync(path.join(agent.dir, 'log.txt'), 'utf8'), 'WebServer port set to 2\n');
});

test('proxy options are written to the configuration beside the binary, the password never logged', async () => {
  const agent = await startAgent({ args: ['-psproxy.example', '-po3128', '-pualice', '-ppsecret'] });
  await agent.stop();
  const log = agent.log();
  assert.ok(log.includes('_tmain: Calling doSetProxy()\n'), log);
  assert.ok(log.includes('Proxy Set proxy.example, 3128, alice, Password Set\n'), log);
  assert.ok(!log.includes('secret'));
  const cfg = fs.readFileSync(path.join(agent.dir, 'quillon.cfg'));
  assert.equal(cfg.length, 4100);
  assert.ok(cfg.includes('proxy.example'));
});
