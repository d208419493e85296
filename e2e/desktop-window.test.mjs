// The agent's window on a display of the suite's own: what it shows, its
// version check, its close button, the user's answer to a page's install
// request, the dialog of a second start, and the headless runs without a
// display or with nogui.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { agentBin, requirePrerequisites, sourceDir, startAgent, startProcess, startTestServer, tempDir } from './lib/procs.mjs';
import { picturesDir, startDisplay } from './lib/display.mjs';
import { openPage, openPermittedPage } from './lib/page.mjs';
import { pageMessage } from './lib/page-message.mjs';

const started = Date.now();
requirePrerequisites([!agentBin && 'the agent (OMBREL_BIN)']);

const mainTitle = 'Ombrel for Linux (v5.67 build 56704)';
const pictures = picturesDir();
let display;

before(async () => { display = await startDisplay(); });
after(async () => {
  await display?.stop();
  console.log(`desktop window suite: ${((Date.now() - started) / 1000).toFixed(1)} s`);
});

// Lock files of their own, so no other run's agent counts as this one's.
function windowEnv(extra = {}) {
  return { ...display.env, XDG_RUNTIME_DIR: tempDir('ombrel-runtime-'), ...extra };
}

async function waitFor(check, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (check()) return;
    if (Date.now() > deadline) throw new Error(`${what} after ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function exitedWithin(proc, timeoutMs) {
  const timer = new Promise((r) => setTimeout(() => r(null), timeoutMs));
  return Promise.race([proc.exited, timer]);
}

test('the window shows logo, texts and version check; its button ends the program with 0', async () => {
  // An update server that offers a newer version.
  const updates = tempDir('ombrel-updates-');
  fs.mkdirSync(path.join(updates, 'ombrel', 'linux'), { recursive: true });
  fs.writeFileSync(path.join(updates, 'ombrel', 'linux', 'version.txt'), 'majorversion=5\r\nminorversion=68\r\n');
  const server = await startTestServer({ args: ['--updates-dir', updates] });
  const agent = await startAgent({ env: windowEnv({ OMBREL_UPDATE_SERVER: server.hostPort }) });
  try {
    const id = await display.waitForWindow('^Ombrel for Linux');
    assert.equal(display.title(id), mainTitle);
    const shot = display.screenshot(id, path.join(pictures, 'main-window.png'));
    assert.ok(display.colours(shot).size > 20, 'the window is blank');
    // The logo's two colours where it sits, and text on the keep-open line.
    const logo = display.colours(shot, { x: 75, y: 20, width: 250, height: 50 });
    assert.ok(logo.get('#0064C8') > 100 && logo.get('#1A2B4C') > 100, [...logo.keys()].join(' '));
    assert.ok(display.colours(shot, { x: 0, y: 113, width: 400, height: 16 }).size > 5, 'no keep-open text');
    const statusBand = { x: 0, y: 148, width: 400, height: 16 };
    assert.ok(display.colours(shot, statusBand).size <= 2, 'a status line before any check');

    // "Check for Updates": the newer version shows as the blue link.
    display.click(id, 255, 185);
    await waitFor(() => {
      const band = display.colours(display.screenshot(id, path.join(pictures, 'main-window-checked.png')), statusBand);
      return band.get('#0064C8') > 20;
    }, 'no blue status line');

    display.click(id, 120, 185);
    const end = await exitedWithin(agent, 5000);
    assert.deepEqual(end, { code: 0, signal: null });
    assert.match(agent.log(), /\nStopSoftwareAgent\n/);
  } finally {
    await agent.stop();
    await server.stop();
  }
});

test('a permitted page\'s install request asks the user, naming the version: Not now installs nothing, Install installs it', async () => {
  const signingKey = path.join(process.env.OMBREL_BINARY_DIR ?? '', 'update-keys', 'update-signing-key.pem');
  const dir = tempDir('ombrel-publish-');
  const program = path.join(dir, 'program');
  const newProgram = '#!/bin/sh\necho "Ombrel 5.68"\n';
  fs.writeFileSync(program, newProgram);
  execFileSync(path.join(sourceDir, 'scripts', 'sign-update.sh'), [signingKey, program, path.join(dir, 'updates'), '5', '68']);
  const server = await startTestServer({ args: ['--updates-dir', path.join(dir, 'updates')] });
  const agent = await startAgent({ args: ['managed'], env: windowEnv({ OMBREL_UPDATE_SERVER: server.hostPort }) });
  const updaterLog = path.join(agent.dir, 'AppUpdaterLog.txt');
  const logged = (text) => () => fs.existsSync(updaterLog) && fs.readFileSync(updaterLog, 'utf8').includes(text);
  try {
    await display.waitForWindow('^Ombrel for Linux');
    await waitFor(logged('Version on server is 5.68'), 'the updater did not read the version file', 10000);
    const page = await openPermittedPage(agent.port, server.hostPort);
    page.send(pageMessage('09', 249, '500', '600'));
    await page.waitFor((m) => m.startsWith('%%0101000250'), 5000);

    for (const [button, x] of [['Not now', 165], ['Install', 285]]) {
      page.send(pageMessage('09', 250));
      const id = await display.waitForWindow('^Ombrel update$');
      const shot = display.screenshot(id, path.join(pictures, `update-question-${button.replace(' ', '-')}.png`));
      assert.ok(display.colours(shot).size > 20, 'the question is blank');
      // Asking installs nothing by itself.
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(fs.readFileSync(path.join(agent.dir, 'ombrel'), 'utf8') === newProgram, false);
      display.click(id, x, 125);
      await waitFor(() => display.windows('^Ombrel update$').length === 0, `the question stayed after ${button}`);
    }
    await waitFor(logged('App update installed: version 5.68\n'), 'not installed after Install', 15000);
    const log = agent.log();
    assert.match(log, /The user did not confirm the update to 5\.68 asked for by a local program\n/);
    assert.match(log, /The user confirmed the update to 5\.68\n/);
    assert.equal(fs.readFileSync(path.join(agent.dir, 'ombrel'), 'utf8'), newProgram);
    assert.ok(fs.readFileSync(path.join(agent.dir, 'ombrel.previous')).equals(fs.readFileSync(agentBin)));
    page.close();
  } finally {
    await agent.stop();
    await server.stop();
  }
});

test('a second start shows the already-running dialog and ends with 0; quiet shows nothing', async () => {
  const env = windowEnv();
  const agent = await startAgent({ env });
  try {
    await display.waitForWindow('^Ombrel for Linux');
    const bin = path.join(agent.dir, 'ombrel');
    const second = startProcess(bin, [`-p${agent.port}`], { env });
    try {
      const id = await display.waitForWindow('^Ombrel$');
      const shot = display.screenshot(id, path.join(pictures, 'already-running.png'));
      assert.ok(display.colours(shot).size > 20, 'the dialog is blank');
      assert.equal(await exitedWithin(second, 300), null, 'ended before its dialog was closed');
      display.click(id, 225, 160);
      assert.deepEqual(await exitedWithin(second, 5000), { code: 0, signal: null });
      assert.equal(second.output(), '');
    } finally {
      await second.stop();
    }

    // A signal closes the dialog as its button does.
    const signalled = startProcess(bin, [`-p${agent.port}`], { env });
    try {
      await display.waitForWindow('^Ombrel$');
      assert.deepEqual(await signalled.stop('SIGTERM'), { code: 0, signal: null });
    } finally {
      await signalled.stop('SIGKILL');
    }

    const quiet = startProcess(bin, [`-p${agent.port}`, 'quiet'], { env });
    assert.deepEqual(await exitedWithin(quiet, 5000), { code: 0, signal: null });
    assert.deepEqual(display.windows('^Ombrel$'), []);

    // The first one still serves the page and its window.
    const page = await openPage(agent.port);
    page.send(pageMessage('99', 999));
    assert.equal(await page.next(), '%%0101000999010200005.67');
    page.close();
    assert.equal(display.windows('^Ombrel for Linux').length, 1);
  } finally {
    // A signal closes the window too, and the program still ends with 0.
    assert.deepEqual(await agent.stop(), { code: 0, signal: null });
  }
});

test('without a display, and with nogui, the agent runs without a window', async () => {
  const headless = await startAgent({ env: { XDG_RUNTIME_DIR: tempDir('ombrel-runtime-'), DISPLAY: '', WAYLAND_DISPLAY: '' } });
  try {
    assert.match(headless.log(), /^No display, running without a window\n/);
  } finally {
    assert.equal((await headless.stop()).code, 0);
  }
  const nogui = await startAgent({ args: ['nogui'], env: windowEnv() });
  try {
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(display.windows('^Ombrel'), []);
    assert.doesNotMatch(nogui.log(), /window/);
  } finally {
    assert.equal((await nogui.stop()).code, 0);
  }
});
