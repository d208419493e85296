// The page's verdicts, report links, history and shared links: pure
// functions, checked without a browser.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { THRESHOLDS, USES, allVerdicts, collectFigures, rate, verdictFor } from '../web/js/verdicts.js';
import { reportBase, reportLinks } from '../web/js/report-block.js';
import {
  HISTORY_KEY, HISTORY_LIMIT, addToHistory, clearHistory, loadHistory, readShareFragment, shareFragment,
} from '../web/js/history.js';
import { earlyEndNote } from '../web/js/speed-results.js';

const levels = (figures) => Object.fromEntries(allVerdicts(figures).map((v) => [v.use, v.level]));

test('verdicts for sets of figures', () => {
  const cases = [
    { name: 'nothing measured', figures: {}, want: { video: null, voice: null, gaming: null, streaming: null, downloads: null } },
    {
      name: 'fast line that stays responsive under load',
      figures: { downMbps: 300, upMbps: 50, loadedRttMs: 25, idleRttMs: 12, rpm: 2400, jitterMs: 2, lossPct: 0, mos: 4.4 },
      want: { video: 'good', voice: 'good', gaming: 'good', streaming: 'good', downloads: 'good' },
    },
    {
      // The case the loaded figures exist for: fast, but its buffers fill.
      name: 'fast line with a deep queue',
      figures: { downMbps: 300, upMbps: 50, loadedRttMs: 900, idleRttMs: 12, jitterMs: 2, lossPct: 0 },
      want: { video: 'poor', voice: 'poor', gaming: 'poor', streaming: 'good', downloads: 'good' },
    },
    {
      name: 'slow DSL',
      figures: { downMbps: 8, upMbps: 1, loadedRttMs: 180, jitterMs: 12, lossPct: 0.2, mos: 4.1 },
      want: { video: 'poor', voice: 'good', gaming: 'poor', streaming: 'fair', downloads: 'poor' },
    },
    {
      name: 'lossy line: the worst figure decides',
      figures: { downMbps: 100, upMbps: 20, loadedRttMs: 40, jitterMs: 5, lossPct: 2.5, mos: 3.7 },
      want: { video: 'fair', voice: 'fair', gaming: 'poor', streaming: 'good', downloads: 'good' },
    },
    // Bounds belong to the better level on both sides of the scale.
    {
      name: 'exactly on the good bounds',
      figures: { downMbps: 100, upMbps: 3, loadedRttMs: 50, jitterMs: 10, lossPct: 0.5, mos: 4.0 },
      want: { video: 'good', voice: 'good', gaming: 'good', streaming: 'good', downloads: 'good' },
    },
    {
      name: 'only the speed test, before the VoIP test',
      figures: { downMbps: 40, upMbps: 10, loadedRttMs: 60 },
      want: { video: 'good', voice: 'good', gaming: 'fair', streaming: 'good', downloads: 'fair' },
    },
  ];
  for (const c of cases) assert.deepEqual(levels(c.figures), c.want, c.name);
});

test('a verdict names the figures it rests on and says what it lacked', () => {
  const idle = verdictFor('gaming', { downMbps: 50, idleRttMs: 20, rpm: 900 });
  assert.equal(idle.level, 'good');
  assert.match(idle.text, /delay measured on the idle line only/);
  assert.match(idle.text, /some figures were not measured/);
  assert.deepEqual(idle.basis.filter((b) => b.value !== null).map((b) => b.figure), ['idleRttMs', 'downMbps']);
  // Responsiveness is shown beside the loaded delay, never rated twice.
  const loaded = verdictFor('video', { downMbps: 50, upMbps: 10, loadedRttMs: 400, rpm: 150 });
  assert.equal(loaded.level, 'fair');
  assert.deepEqual(loaded.basis.find((b) => b.figure === 'rpm'), { figure: 'rpm', value: 150, level: null });
  assert.equal(verdictFor('streaming', {}).text, 'Not measured: run the speed test');
  // Every use has rows, and every row a good bound better than its fair one.
  for (const u of USES) assert.ok(THRESHOLDS.some((r) => r.use === u.id), u.id);
  for (const r of THRESHOLDS) {
    const higher = ['downMbps', 'upMbps', 'mos'].includes(r.figure);
    assert.equal(rate(r.good, r, higher), 'good', `${r.use} ${r.figure}`);
    assert.ok(higher ? r.good > r.fair : r.good < r.fair, `${r.use} ${r.figure}`);
  }
});

test('figures come from the agent\'s result fields, the worse direction deciding', () => {
  const f = collectFigures({
    speed: [
      { dir: 'd', bw: '95000', lrtt: '30.5', irtt: '10.1', rpm: '1967' },
      { dir: 'u', bw: '20000', lrtt: '210.0', irtt: '11.0', rpm: '285' },
    ],
    voip: { mos: '4.3', dmos: '3.9', upavgjit: '2', dwavgjit: '7', uploss: '0', dwloss: '-1' },
  });
  assert.deepEqual(f, { downMbps: 95, upMbps: 20, loadedRttMs: 210, idleRttMs: 10.1, rpm: 285, jitterMs: 7, lossPct: 0, mos: 3.9 });
  // An older agent or server: no loaded figures, the idle average stands in;
  // unknown values (-1, '-', text) stay absent.
  assert.deepEqual(collectFigures({ speed: [{ dir: 'd', bw: '-1', ravg: '4' }], efficiency: { bw: '8000' }, voip: { mos: '-', dmos: 'x' } }),
    { downMbps: 8, idleRttMs: 4 });
  assert.deepEqual(collectFigures(), {});
});

test('report links carry the key when there is one, encoded', () => {
  const base = reportBase('127.0.0.1:8080', 'http://page.example');
  assert.equal(base, 'http://127.0.0.1:8080');
  assert.equal(reportBase('srv.example', 'http://page.example'), 'http://srv.example');
  assert.equal(reportBase('not a server!', 'http://page.example'), 'http://page.example');
  assert.deepEqual(reportLinks(base, '42'), {
    view: 'http://127.0.0.1:8080/reports/42', json: 'http://127.0.0.1:8080/api/reports/42', all: 'http://127.0.0.1:8080/reports',
  });
  const keyed = reportLinks(base, '42', 'a b&c=/');
  assert.equal(keyed.view, 'http://127.0.0.1:8080/reports/42?key=a%20b%26c%3D%2F');
  assert.equal(keyed.json, 'http://127.0.0.1:8080/api/reports/42?key=a%20b%26c%3D%2F');
  assert.equal(keyed.all, 'http://127.0.0.1:8080/reports');
});

function memoryStorage(initial = {}) {
  const m = new Map(Object.entries(initial));
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
    raw: m,
  };
}

test('history keeps the newest entries, drops what it cannot trust, and clears', () => {
  const s = memoryStorage();
  for (let i = 1; i <= HISTORY_LIMIT + 5; i++) addToHistory(s, { at: i * 1000, figures: { downMbps: i }, kinds: ['speed'] });
  const list = loadHistory(s);
  assert.equal(list.length, HISTORY_LIMIT);
  assert.equal(list[0].figures.downMbps, HISTORY_LIMIT + 5, 'newest first');
  assert.equal(list.at(-1).figures.downMbps, 6);
  // Nothing measured: no row.
  assert.equal(addToHistory(s, { at: 1, figures: {} }).length, HISTORY_LIMIT);
  clearHistory(s);
  assert.deepEqual(loadHistory(s), []);

  const hostile = [
    ['not JSON', '{'],
    ['not a list', '{"at":1}'],
    ['entries with junk', JSON.stringify([{ at: 5, figures: { downMbps: 'x', upMbps: -1, mos: 1e99, evil: 3 } }, 'str', null])],
  ];
  for (const [name, text] of hostile) assert.deepEqual(loadHistory(memoryStorage({ [HISTORY_KEY]: text })), [], name);
  const mixed = loadHistory(memoryStorage({ [HISTORY_KEY]: JSON.stringify([{ at: 5, figures: { downMbps: 7, evil: 1 }, kinds: ['speed', '<b>'] }]) }));
  assert.deepEqual(mixed, [{ at: 5, figures: { downMbps: 7 }, kinds: ['speed'] }]);
  // A storage that refuses writes leaves the page working.
  const full = { ...memoryStorage(), setItem() { throw new Error('QuotaExceededError'); } };
  assert.equal(addToHistory(full, { at: 1, figures: { downMbps: 1 } }).length, 1);
});

test('a shared link reads back its figures and nothing else', () => {
  const figures = { downMbps: 94.5, upMbps: 19.25, loadedRttMs: 31.2, mos: 4.3 };
  const frag = shareFragment({ at: 1700000000000, figures: { ...figures, extra: 5 } });
  assert.match(frag, /^#results=[A-Za-z0-9_-]+$/);
  assert.deepEqual(readShareFragment(frag), { at: 1700000000000, figures });
  const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  for (const [name, hash] of [
    ['empty', ''],
    ['other fragment', '#top'],
    ['not base64', '#results=%%%'],
    ['not JSON', `#results=${Buffer.from('{').toString('base64url')}`],
    ['other version', `#results=${b64({ v: 2, f: { downMbps: 1 } })}`],
    ['no usable figure', `#results=${b64({ v: 1, f: { downMbps: 'NaN', evil: 1 } })}`],
    ['too long', `#results=${'A'.repeat(5000)}`],
  ]) assert.equal(readShareFragment(hash), null, name);
});

test('a speed direction that ended early says why', () => {
  const fields = (lastMs) => ({ bw: '900000', dtt: `1,${lastMs}`, dtb: '1000,1000' });
  const cases = [
    { name: 'ran its course', f: fields(7900), audit: '', want: null },
    { name: 'server limit, said in the audit', f: fields(100), audit: 'Server data limit reached - terminating test\n', want: /after 0\.1 s of the 8\.0 s asked for: it reached the test server's transfer limit/ },
    { name: 'ended early, no word why', f: fields(3000), audit: '', want: /after 3\.0 s of the 8\.0 s asked for\. The test server stopped the transfer early/ },
    { name: 'no data', f: { bw: '0' }, audit: '', want: /^No data arrived in this direction/ },
  ];
  for (const c of cases) {
    const note = earlyEndNote(c.f, 8000, c.audit);
    if (c.want === null) assert.equal(note, null, c.name);
    else assert.match(note ?? '', c.want, c.name);
  }
});
