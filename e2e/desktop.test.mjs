// The agent as a desktop program: one instance per port, service registration
// with the user's service manager, and the signed program update fetched from
// the reference test server (the window's confirmation is in
// desktop-window.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { agentBin, requirePrerequisites, sourceDir, startAgent, startProcess, startTestServer, tempDir } from './lib/procs.mjs';
import { openPage, openPermittedPage } from './lib/page.mjs';
import { pageMessage } from './lib/page-message.mjs';

const started = Date.now();
const binaryDir = process.env.OMBREL_BINARY_DIR;
const signingKey = binaryDir && path.join(binaryDir, 'update-keys', 'update-signing-key.pem');
const signScript = path.join(sourceDir, 'scripts', 'sign-update.sh');
requirePrerequisites([!agentBin && 'the agent (OMBREL_BIN)',
  !(signingKey && fs.existsSync(signingKey)) && 'the build\'s update signing key (OMBREL_BINARY_DIR/update-keys)']);

// Each test gets a runtime folder of its own, so the lock files of parallel
// runs never meet.
function isolatedEnv() {
  const runtime = tempDir('ombrel-runtime-');
  return { XDG_RUNTIME_DIR: runtime, DISPLAY: '', WAYLAND_DISPLAY: '' };
}

test('a second start on the same port says so and ends with 0; quiet says nothing', async () => {
  const env = isolatedEnv();
  const agent = await startAgent({ env });
  try {
    const logBefore = agent.log();
    const bin = path.join(agent.dir, 'ombrel');
    for (const [args, out] of [
      [[`-p${agent.port}`], 'Another instance of Ombrel is already running.\n'],
      [[`-p${agent.port}`, 'quiet'], ''],
    ]) {
      const r = spawnSync(bin, args, { env: { ...process.env, ...env }, encoding: 'utf8', timeout: 5000 });
      assert.equal(r.status, 0, r.stderr);
      assert.equal(r.stdout, out);
    }
    // The running instance keeps its log (its own connection lines may still
    // be arriving) and its connections.
    const logAfter = agent.log();
    assert.ok(logAfter.startsWith(logBefore), logAfter);
    assert.equal(logAfter.split('WebServer port set to').length, 2, logAfter);
    const page = await openPage(agent.port);
    page.send(pageMessage('99', 999));
    assert.equal(await page.next(), '%%0101000999010200005.67');
    page.close();
  } finally {
    assert.equal((await agent.stop()).code, 0);
  }
  // The lock goes with the process: the next start on that port runs.
  const again = await startAgent({ env, port: agent.port });
  assert.equal((await again.stop()).code, 0);
});

// Run as root, install also maps the loopback name in the system's hosts
// file; the test must leave the machine's files alone, so it runs the agent
// as an ordinary user then.
const asOrdinaryUser = process.getuid?.() === 0
  ? ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups', '--'] : [];

test('install and uninstall register the agent with the user service manager', () => {
  const home = tempDir('ombrel-home-');
  const fakeBin = tempDir('ombrel-fakebin-');
  fs.chmodSync(home, 0o777);
  fs.chmodSync(fakeBin, 0o755);
  const calls = path.join(home, 'systemctl-calls');
  // Stands in for systemctl where this machine runs no user service manager.
  fs.writeFileSync(path.join(fakeBin, 'systemctl'), `#!/bin/sh\necho "$*" >> '${calls}'\n`, { mode: 0o755 });
  const env = { ...process.env, ...isolatedEnv(), HOME: home, XDG_CONFIG_HOME: path.join(home, 'config'),
    PATH: `${fakeBin}:${process.env.PATH}` };
  const hostsBefore = fs.readFileSync('/etc/hosts', 'utf8');
  const run = (...args) => {
    const argv = [...asOrdinaryUser, agentBin, ...args];
    return execFileSync(argv[0], argv.slice(1), { env, encoding: 'utf8', timeout: 10000 });
  };
  assert.equal(run('install', '-p40123', 'managed'), 'Hallvane Ombrel (Ombrel) service installed OK\n');
  const unitPath = path.join(home, 'config', 'systemd', 'user', 'ombrel.service');
  const unit = fs.readFileSync(unitPath, 'utf8');
  assert.match(unit, new RegExp(`^ExecStart="${agentBin}" "nogui" "-p40123" "managed"$`, 'm'));
  const verify = spawnSync('systemd-analyze', ['verify', '--man=no', unitPath], { encoding: 'utf8' });
  if (!verify.error) assert.equal(verify.status, 0, verify.stderr);
  assert.equal(run('install'), 'This service is aleady installed\n');
  assert.equal(run('uninstall'), 'Uninstall service: service deleted\n');
  assert.equal(fs.existsSync(unitPath), false);
  assert.equal(run('uninstall'), 'Uninstall service: Hallvane Ombrel (Ombrel) service not found\n');
  assert.deepEqual(fs.readFileSync(calls, 'utf8').trim().split('\n'), [
    '--user daemon-reload',
    '--user enable --now ombrel.service',
    '--user disable --now ombrel.service',
    '--user daemon-reload',
  ]);
  assert.equal(fs.readFileSync('/etc/hosts', 'utf8'), hostsBefore);
});

async function waitForText(file, text, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const body = fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
    if (body.includes(text)) return body;
    if (Date.now() > deadline) throw new Error(`no "${text}" in ${file}:\n${body}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const newProgram = '#!/bin/sh\necho "Ombrel 5.68"\n';

function publish(dir, { major = '5', minor = '68', program = newProgram } = {}) {
  const file = path.join(dir, `program-${major}.${minor}`);
  fs.writeFileSync(file, program);
  execFileSync(signScript, [signingKey, file, path.join(dir, 'updates'), major, minor], { encoding: 'utf8' });
  return path.join(dir, 'updates', 'ombrel', 'linux');
}

// A copy of the agent of its own and `ombrel update` run on it against the
// update server: what it printed, its exit code and the folder. Run without
// blocking, since the server may be this process's own.
async function updateCommand(serverHostPort) {
  const dir = tempDir('ombrel-cli-');
  const bin = path.join(dir, 'ombrel');
  fs.copyFileSync(agentBin, bin);
  fs.chmodSync(bin, 0o755);
  const proc = startProcess(bin, ['update'],
    { cwd: dir, env: { ...isolatedEnv(), OMBREL_UPDATE_SERVER: serverHostPort } });
  const timer = setTimeout(() => proc.stop('SIGKILL'), 30000);
  const { code } = await proc.exited;
  clearTimeout(timer);
  return { out: proc.output(), code, dir };
}

function unchanged(dir) {
  assert.ok(fs.readFileSync(path.join(dir, 'ombrel')).equals(fs.readFileSync(agentBin)), 'the program changed');
  assert.equal(fs.existsSync(path.join(dir, 'ombrel.previous')), false);
  assert.equal(fs.existsSync(path.join(dir, 'ombrel.update')), false);
}

test('ombrel update installs a newer signed program from the test server, keeping the old one', async () => {
  const dir = tempDir('ombrel-publish-');
  publish(dir);
  const server = await startTestServer({ args: ['--updates-dir', path.join(dir, 'updates')] });
  try {
    const { out, code, dir: agentDir } = await updateCommand(server.hostPort);
    assert.equal(code, 0, out);
    assert.equal(out, `Checking version on server. ${server.hostPort}/appupdates/ombrel/linux/version.txt\n` +
      'HttpGet returned 200. Version on server is 5.68\n' +
      'App update installed: version 5.68\n' +
      'Ombrel 5.68 runs from its next start\n');
    assert.equal(fs.readFileSync(path.join(agentDir, 'ombrel'), 'utf8'), newProgram);
    assert.ok(fs.readFileSync(path.join(agentDir, 'ombrel.previous')).equals(fs.readFileSync(agentBin)));
    // The command starts no agent: nothing of one is left behind.
    assert.equal(fs.existsSync(path.join(agentDir, 'log.txt')), false);
  } finally {
    await server.stop();
  }
});

test('a page asks for the update: refused unless permitted; permitted, a headless agent installs nothing and says how', async () => {
  const dir = tempDir('ombrel-publish-');
  publish(dir);
  const server = await startTestServer({ args: ['--updates-dir', path.join(dir, 'updates')] });
  const agent = await startAgent({ args: ['managed'], env: { ...isolatedEnv(), OMBREL_UPDATE_SERVER: server.hostPort } });
  try {
    await waitForText(path.join(agent.dir, 'AppUpdaterLog.txt'), 'HttpGet returned 200. Version on server is 5.68', 10000);
    const stranger = await openPage(agent.port);
    stranger.send(pageMessage('09', 250));
    assert.match(await stranger.next(), /^%%010100050501020155Web tests for public users have not been permitted\./);
    stranger.close();

    const page = await openPermittedPage(agent.port, server.hostPort);
    page.send(pageMessage('09', 249, '500', '600'));
    await page.waitFor((m) => m.startsWith('%%0101000250'), 5000);
    page.send(pageMessage('09', 250));
    await page.waitFor((m) => m === '%%010100025201000000', 5000);
    const log = await waitForText(path.join(agent.dir, 'log.txt'), 'Run "ombrel update" to install it.', 5000);
    assert.match(log, /Update to version 5\.68 asked for by a local program not installed: only the user can confirm an update/);
    await new Promise((r) => setTimeout(r, 6000));  // a download would start within one wait step
    page.close();
    assert.doesNotMatch(fs.readFileSync(path.join(agent.dir, 'AppUpdaterLog.txt'), 'utf8'), /App update/);
    unchanged(agent.dir);
  } finally {
    await agent.stop();
    await server.stop();
  }
});

test('a tampered or unsigned version file, an older or the same release, a bad signature, a missing program or a truncated download change nothing', async () => {
  const dir = tempDir('ombrel-publish-');
  const files = publish(dir);
  const versionFile = path.join(files, 'version.txt');
  const signed = fs.readFileSync(versionFile, 'utf8');
  // Only the truncated download needs a server that misbehaves on purpose.
  const truncating = http.createServer((req, res) => {
    if (req.url.endsWith('/version.txt')) return res.end(signed);
    if (req.url.endsWith('/application')) {
      res.writeHead(200, { 'Content-Length': String(newProgram.length) });
      res.write(newProgram.slice(0, 10));
      return setTimeout(() => res.destroy(), 50);
    }
    res.writeHead(500).end('broken\n');
  });
  await new Promise((r) => truncating.listen(0, '127.0.0.1', r));
  const server = await startTestServer({ args: ['--updates-dir', path.join(dir, 'updates')] });
  const cases = [
    ['a version raised after signing', () => fs.writeFileSync(versionFile, signed.replace('minorversion=68', 'minorversion=69')),
      /Version file ignored: the version file's signature does not match\n.*nothing installed\n$/s, 1],
    ['an unsigned version file', () => fs.writeFileSync(versionFile, 'majorversion=5\nminorversion=68\n'),
      /Version file ignored: the version file is not signed\n.*nothing installed\n$/s, 1],
    ['the running version, signed', () => publish(dir, { minor: '67', program: 'same' }),
      /Version on server is 5\.67\nYou have the latest version\.\n$/, 0],
    ['an older release, signed', () => publish(dir, { minor: '66', program: 'older' }),
      /Version on server is 5\.66\nYou have the latest version\.\n$/, 0],
    ['a bad signature', () => {
      publish(dir);
      const sig = fs.readFileSync(path.join(files, 'application.sig'));
      sig[0] ^= 1;
      fs.writeFileSync(path.join(files, 'application.sig'), sig);
    }, /App update not installed: the signature does not match\n$/, 1],
    ['another program than the version file names', () => {
      publish(dir);
      fs.writeFileSync(path.join(files, 'application'), `${newProgram}# more\n`);
    }, /App update not installed: the program is not the one its version file names\n$/, 1],
    ['a missing program', () => { publish(dir); fs.rmSync(path.join(files, 'application')); },
      /App update not installed: download failed \(status 404\)\n$/, 1],
  ];
  try {
    for (const [name, spoil, says, wantCode] of cases) {
      spoil();
      const { out, code, dir: agentDir } = await updateCommand(server.hostPort);
      assert.match(out, says, name);
      assert.equal(code, wantCode, `${name}: ${out}`);
      unchanged(agentDir);
    }
    const { out, code, dir: agentDir } = await updateCommand(`127.0.0.1:${truncating.address().port}`);
    assert.match(out, /App update not installed: download failed/);
    assert.equal(code, 1);
    unchanged(agentDir);
  } finally {
    await server.stop();
    truncating.close();
  }
  console.log(`desktop suite: ${((Date.now() - started) / 1000).toFixed(1)} s`);
});
