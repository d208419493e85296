// What a line is good for, from the figures the tests measured. Pure
// functions and one table of thresholds, so that the page, the README and the
// tests read the same numbers. No DOM here.

// The figures a verdict may rest on, each with its unit and whether more is
// better. Values are plain numbers; a figure nobody measured is absent.
export const FIGURES = Object.freeze({
  downMbps: { label: 'Download', unit: 'Mbps', higherIsBetter: true },
  upMbps: { label: 'Upload', unit: 'Mbps', higherIsBetter: true },
  loadedRttMs: { label: 'Round trip under load', unit: 'ms', higherIsBetter: false },
  idleRttMs: { label: 'Idle round trip', unit: 'ms', higherIsBetter: false },
  rpm: { label: 'Responsiveness', unit: 'RPM', higherIsBetter: true },
  jitterMs: { label: 'Jitter', unit: 'ms', higherIsBetter: false },
  lossPct: { label: 'Packet loss', unit: '%', higherIsBetter: false },
  mos: { label: 'Voice quality (MOS)', unit: '', higherIsBetter: true },
});

// One row per use and figure: `good` and `fair` are the bounds a figure must
// meet (at least, or at most, by the figure's direction) for that level;
// anything worse is poor. The README carries the same table with the source
// of each row; change both together.
export const THRESHOLDS = Object.freeze([
  // Video calls: HD video both ways, and a conversation without talk-over.
  { use: 'video', figure: 'downMbps', good: 3, fair: 1.5 },
  { use: 'video', figure: 'upMbps', good: 3, fair: 1.5 },
  { use: 'video', figure: 'rttMs', good: 300, fair: 800 },
  { use: 'video', figure: 'jitterMs', good: 30, fair: 50 },
  { use: 'video', figure: 'lossPct', good: 1, fair: 3 },
  // Voice calls.
  { use: 'voice', figure: 'downMbps', good: 0.1, fair: 0.03 },
  { use: 'voice', figure: 'upMbps', good: 0.1, fair: 0.03 },
  { use: 'voice', figure: 'rttMs', good: 300, fair: 800 },
  { use: 'voice', figure: 'jitterMs', good: 30, fair: 50 },
  { use: 'voice', figure: 'lossPct', good: 1, fair: 3 },
  { use: 'voice', figure: 'mos', good: 4.0, fair: 3.6 },
  // Online games: the delay a player feels while the line also carries
  // other traffic; little bandwidth.
  { use: 'gaming', figure: 'rttMs', good: 50, fair: 100 },
  { use: 'gaming', figure: 'jitterMs', good: 10, fair: 30 },
  { use: 'gaming', figure: 'lossPct', good: 0.5, fair: 2 },
  { use: 'gaming', figure: 'downMbps', good: 3, fair: 1 },
  // Streaming video: 4K is good, HD is fair.
  { use: 'streaming', figure: 'downMbps', good: 25, fair: 5 },
  // Large downloads: 10 GB in about 15 minutes is good, in about an hour fair.
  { use: 'downloads', figure: 'downMbps', good: 100, fair: 25 },
]);

export const USES = Object.freeze([
  { id: 'video', title: 'Video calls' },
  { id: 'voice', title: 'Voice calls' },
  { id: 'gaming', title: 'Online gaming' },
  { id: 'streaming', title: 'Streaming video' },
  { id: 'downloads', title: 'Large downloads' },
]);

export const LEVELS = Object.freeze(['good', 'fair', 'poor']);

const LEVEL_TEXT = {
  video: { good: 'Good for video calls', fair: 'Video calls work, with lower picture quality or short freezes', poor: 'Video calls will struggle' },
  voice: { good: 'Good for voice calls', fair: 'Voice calls mostly sound fine', poor: 'Voice calls will suffer' },
  gaming: { good: 'Good for online gaming', fair: 'Casual games play fine, fast-paced games may lag', poor: 'Online games will lag' },
  streaming: { good: 'Good for streaming, also in 4K', fair: 'Streaming works in HD, not in 4K', poor: 'Streaming will buffer or drop to low quality' },
  downloads: { good: 'Large downloads are quick', fair: 'Large downloads take a while', poor: 'Large downloads are slow' },
};

const finite = (v) => typeof v === 'number' && Number.isFinite(v);

// The level of one value against one threshold row.
export function rate(value, row, higherIsBetter) {
  if (!finite(value)) return null;
  if (higherIsBetter) return value >= row.good ? 'good' : value >= row.fair ? 'fair' : 'poor';
  return value <= row.good ? 'good' : value <= row.fair ? 'fair' : 'poor';
}

const worse = (a, b) => (LEVELS.indexOf(a) >= LEVELS.indexOf(b) ? a : b);

// The delay a use rests on: the round trip under load when the line was
// measured full, else the idle one (and the verdict says so).
function delayFigure(figures) {
  if (finite(figures.loadedRttMs)) return { key: 'loadedRttMs', value: figures.loadedRttMs, idleOnly: false };
  if (finite(figures.idleRttMs)) return { key: 'idleRttMs', value: figures.idleRttMs, idleOnly: true };
  return { key: 'loadedRttMs', value: undefined, idleOnly: false };
}

// The verdict for one use: its level ('good' | 'fair' | 'poor' | null when
// nothing it rests on was measured), a sentence, and the figures it rests on
// with the level of each.
export function verdictFor(use, figures = {}) {
  const rows = THRESHOLDS.filter((r) => r.use === use);
  const delay = delayFigure(figures);
  const basis = [];
  let level = null;
  for (const row of rows) {
    const key = row.figure === 'rttMs' ? delay.key : row.figure;
    const value = row.figure === 'rttMs' ? delay.value : figures[key];
    const higher = row.figure === 'rttMs' ? false : FIGURES[key].higherIsBetter;
    const l = rate(value, row, higher);
    basis.push({ figure: key, value: finite(value) ? value : null, level: l, good: row.good, fair: row.fair });
    if (l) level = level ? worse(level, l) : l;
  }
  // Responsiveness tells the same as the loaded round trip in another unit;
  // shown beside it where the delay matters, never counted twice.
  if (rows.some((r) => r.figure === 'rttMs') && finite(figures.rpm) && !delay.idleOnly) {
    basis.push({ figure: 'rpm', value: figures.rpm, level: null });
  }
  const measured = basis.filter((b) => b.level).length;
  let text = level ? LEVEL_TEXT[use][level] : 'Not measured: run the speed test';
  const notes = [];
  if (level && measured < rows.length) notes.push('some figures were not measured');
  if (level && delay.idleOnly && rows.some((r) => r.figure === 'rttMs')) notes.push('delay measured on the idle line only');
  if (notes.length) text += ` (${notes.join('; ')})`;
  return { use, level, text, basis };
}

export function allVerdicts(figures = {}) {
  return USES.map((u) => ({ ...verdictFor(u.id, figures), title: u.title }));
}

const num = (v) => (typeof v === 'string' && /^-?\d+(\.\d+)?$/.test(v.trim()) ? Number(v) : null);
const present = (v) => v !== null && v >= 0;

// The figures for the verdicts from each kind's result fields, as the agent
// sent them: `speed` is the list of direction results, `voip` and
// `efficiency` one result each. A figure the agent marked unknown (-1, '-',
// empty) stays absent.
export function collectFigures({ speed = [], voip = null, efficiency = null } = {}) {
  const f = {};
  const dir = (d) => speed.find((r) => r?.dir === d);
  const down = dir('d');
  const up = dir('u');
  const kbps = (r) => (r && present(num(r.bw)) ? num(r.bw) / 1000 : null);
  if (kbps(down) !== null) f.downMbps = kbps(down);
  else if (efficiency && present(num(efficiency.bw))) f.downMbps = num(efficiency.bw) / 1000;
  if (kbps(up) !== null) f.upMbps = kbps(up);
  // The worse direction decides: a call suffers from whichever queue fills.
  const pick = (key, fn) => {
    const v = [down, up].map((r) => (r ? num(r[key]) : null)).filter(present);
    return v.length ? fn(...v) : null;
  };
  const loaded = pick('lrtt', Math.max);
  if (loaded !== null) f.loadedRttMs = loaded;
  const idle = pick('irtt', Math.min) ?? pick('ravg', Math.min);
  if (idle !== null) f.idleRttMs = idle;
  const rpm = pick('rpm', Math.min);
  if (rpm !== null) f.rpm = rpm;
  if (voip) {
    const worst = (a, b, fn) => {
      const v = [num(voip[a]), num(voip[b])].filter(present);
      return v.length ? fn(...v) : null;
    };
    const jitter = worst('upavgjit', 'dwavgjit', Math.max);
    if (jitter !== null) f.jitterMs = jitter;
    const loss = worst('uploss', 'dwloss', Math.max);
    if (loss !== null) f.lossPct = loss;
    const mos = worst('mos', 'dmos', Math.min);
    if (mos !== null) f.mos = mos;
  }
  return f;
}

// A figure as a person reads it: "12.3 Mbps", "48 ms", "4.2".
export function formatFigure(key, value) {
  if (!finite(value)) return 'not measured';
  const meta = FIGURES[key];
  const digits = key === 'mos' || (Math.abs(value) < 10 && value % 1 !== 0) ? 1 : 0;
  const n = key.endsWith('Mbps') && value < 1 ? value.toFixed(2) : value.toFixed(digits);
  return meta?.unit ? `${n} ${meta.unit}` : n;
}
