// Small canvas charts: throughput over time, RTT samples and round trips
// under load. Drawn at the
// device's pixel ratio and redrawn when the canvas changes size.

const COLORS = {
  axis: '#9aa5b1',
  grid: '#e4e7eb',
  text: '#52606d',
  down: '#2f80ed',
  up: '#27ae60',
  rtt: '#9b51e0',
};

function setup(canvas) {
  const ratio = window.devicePixelRatio || 1;
  const width = canvas.clientWidth || canvas.width;
  const height = canvas.clientHeight || canvas.height;
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  const ctx = canvas.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  ctx.clearRect(0, 0, width, height);
  ctx.font = '12px system-ui, sans-serif';
  return { ctx, width, height };
}

// A round upper bound for an axis: 1, 2 or 5 times a power of ten.
export function niceMax(value) {
  if (!(value > 0)) return 1;
  const p = 10 ** Math.floor(Math.log10(value));
  for (const m of [1, 2, 5, 10]) if (value <= m * p) return m * p;
  return 10 * p;
}

function fmt(n) {
  if (n >= 100) return n.toFixed(0);
  if (n >= 10) return n.toFixed(1).replace(/\.0$/, '');
  return n.toFixed(2).replace(/\.?0+$/, '') || '0';
}

// Horizontal grid lines from 0 to yMax in equal steps, each labelled at the left.
function gridLines(ctx, box, yMax, steps, labelGap) {
  ctx.strokeStyle = COLORS.grid;
  ctx.fillStyle = COLORS.text;
  ctx.lineWidth = 1;
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  for (let i = 0; i <= steps; i++) {
    const y = box.y + box.h - (box.h * i) / steps;
    ctx.beginPath();
    ctx.moveTo(box.x, Math.round(y) + 0.5);
    ctx.lineTo(box.x + box.w, Math.round(y) + 0.5);
    ctx.stroke();
    ctx.fillText(fmt((yMax * i) / steps), box.x - labelGap, y);
  }
}

function axes(ctx, box, yMax, yUnit, xMaxLabel, xUnit, xTicks = null) {
  gridLines(ctx, box, yMax, 4, 6);
  ctx.save();
  ctx.translate(12, box.y + box.h / 2);
  ctx.rotate(-Math.PI / 2);
  ctx.textAlign = 'center';
  ctx.fillText(yUnit, 0, 0);
  ctx.restore();
  ctx.textBaseline = 'top';
  if (xTicks) {
    for (const tick of xTicks) {
      const x = box.x + tick.at * box.w;
      ctx.strokeStyle = COLORS.axis;
      ctx.beginPath();
      ctx.moveTo(Math.round(x) + 0.5, box.y + box.h);
      ctx.lineTo(Math.round(x) + 0.5, box.y + box.h + 4);
      ctx.stroke();
      ctx.textAlign = tick.at === 0 ? 'left' : 'center';
      ctx.fillText(tick.label, x, box.y + box.h + 6);
    }
    ctx.textAlign = 'right';
    ctx.fillText(xUnit, box.x + box.w, box.y + box.h + 6);
    return;
  }
  ctx.textAlign = 'left';
  ctx.fillText('0', box.x, box.y + box.h + 6);
  ctx.textAlign = 'right';
  ctx.fillText(`${xMaxLabel} ${xUnit}`, box.x + box.w, box.y + box.h + 6);
}

// Tick positions (0..1 along the axis) at a round step of seconds, leaving
// room at the right end for the unit.
export function timeTicks(spanMs, maxTicks = 8) {
  const spanS = spanMs / 1000;
  const steps = [0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60];
  const step = steps.find((s) => spanS / s <= maxTicks) ?? Math.ceil(spanS / maxTicks);
  const digits = step < 0.1 ? 2 : step < 1 ? 1 : 0;
  const ticks = [];
  for (let i = 0; i * step <= spanS * 0.93 + 1e-9; i++) {
    const v = i * step;
    ticks.push({ at: v / spanS, label: String(Number(v.toFixed(digits))) });
  }
  return ticks;
}

// The plot area, leaving room on the left for the widest value label and
// the rotated unit beside it.
function plotBox(ctx, width, height, yMax) {
  const labelWidth = Math.max(ctx.measureText(fmt(yMax)).width, ctx.measureText(fmt(yMax * 0.75)).width);
  const x = Math.max(40, Math.ceil(labelWidth) + 32);
  return { x, y: 10, w: width - x - 12, h: height - 38 };
}

function empty(ctx, width, height, text) {
  ctx.fillStyle = COLORS.text;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.fillText(text, width / 2, height / 2);
}

// series: { binMs, bins: [{ startMs, endMs, mbps }] } from throughputSeries.
export function drawThroughput(canvas, series, { direction = 'd' } = {}) {
  const { ctx, width, height } = setup(canvas);
  if (!series || series.bins.length === 0) {
    empty(ctx, width, height, 'No DataTimes in this result');
    return;
  }
  const peak = Math.max(...series.bins.map((b) => b.mbps));
  const yMax = niceMax(peak * 1.1);
  const box = plotBox(ctx, width, height, yMax);
  const t0 = series.bins[0].startMs;
  const t1 = series.bins[series.bins.length - 1].endMs;
  const span = Math.max(1, t1 - t0);
  const maxTicks = Math.max(2, Math.floor(box.w / 60));
  axes(ctx, box, yMax, 'Mbps', fmt(span / 1000), 's', timeTicks(span, maxTicks));
  const color = direction === 'u' ? COLORS.up : COLORS.down;
  const x = (ms) => box.x + ((ms - t0) / span) * box.w;
  const y = (v) => box.y + box.h - (v / yMax) * box.h;
  ctx.fillStyle = color + '33';
  ctx.strokeStyle = color;
  ctx.lineWidth = 2;
  ctx.beginPath();
  ctx.moveTo(x(t0), y(0));
  for (const b of series.bins) {
    ctx.lineTo(x(b.startMs), y(b.mbps));
    ctx.lineTo(x(b.endMs), y(b.mbps));
  }
  ctx.lineTo(x(t1), y(0));
  ctx.closePath();
  ctx.fill();
  ctx.beginPath();
  series.bins.forEach((b, i) => {
    if (i === 0) ctx.moveTo(x(b.startMs), y(b.mbps));
    else ctx.lineTo(x(b.startMs), y(b.mbps));
    ctx.lineTo(x(b.endMs), y(b.mbps));
  });
  ctx.stroke();
}

export function drawRtt(canvas, samples) {
  const { ctx, width, height } = setup(canvas);
  if (!samples || samples.length === 0) {
    empty(ctx, width, height, 'No RTT samples');
    return;
  }
  const ok = samples.filter((s) => s >= 0);
  const yMax = niceMax(Math.max(1, ...ok) * 1.1);
  const box = plotBox(ctx, width, height, yMax);
  axes(ctx, box, yMax, 'ms', String(samples.length), 'samples');
  const slot = box.w / samples.length;
  const barW = Math.max(2, Math.min(40, slot * 0.6));
  samples.forEach((s, i) => {
    const cx = box.x + slot * (i + 0.5);
    if (s < 0) {
      // A failed connect: a red mark on the axis.
      ctx.fillStyle = '#eb5757';
      ctx.fillRect(cx - barW / 2, box.y + box.h - 3, barW, 3);
      return;
    }
    const h = (s / yMax) * box.h;
    ctx.fillStyle = COLORS.rtt;
    ctx.fillRect(cx - barW / 2, box.y + box.h - h, barW, h);
  });
}

// Round trips over the transfer: one dot per probe at the time it went out,
// lost ones as marks on the axis, and the idle median as a dashed line.
// points: [{ ms, rttMs (null: lost) }] from loadedRoundTrips.
export function drawLoadedRtt(canvas, points, { idleMs = null, direction = 'd' } = {}) {
  const { ctx, width, height } = setup(canvas);
  if (!points || points.length === 0) {
    empty(ctx, width, height, 'No round trips under load');
    return;
  }
  const answered = points.filter((p) => p.rttMs !== null).map((p) => p.rttMs);
  const yMax = niceMax(Math.max(1, idleMs ?? 0, ...answered) * 1.1);
  const box = plotBox(ctx, width, height, yMax);
  const span = Math.max(100, points[points.length - 1].ms);
  const maxTicks = Math.max(2, Math.floor(box.w / 60));
  axes(ctx, box, yMax, 'ms', fmt(span / 1000), 's', timeTicks(span, maxTicks));
  const x = (ms) => box.x + (ms / span) * box.w;
  const y = (v) => box.y + box.h - (v / yMax) * box.h;
  if (idleMs !== null) {
    ctx.save();
    ctx.strokeStyle = COLORS.axis;
    ctx.setLineDash([4, 4]);
    ctx.beginPath();
    ctx.moveTo(box.x, Math.round(y(idleMs)) + 0.5);
    ctx.lineTo(box.x + box.w, Math.round(y(idleMs)) + 0.5);
    ctx.stroke();
    ctx.restore();
    ctx.fillStyle = COLORS.text;
    ctx.textAlign = 'left';
    ctx.textBaseline = 'bottom';
    ctx.fillText('idle', box.x + 4, y(idleMs) - 2);
  }
  ctx.fillStyle = direction === 'u' ? COLORS.up : COLORS.down;
  for (const p of points) {
    if (p.rttMs === null) continue;
    ctx.beginPath();
    ctx.arc(x(p.ms), y(p.rttMs), 2.5, 0, 2 * Math.PI);
    ctx.fill();
  }
  ctx.fillStyle = '#eb5757';
  for (const p of points) {
    if (p.rttMs === null) ctx.fillRect(x(p.ms) - 1.5, box.y + box.h - 3, 3, 3);
  }
}

// The live rate while a test runs: one line per direction over wall-clock
// seconds since the test started. samples: [{ t (ms), kbps, dir }].
export function drawLive(canvas, samples) {
  // Nothing to draw until one direction has two rates to join.
  const joinable = (samples ?? []).some((s, i) => i > 0 && samples[i - 1].dir === s.dir);
  canvas.hidden = !joinable;
  if (!joinable) return;
  const { ctx, width, height } = setup(canvas);
  const box = { x: 44, y: 6, w: width - 52, h: height - 26 };
  const t0 = samples[0].t;
  const span = Math.max(1000, samples[samples.length - 1].t - t0);
  const yMax = niceMax(Math.max(...samples.map((s) => s.kbps)) / 1000 * 1.15);
  ctx.font = '11px system-ui, sans-serif';
  gridLines(ctx, box, yMax, 2, 4);
  ctx.textAlign = 'left';
  ctx.textBaseline = 'top';
  ctx.fillText('Mbps', 2, box.y + box.h + 6);
  ctx.lineWidth = 2;
  let prev = null;
  for (const s of samples) {
    const x = box.x + ((s.t - t0) / span) * box.w;
    const y = box.y + box.h - (s.kbps / 1000 / yMax) * box.h;
    if (prev && prev.dir === s.dir) {
      ctx.strokeStyle = s.dir === 'u' ? COLORS.up : COLORS.down;
      ctx.beginPath();
      ctx.moveTo(prev.x, prev.y);
      ctx.lineTo(x, y);
      ctx.stroke();
    }
    prev = { x, y, dir: s.dir };
  }
}
