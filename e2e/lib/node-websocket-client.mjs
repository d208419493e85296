// One session with the agent through Node's own WebSocket (the browser API,
// as undici implements it), with its default settings: it sends its header
// names in lower case and offers permessage-deflate. Sends a message, reads
// the answer, closes with 1000 and prints what happened as one JSON object.
//
// usage: node [--experimental-websocket] node-websocket-client.mjs URL MESSAGE
// (a wss URL's CA comes from NODE_EXTRA_CA_CERTS)
const [url, message] = process.argv.slice(2);
const out = {};
const timer = setTimeout(() => {
  out.error = 'no end within 15 s';
  finish();
}, 15000);

function finish() {
  clearTimeout(timer);
  process.stdout.write(`${JSON.stringify(out)}\n`);
  process.exit(0);
}

const ws = new WebSocket(url);
ws.addEventListener('open', () => {
  out.extensions = ws.extensions;
  out.protocol = ws.protocol;
  ws.send(message);
});
ws.addEventListener('message', (e) => {
  out.answer = String(e.data);
  ws.close(1000, 'done');
});
ws.addEventListener('error', (e) => {
  out.error = String(e.message ?? e.type);
});
ws.addEventListener('close', (e) => {
  out.close_code = e.code;
  out.was_clean = e.wasClean;
  finish();
});
