// The agent with its wss listeners: certificates from scripts/make-certs.sh
// and a ws port whose wss port (two up) is free as well.
import { execFileSync } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { freePort, sourceDir, startAgent } from './procs.mjs';

// The loopback name the certificates are made for.
export const NAME = 'agent.ombrel.localhost';

export function makeCerts(dir) {
  execFileSync(path.join(sourceDir, 'scripts', 'make-certs.sh'), [dir], { stdio: ['ignore', 'pipe', 'pipe'] });
  return {
    dir,
    ca: path.join(dir, 'ca.pem'),
    cert: path.join(dir, 'agent-cert.pem'),
    key: path.join(dir, 'agent-key.pem'),
  };
}

export function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' }, () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// A ws port whose wss port (two up) is free as well.
export async function freePortPair() {
  for (;;) {
    const port = await freePort();
    const ok = await new Promise((resolve) => {
      const s = net.createServer();
      s.once('error', () => resolve(false));
      s.listen(port + 2, '127.0.0.1', () => s.close(() => resolve(true)));
    });
    if (ok) return port;
  }
}

// An agent whose wss listeners use `certs`; resolves once wss listens.
export async function startTlsAgent(certs) {
  const port = await freePortPair();
  // The agent fetches from an https page's site over https, and trusts the
  // local CA for it the way any OpenSSL program is told to.
  const a = await startAgent({ port, args: [`cert=${certs.cert}`, `key=${certs.key}`],
    env: { SSL_CERT_FILE: certs.ca } });
  const deadline = Date.now() + 10000;
  while (!/SSL Success/.test(a.log()) || !(await canConnect(port + 2))) {
    if (Date.now() > deadline) {
      await a.stop();
      throw new Error(`wss never listened:\n${a.log()}`);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return { ...a, wssPort: port + 2 };
}
