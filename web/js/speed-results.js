// Turns the speed test's result pairs into what a person reads: labels, units,
// the DataTimes throughput series and the RTT samples. No DOM here either.

const kbps = (v) => formatRate(Number(v));

// Every key of a direction's result, in the order the agent sends them.
// `unit` is shown after the value; `format` overrides the display.
export const RESULT_KEYS = [
  { key: 'dir', label: 'Direction', format: (v) => (v === 'd' ? 'Download' : v === 'u' ? 'Upload' : v) },
  { key: 'bw', label: 'Throughput', format: kbps, main: true },
  { key: 'qos', label: 'Quality of service', unit: '%', main: true },
  { key: 'line', label: 'Line speed', format: kbps, main: true },
  { key: 'mp', label: 'Longest pause', unit: 'ms' },
  { key: 'ap', label: 'Average pause', unit: 'ms' },
  { key: 'route', label: 'Route speed', format: kbps },
  { key: 'fi', label: 'Route shortfall', unit: '%' },
  { key: 'rbrpct', label: 'Reported percentile', format: (v) => (v === '-1' ? 'none' : `${v}th`) },
  { key: 'rbrmbps', label: 'Speed at the percentile', format: (v) => (v === '-1' ? 'none' : kbps(v)) },
  { key: 'auc', label: 'Application use', unit: '' },
  { key: 'muc', label: 'Route speed ratio', unit: '%' },
  { key: 'type', label: 'Transport', format: (v) => (v === 'socket' ? 'TCP socket' : v === 'http' ? 'HTTP' : v) },
  { key: 'bwslatop', label: 'SLA high (fastest 65% of the time)', format: kbps },
  { key: 'bwslabot', label: 'SLA low (slowest 35% of the time)', format: kbps },
  { key: 'sktused', label: 'TCP sessions', unit: '' },
  { key: 'mtu', label: 'MTU', unit: 'bytes' },
  // Server-side counters of the download's sending end.
  { key: 'retranto', label: 'Retransmission time-outs', group: 'tcp' },
  { key: 'fastretran', label: 'Fast retransmissions', group: 'tcp' },
  { key: 'pktretran', label: 'Packets retransmitted', group: 'tcp' },
  { key: 'byteretran', label: 'Bytes retransmitted', unit: 'bytes', group: 'tcp' },
  { key: 'winclose', label: 'Send window closed', group: 'tcp' },
  { key: 'winupd', label: 'Window updates received', group: 'tcp' },
  { key: 'acktoomuch', label: 'ACKs for unsent data', group: 'tcp' },
  { key: 'dupacks', label: 'Duplicate ACKs', group: 'tcp' },
  { key: 'probessent', label: 'Window probes sent', group: 'tcp' },
  { key: 'persto', label: 'Persist time-outs', group: 'tcp' },
  { key: 'rtxe', label: 'Retransmission records', group: 'tcp' },
  { key: 'rtxt', label: 'Retransmission times', unit: 'ms', group: 'tcp', list: true },
  { key: 'rtxb', label: 'Retransmitted bytes', unit: 'bytes', group: 'tcp', list: true },
  // Server-side counters of the upload's receiving end.
  { key: 'pktooo', label: 'Packets out of order', group: 'tcp' },
  { key: 'byteooo', label: 'Bytes out of order', unit: 'bytes', group: 'tcp' },
  { key: 'pktoutwin', label: 'Packets outside the window', group: 'tcp' },
  { key: 'byteoutwin', label: 'Bytes outside the window', unit: 'bytes', group: 'tcp' },
  { key: 'duponlypkts', label: 'Duplicate packets', group: 'tcp' },
  { key: 'duponlybyte', label: 'Duplicate bytes', unit: 'bytes', group: 'tcp' },
  { key: 'partduppkts', label: 'Partly duplicate packets', group: 'tcp' },
  { key: 'partdupbytes', label: 'Partly duplicate bytes', unit: 'bytes', group: 'tcp' },
  { key: 'crc', label: 'Checksum errors', group: 'tcp' },
  { key: 'badoff', label: 'Bad header offsets', group: 'tcp' },
  { key: 'pktstooshort', label: 'Packets too short', group: 'tcp' },
  { key: 'probesrec', label: 'Window probes received', group: 'tcp' },
  { key: 'winupsent', label: 'Zero-window updates sent', group: 'tcp' },
  { key: 'byteslost', label: 'Bytes lost', unit: 'bytes', group: 'tcp' },
  { key: 'losse', label: 'Loss records', group: 'tcp' },
  { key: 'losst', label: 'Loss times', unit: 'ms', group: 'tcp', list: true },
  { key: 'lossb', label: 'Lost bytes', unit: 'bytes', group: 'tcp', list: true },
  { key: 'tr', label: 'Test run', format: (v) => (v === '1' ? 'yes' : v) },
  { key: 'rsam', label: 'RTT samples', unit: 'ms', list: true },
  { key: 'rmin', label: 'RTT minimum', unit: 'ms', main: true },
  { key: 'ravg', label: 'RTT average', unit: 'ms', main: true },
  { key: 'rmax', label: 'RTT maximum', unit: 'ms', main: true },
  { key: 'sa', label: 'Speed buckets', format: (v) => formatBuckets(v) },
  { key: 'sas', label: 'Small buckets pooled', format: (v) => formatPooled(v) },
  { key: 'ha', label: 'Highest sustained speed', format: (v) => `${round1(v)} Mbps` },
  { key: 'dtt', label: 'DataTimes (ms)', list: true, long: true },
  { key: 'dtb', label: 'DataTimes (bytes)', list: true, long: true },
  { key: 'pctsize', label: 'Percentile entries' },
  { key: 'pctdata', label: 'Percentile speeds (1st to 100th)', unit: 'Kbps', list: true, long: true },
  // Round trips on connections of their own while the transfer ran, and
  // just before it on the idle line.
  { key: 'lrtt', label: 'Round trip under load (median)', unit: 'ms', main: true },
  { key: 'lrtt90', label: 'Round trip under load (90th percentile)', unit: 'ms' },
  { key: 'irtt', label: 'Idle round trip (median)', unit: 'ms', main: true },
  { key: 'linc', label: 'Increase under load', unit: 'ms' },
  { key: 'rpm', label: 'Responsiveness', unit: 'round trips per minute', main: true },
  { key: 'lmeth', label: 'Round trips measured over', format: (v) => (v === 'udp' ? 'UDP' : v === 'tcp' ? 'TCP' : v) },
  { key: 'lnum', label: 'Round trips under load answered' },
  { key: 'llost', label: 'Round trips under load lost' },
  { key: 'lst', label: 'Round trips under load: sent at', unit: 'ms', list: true, long: true },
  { key: 'lsr', label: 'Round trips under load (-1: lost)', unit: 'ms', list: true, long: true },
  // Protocol marker: another direction follows. Not a figure.
  { key: 'init', label: 'Next direction follows', hidden: true },
];

const BY_KEY = new Map(RESULT_KEYS.map((k) => [k.key, k]));

export function describeKey(key) {
  return BY_KEY.get(key) ?? { key, label: key };
}

function round1(v) {
  const n = Number(v);
  return Number.isFinite(n) ? (Math.round(n * 10) / 10).toFixed(1) : String(v);
}

// Kbps, shown in the largest unit that keeps the number readable.
export function formatRate(kbpsValue) {
  const n = Number(kbpsValue);
  if (!Number.isFinite(n)) return String(kbpsValue);
  if (n < 0) return 'not available';
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(2)} Gbps`;
  if (n >= 1000) return `${(n / 1000).toFixed(n >= 100_000 ? 0 : n >= 10_000 ? 1 : 2)} Mbps`;
  return `${n} Kbps`;
}

function formatBuckets(v) {
  if (!v) return 'none';
  return v
    .split(';')
    .filter((s) => s !== '')
    .map((entry) => {
      const [bound, samples, mbps, share] = entry.split(',');
      return `up to ${bound} Mbps: ${samples} samples, ${mbps} Mbps, ${share}% of the time`;
    })
    .join('; ');
}

function formatPooled(v) {
  if (!v) return 'none';
  const [share, mbps] = v.split(',');
  return `${share}% of the time at ${mbps} Mbps`;
}

// A display row for every pair the agent sent, known or not. Values the
// agent could not measure arrive as "error" and are shown as such.
export function describeResult(pairs) {
  return pairs.filter(([key]) => !describeKey(key).hidden).map(([key, value]) => {
    const d = describeKey(key);
    let text;
    if (value === 'error') text = 'not measured';
    else if (d.format) text = d.format(value);
    else if (d.list) text = value === '' ? 'none' : value.split(',').join(', ');
    else text = value;
    const unit = value !== 'error' && !d.format && d.unit ? d.unit : '';
    return { key, label: d.label, value: text, unit, raw: value, group: d.group ?? null, long: !!d.long };
  });
}

export function parseNumberList(text) {
  if (text === undefined || text === null || text === '' || text === 'error') return [];
  return String(text)
    .split(',')
    .filter((s) => s !== '')
    .map(Number)
    .filter((n) => Number.isFinite(n));
}

// Pairs the DataTimes' ms offsets with their byte counts. Lists of unequal
// length are cut to the shorter one; entries out of order are dropped, as a
// DataTimes list is in increasing ms order.
export function dataTimes(fields) {
  const ms = parseNumberList(fields.dtt);
  const bytes = parseNumberList(fields.dtb);
  const n = Math.min(ms.length, bytes.length);
  const out = [];
  let last = -Infinity;
  for (let i = 0; i < n; i++) {
    if (ms[i] <= last) continue;
    out.push({ ms: ms[i], bytes: bytes[i] });
    last = ms[i];
  }
  return out;
}

// Throughput over time: bytes summed into bins of `binMs` from the first
// entry on, each bin as Mbps. The bin width adapts to the span so that a
// chart has about `targetBins` bars whatever the test length.
export function throughputSeries(points, { binMs, targetBins = 60 } = {}) {
  if (points.length === 0) return { binMs: binMs ?? 0, bins: [] };
  const first = points[0].ms;
  const span = points[points.length - 1].ms - first + 1;
  const width = binMs ?? Math.max(10, niceBin(span / targetBins));
  const count = Math.max(1, Math.ceil(span / width));
  const sums = new Array(count).fill(0);
  for (const p of points) sums[Math.min(count - 1, Math.floor((p.ms - first) / width))] += p.bytes;
  const bins = sums.map((bytes, i) => {
    // The last bin may be short; its rate is over the time it covers.
    const binStart = i * width;
    const covered = Math.min(width, span - binStart);
    return { startMs: first + binStart, endMs: first + binStart + covered, bytes };
  });
  // A last bin of less than half the width would show one chunk as a spike:
  // it joins the bin before it.
  if (bins.length > 1 && bins[bins.length - 1].endMs - bins[bins.length - 1].startMs < width / 2) {
    const last = bins.pop();
    bins[bins.length - 1].endMs = last.endMs;
    bins[bins.length - 1].bytes += last.bytes;
  }
  for (const b of bins) {
    b.mbps = (b.bytes * 8) / ((b.endMs - b.startMs) * 1000);
    delete b.bytes;
  }
  return { binMs: width, bins };
}

function niceBin(ms) {
  for (const step of [10, 20, 50, 100, 200, 250, 500, 1000, 2000, 5000]) if (ms <= step) return step;
  return 10000;
}

export function rttSamples(fields) {
  return parseNumberList(fields.rsam);
}

// The round trips under load as points: when each probe went out (ms after
// the transfer began) and its round trip in ms, null when it was lost.
// Lists of unequal length are cut to the shorter one, and points out of
// order dropped, as the agent sends them in the order they went out.
export function loadedRoundTrips(fields) {
  const at = parseNumberList(fields.lst);
  const rtt = parseNumberList(fields.lsr);
  const n = Math.min(at.length, rtt.length);
  const out = [];
  let last = -Infinity;
  for (let i = 0; i < n; i++) {
    if (at[i] <= last) continue;
    out.push({ ms: at[i], rttMs: rtt[i] < 0 ? null : rtt[i] });
    last = at[i];
  }
  return out;
}

// The main figures of one direction, as numbers (null when not measured).
export function summary(fields) {
  const num = (k) => (fields[k] !== undefined && /^-?\d+(\.\d+)?$/.test(fields[k]) ? Number(fields[k]) : null);
  return {
    direction: fields.dir === 'u' ? 'Upload' : fields.dir === 'd' ? 'Download' : '',
    bwKbps: num('bw'),
    lineKbps: num('line'),
    qos: num('qos'),
    rmin: num('rmin'),
    ravg: num('ravg'),
    rmax: num('rmax'),
    sessions: num('sktused'),
    transport: fields.type ?? null,
    loadedMs: num('lrtt'),
    loaded90Ms: num('lrtt90'),
    idleMs: num('irtt'),
    increaseMs: num('linc'),
    rpm: num('rpm'),
  };
}

// Why a direction's figures cover less than the time asked for, in words a
// visitor reads beside the chart; null when the direction ran its course.
// A run that reached at most this share of its length ended early.
const EARLY_SHARE = 0.8;
export function earlyEndNote(fields, requestedMs, auditText = '') {
  const times = dataTimes(fields);
  const bw = Number(fields.bw);
  if (times.length === 0 || !(bw > 0)) {
    return 'No data arrived in this direction, so there is nothing to chart: the test server did not send or take any.';
  }
  const spanMs = times[times.length - 1].ms;
  if (!(requestedMs > 0) || spanMs >= requestedMs * EARLY_SHARE) return null;
  const s = (ms) => (ms < 1000 ? (ms / 1000).toFixed(1) : (ms / 1000).toFixed(ms < 10000 ? 1 : 0));
  const ran = `This direction ended after ${s(spanMs)} s of the ${s(requestedMs)} s asked for`;
  if (/Server data limit reached/.test(auditText)) {
    return `${ran}: it reached the test server's transfer limit, the most data the server moves in one test. ` +
      'A fast line (or this computer talking to itself) gets there early; the figures and the chart cover only that time.';
  }
  return `${ran}. The test server stopped the transfer early, most likely at its transfer limit; the figures and the chart cover only that time.`;
}
