// One figure tile as every panel shows it: value, unit, label, and a short
// explanation that appears on hover or keyboard focus (and is read out as
// the tile's description).

// What each figure means, for a visitor who knows nothing about networks.
export const FIGURE_HELP = Object.freeze({
  Throughput: 'How much data per second moved in this direction during the test.',
  Achieved: 'How much data per second this download reached.',
  'Line speed': 'The speed the line reached at its best moments: what the connection can carry.',
  'Route speed': 'The speed the path to the test server allows, estimated from the gaps between packets.',
  'Achieved of line speed': 'The share of the line speed that the download used.',
  'Line speed over achieved': 'How many times faster the line is than what the download reached.',
  'Route concurrency': 'How many transfers like this one the route could carry at once.',
  'Quality of service': 'How steady the rate was: 100 % means it never dipped.',
  MTU: 'The largest packet the path carries without splitting it.',
  'RTT min / avg / max': 'Round trip: the time a small message takes to the test server and back, on a quiet line.',
  Transport: 'How the data travelled: plain TCP connections or HTTP requests.',
  'Round trip under load (median)': 'The round trip while the line was full: what calls and games feel when someone else downloads.',
  'Idle round trip': 'The round trip just before the transfer, with the line quiet.',
  Responsiveness: 'Round trips per minute the line allows while full; higher is better.',
});

let helpCount = 0;

// A tile; `help` defaults to the explanation of its label.
export function figureTile(label, value, unit, help = FIGURE_HELP[label]) {
  const d = document.createElement('div');
  d.className = 'figure';
  const v = document.createElement('span');
  v.className = 'value';
  v.textContent = value;
  if (unit) {
    const u = document.createElement('span');
    u.className = 'unit';
    u.textContent = ` ${unit}`;
    v.append(u);
  }
  const l = document.createElement('span');
  l.className = 'label';
  l.textContent = label;
  d.append(v, l);
  if (help) explain(d, help);
  return d;
}

// Gives `el` an explanation shown on hover and focus. The element becomes
// focusable so that keyboard users reach the explanation too.
export function explain(el, text) {
  const tip = document.createElement('span');
  tip.className = 'help';
  tip.id = `help-${++helpCount}`;
  tip.setAttribute('role', 'tooltip');
  tip.textContent = text;
  el.classList.add('has-help');
  el.tabIndex = 0;
  el.setAttribute('aria-describedby', tip.id);
  el.append(tip);
  return el;
}
