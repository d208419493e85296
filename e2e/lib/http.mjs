// A plain HTTP GET for checks on what the test server or a site serves.
import http from 'node:http';
import { record } from './record.mjs';

// Resolves with { status, type, body } (body as UTF-8 text, raw as bytes).
export function httpGet(url, { timeoutMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { timeout: timeoutMs }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const raw = Buffer.concat(chunks);
        // The request head and the answer as they went over the wire (the
        // answer's head rebuilt from its raw lines, its body as received):
        // seeds for the request head reader and the agent's response parser,
        // whose first byte picks how the rest is cut up.
        record('http_message_fuzz', req._header);
        const head = [`HTTP/${res.httpVersion} ${res.statusCode} ${res.statusMessage}`];
        for (let i = 0; i < res.rawHeaders.length; i += 2) head.push(`${res.rawHeaders[i]}: ${res.rawHeaders[i + 1]}`);
        record('http_response_fuzz', Buffer.concat([Buffer.from([7]), Buffer.from(head.join('\r\n') + '\r\n\r\n', 'latin1'), raw]));
        resolve({ status: res.statusCode, type: res.headers['content-type'] ?? '', body: raw.toString(), raw });
      });
    });
    req.on('timeout', () => req.destroy(new Error(`GET ${url}: no answer within ${timeoutMs} ms`)));
    req.on('error', reject);
  });
}
