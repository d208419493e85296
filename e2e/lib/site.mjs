// The page's own web site as the agent sees it: it answers the site
// permission check ("/spindra/maysite?dh=HOST") and hands every other path to
// the caller. Every request path is recorded, in arrival order.
import http from 'node:http';

// verdict(host) gives the text after the host in the answer ('*' permits,
// '-' permits with the other answer code, 'X', 'L' refuse), or a whole answer
// as { body }. route(req, res, url) serves the other paths (404 without it).
export async function startSite({ verdict = () => '*', route = null, port = 0 } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    const url = new URL(req.url, 'http://site');
    if (url.pathname === '/spindra/maysite') {
      const host = (url.searchParams.get('dh') ?? '').split(':')[0];
      const v = verdict(host);
      const body = typeof v === 'object' && v !== null ? v.body : encodeURIComponent(host) + v;
      // A Content-Length on every answer: the agent's HTTP client is not a
      // browser and should not be tested on chunked bodies here.
      res.writeHead(200, { 'content-type': 'text/plain', 'content-length': Buffer.byteLength(body) });
      res.end(body);
      return;
    }
    if (route) {
      route(req, res, url);
      return;
    }
    res.writeHead(404, { 'content-length': 9 });
    res.end('not found');
  });
  await new Promise((r) => server.listen(port, '127.0.0.1', r));
  const sitePort = server.address().port;
  return {
    port: sitePort,
    hostPort: `127.0.0.1:${sitePort}`,
    requests,
    async stop() {
      server.closeAllConnections?.();
      await new Promise((r) => server.close(() => r()));
    },
  };
}
