// A page message written by hand, independently of the demo page's own
// builder, so that tests can send what the page never would (odd groups,
// empty segments) and check the page module against a second opinion.
//
// The agent counts the end offset in bytes of the UTF-8 text it receives.
export function pageMessage(group, code, seg1 = '', seg2 = '') {
  const pad = (n, w) => String(n).padStart(w, '0');
  return `!!010100${pad(code, 4)}${group}020${pad(20 + Buffer.byteLength(seg1), 3)}${seg1}${seg2}`;
}

// The key=value pairs of a result text ("&a=1&b=2"), the last of a key winning.
export function resultFields(text) {
  const out = {};
  for (const part of text.split('&')) {
    const eq = part.indexOf('=');
    if (eq > 0) out[part.slice(0, eq)] = part.slice(eq + 1);
  }
  return out;
}
