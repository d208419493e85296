// An X display of a test's own (Xvfb on a display number it picks itself),
// and the few things a test does with windows on it: find them by title, read
// their title, click into them and take their picture.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export async function startDisplay({ width = 800, height = 600 } = {}) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb gave no display in 10 s: ${stderr}`)), 10000);
    child.once('error', (err) => { clearTimeout(timer); reject(err); });
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) { clearTimeout(timer); resolve(`:${text.trim()}`); }
    });
    exited.then(({ code }) => { clearTimeout(timer); reject(new Error(`Xvfb ended (${code}): ${stderr}`)); });
  });
  // Programs on this display find no accessibility bus, and need none.
  const env = { DISPLAY: display, WAYLAND_DISPLAY: '', NO_AT_BRIDGE: '1' };
  const x = (cmd, ...args) => execFileSync(cmd, args, { env: { ...process.env, ...env }, encoding: 'utf8', timeout: 10000 });

  return {
    display,
    env,
    // Ids of the visible windows whose title matches the regular expression.
    windows(title) {
      const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', title],
        { env: { ...process.env, ...env }, encoding: 'utf8', timeout: 10000 });
      return r.stdout.split('\n').filter(Boolean);
    },
    async waitForWindow(title, timeoutMs = 10000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const ids = this.windows(title);
        if (ids.length) return ids[0];
        if (Date.now() > deadline) throw new Error(`no window titled /${title}/ after ${timeoutMs} ms`);
        await new Promise((r) => setTimeout(r, 100));
      }
    },
    title(id) {
      const line = x('xprop', '-id', id, '_NET_WM_NAME');
      const m = line.match(/= "(.*)"\n?$/);
      return m ? JSON.parse(`"${m[1]}"`) : line;
    },
    // A left click at x, y inside the window.
    click(id, cx, cy) {
      x('xdotool', 'mousemove', '--window', id, String(cx), String(cy), 'click', '1');
    },
    // The window's picture as a PNG file.
    screenshot(id, file) {
      x('import', '-window', id, `png:${file}`);
      return file;
    },
    // The colours of a part of a picture, as "#RRGGBB" → number of pixels.
    colours(file, { x: left = 0, y: top = 0, width, height } = {}) {
      const crop = width ? ['-crop', `${width}x${height}+${left}+${top}`, '+repage'] : [];
      const out = execFileSync('convert', [file, ...crop, '-alpha', 'off', '-format', '%c', 'histogram:info:-'],
        { encoding: 'utf8', timeout: 10000 });
      const counts = new Map();
      for (const m of out.matchAll(/^\s*(\d+):.*?(#[0-9A-F]{6})/gim)) counts.set(m[2].toUpperCase(), Number(m[1]));
      return counts;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

export function picturesDir() {
  const dir = path.join(process.env.OMBREL_BINARY_DIR ?? '/tmp', 'e2e-pictures');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}
