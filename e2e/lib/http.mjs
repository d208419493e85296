// A plain HTTP GET for checks on what the test server or a site serves.
import http from 'node:http';

// Resolves with { status, type, body } (body as UTF-8 text, raw as bytes).
export function httpGet(url, { timeoutMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { timeout: timeoutMs }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const raw = Buffer.concat(chunks);
        resolve({ status: res.statusCode, type: res.headers['content-type'] ?? '', body: raw.toString(), raw });
      });
    });
    req.on('timeout', () => req.destroy(new Error(`GET ${url}: no answer within ${timeoutMs} ms`)));
    req.on('error', reject);
  });
}
