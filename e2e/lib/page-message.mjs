// A page message written by hand, independently of the demo page's own
// builder, so that tests can send what the page never would (odd groups,
// empty segments) and check the page module against a second opinion.
//
// The agent counts the end offset in bytes of the UTF-8 text it receives.
export function pageMessage(group, code, seg1 = '', seg2 = '') {
  const pad = (n, w) => String(n).padStart(w, '0');
  return `!!010100${pad(code, 4)}${group}020${pad(20 + Buffer.byteLength(seg1), 3)}${seg1}${seg2}`;
}
