// Debian's chromium, headless, driven through playwright-core; a fresh
// profile per launch, removed on close. Nothing is downloaded.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { tempDir } from './procs.mjs';

// This module's folder (import.meta.dirname needs a newer Node than Debian's).
const here = path.dirname(fileURLToPath(import.meta.url));

export const chromiumPath = process.env.OMBREL_CHROMIUM ?? '/usr/bin/chromium';
export const outDir = path.resolve(here, '..', 'out');

export function haveChromium() {
  return fs.existsSync(chromiumPath);
}

// `env` adds to the browser's environment (a HOME whose NSS database trusts
// a local CA, say); `args` to its command line (host-resolver rules, say).
export async function launchBrowser({ viewport = { width: 1280, height: 900 }, env, args = [] } = {}) {
  const profile = tempDir('ombrel-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    viewport,
    ...(env ? { env: { ...process.env, ...env } } : {}),
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', ...args],
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  return {
    context,
    page,
    problems,
    async screenshot(name) {
      fs.mkdirSync(outDir, { recursive: true });
      const file = path.join(outDir, name);
      await page.screenshot({ path: file, fullPage: true });
      return file;
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}
