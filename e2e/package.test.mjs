// The Debian package made from the build: what it holds, that it installs
// into a root of its own with its post-install step (capabilities for the
// DHCP helper, none for the agent), that the installed test server serves the
// installed demo page, and what lintian says of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { freePort, requirePrerequisites, sourceDir, startProcess, tempDir, waitForPort } from './lib/procs.mjs';
import { httpGet } from './lib/http.mjs';

const started = Date.now();
const binaryDir = process.env.OMBREL_BINARY_DIR;
requirePrerequisites([!binaryDir && 'the build folder (OMBREL_BINARY_DIR)']);

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { encoding: 'utf8', timeout: 300000, ...opts });

function buildPackage() {
  run('cmake', ['--build', binaryDir, '--target', 'package']);
  const dir = path.join(binaryDir, 'packages');
  const debs = fs.readdirSync(dir).filter((f) => /^ombrel_.*\.deb$/.test(f));
  assert.equal(debs.length, 1, debs.join(' '));
  return path.join(dir, debs[0]);
}

// Whether this file system keeps file capabilities we set (a container's
// may not, and only root may set them).
function capabilitiesWork(dir) {
  const probe = path.join(dir, 'probe');
  fs.writeFileSync(probe, '');
  return spawnSync('setcap', ['cap_net_raw=ep', probe]).status === 0;
}

test('the Debian package holds the programs, the page, the unit and the desktop entry, installs and passes lintian', async () => {
  const deb = buildPackage();
  const files = run('dpkg-deb', ['-c', deb]).split('\n').map((l) => l.split(/\s+/).slice(5).join(' ')).filter(Boolean);
  for (const expected of [
    './usr/bin/ombrel',
    './usr/bin/ombrel-testserver',
    './usr/bin/ombrel-cli',
    './usr/lib/ombrel/ombrel-dhcp-helper',
    './usr/share/ombrel/web/index.html',
    './usr/share/ombrel/web/js/app.js',
    './usr/lib/systemd/user/ombrel.service',
    './usr/lib/systemd/system/ombrel-testserver.service',
    './etc/default/ombrel-testserver',
    './usr/share/applications/ombrel.desktop',
    './usr/share/icons/hicolor/scalable/apps/ombrel.svg',
    './usr/share/doc/ombrel/copyright',
    './usr/share/doc/ombrel/changelog.gz',
    './usr/share/man/man1/ombrel.1.gz',
    './usr/share/man/man1/ombrel-cli.1.gz',
    './usr/share/doc/ombrel/cli.schema.json',
  ]) assert.ok(files.includes(expected), `${expected} is missing from:\n${files.join('\n')}`);
  assert.ok(!files.some((f) => f.includes('node_modules')), 'node_modules packed');
  assert.equal(run('dpkg-deb', ['-f', deb, 'Package']).trim(), 'ombrel');
  assert.match(run('dpkg-deb', ['-f', deb, 'Depends']), /\blibcap2-bin\b/);

  // Installed into a root of its own; the post-install step runs outside a
  // chroot (the root holds no shell) and finds the root in DPKG_ROOT.
  const root = tempDir('ombrel-pkgroot-');
  for (const d of ['var/lib/dpkg/info', 'var/lib/dpkg/updates', 'var/lib/dpkg/triggers']) {
    fs.mkdirSync(path.join(root, d), { recursive: true });
  }
  fs.writeFileSync(path.join(root, 'var/lib/dpkg/status'), '');
  const install = spawnSync('dpkg', ['--root', root, '--force-script-chrootless', '--force-depends',
    '--force-not-root', '--log', path.join(root, 'dpkg.log'), '-i', deb], { encoding: 'utf8', timeout: 120000 });
  assert.equal(install.status, 0, install.stdout + install.stderr);
  const agent = path.join(root, 'usr/bin/ombrel');
  const helper = path.join(root, 'usr/lib/ombrel/ombrel-dhcp-helper');
  const capsOf = (file) => spawnSync('getcap', [file], { encoding: 'utf8' }).stdout.trim();
  if (capabilitiesWork(tempDir('ombrel-caps-'))) {
    assert.match(capsOf(helper), /cap_net_bind_service,cap_net_raw=ep$/);
  } else {
    console.log('file capabilities cannot be set here; the post-install step said:', install.stderr.trim());
    assert.match(install.stderr, /could not give .*ombrel-dhcp-helper its network capabilities/);
  }
  // The program that reads pages and loads GTK holds no capabilities, and
  // the one that does loads no toolkit.
  assert.equal(capsOf(agent), '');
  const needed = run('readelf', ['-d', helper]);
  assert.doesNotMatch(needed, /gtk|gdk|glib|ssl|crypto/i, needed);
  assert.equal(fs.readFileSync(path.join(root, 'usr/lib/systemd/user/ombrel.service'), 'utf8'),
    fs.readFileSync(path.join(sourceDir, 'packaging/ombrel.service'), 'utf8'));
  assert.match(run(agent, ['?'], { env: { ...process.env, DISPLAY: '', HOME: root } }), /^Ombrel V5\.67\n/);

  // The test server's system service: its options kept across upgrades,
  // disabled until the operator enables it, and a unit systemd accepts as it
  // is installed (the root borrows the system's targets it names).
  assert.match(run('dpkg-deb', ['-I', deb, 'conffiles']),
    /\/etc\/default\/ombrel-testserver/);
  assert.ok(!fs.existsSync(path.join(root, 'etc/systemd/system/multi-user.target.wants/ombrel-testserver.service')),
    'the test server service is enabled on install');
  const units = path.join(root, 'usr/lib/systemd/system');
  for (const f of fs.readdirSync('/usr/lib/systemd/system').filter((n) => n.endsWith('.target'))) {
    fs.copyFileSync(path.join('/usr/lib/systemd/system', f), path.join(units, f));
  }
  const verify = spawnSync('systemd-analyze', ['verify', '--man=no', `--root=${root}`, 'ombrel-testserver.service'],
    { encoding: 'utf8', timeout: 60000 });
  assert.equal(verify.status, 0, `${verify.error ?? ''}${verify.stdout}${verify.stderr}`);
  assert.equal(`${verify.stdout}${verify.stderr}`.trim(), '');

  // The installed test server finds the installed page by itself.
  const [http, download, upload, capacity] = [await freePort(), await freePort(), await freePort(), await freePort()];
  const server = startProcess(path.join(root, 'usr/bin/ombrel-testserver'), ['--http-port', String(http),
    '--download-port', String(download), '--upload-port', String(upload), '--capacity-port', String(capacity),
    '--data-dir', tempDir('ombrel-pkgdata-')]);
  try {
    await waitForPort(http);
    const page = await httpGet(`http://127.0.0.1:${http}/index.html`);
    assert.equal(page.status, 200);
    assert.equal(page.body, fs.readFileSync(path.join(sourceDir, 'web/index.html'), 'utf8'));
  } finally {
    await server.stop();
  }

  const lint = spawnSync('lintian', ['--tag-display-limit', '0', deb], { encoding: 'utf8', timeout: 240000 });
  const tags = lint.stdout.split('\n').filter(Boolean);
  console.log(`lintian:\n${tags.join('\n') || '(nothing)'}`);
  assert.deepEqual(tags.filter((t) => t.startsWith('E:')), []);
  assert.equal(lint.status, 0, lint.stderr);
  console.log(`package suite: ${((Date.now() - started) / 1000).toFixed(1)} s`);
});
