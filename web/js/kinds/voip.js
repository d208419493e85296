// The VoIP test: its panel with the voice-line, SIP and STUN parameters,
// the run's progress and, at the end, whether the line is ready for voice
// calls: per direction jitter, loss, order, discards and MOS, the STUN
// result, the SIP times and ALG verdict, the warnings and the report id.

import { STATE_NAMES, buildQuery, parseServerAddress, testRequest } from '../agent-protocol.js';
import { renderReportBlock, reportBase } from '../report-block.js';
import { panelController, panelMarkup, registerKind } from './registry.js';

const SILENCE_LIMIT_MS = 120_000;
// A MOS at or above this carries calls well (toll quality).
const GOOD_MOS = 4.0;
const FAIR_MOS = 3.6;

// The panel's markup: a constant, never data from the agent or a server.
const PANEL = `
<section class="card" id="voip-card" aria-labelledby="voip-title">
  ${panelMarkup.head('voip-title', 'VoIP test', 'voip-status')}
  <p class="muted">Simulated voice lines to and from the test server, with SIP and STUN checks.</p>
  <form id="voip-form" class="grid-form">
    <label>Lines
      <input id="voip-lines" name="lines" type="number" min="1" max="100" value="1" required>
    </label>
    <label>Seconds
      <input id="voip-seconds" name="seconds" type="number" min="1" max="120" value="10" required>
    </label>
    <label>Packets per second per line
      <input id="voip-pps" name="pps" type="number" min="1" max="1000" value="50" required>
    </label>
    <label>Packet size (bytes)
      <input id="voip-size" name="size" type="number" min="18" max="1468" value="160" required>
    </label>
    <label>SIP transport
      <select id="voip-siptype" name="siptype">
        <option value="udp">UDP</option>
        <option value="tcp">TCP</option>
      </select>
    </label>
    <label>SIP checks
      <select id="voip-siptests" name="siptests">
        <option value="RIBF">Register, invite, bye and ALG</option>
        <option value="">None</option>
      </select>
    </label>
    <label class="wide">STUN server (host:port, empty for none)
      <input id="voip-stun" name="stun" type="text" spellcheck="false" autocomplete="off">
    </label>
    ${panelMarkup.serverField('voip-server')}
    ${panelMarkup.startActions('voip-start', 'Start VoIP test', 'voip-error')}
  </form>
  <div class="run" id="voip-run" hidden>
    <div class="run-head"><span id="voip-state">Starting</span><span id="voip-percent">0%</span></div>
    ${panelMarkup.progress('voip-progress', 'voip-bar', 'VoIP test progress')}
    <ul class="message" id="voip-messages" hidden></ul>
  </div>
  <div id="voip-results" hidden>
    <p class="verdict" id="voip-verdict"></p>
    <table class="keys">
      <thead><tr><th></th><th>Upstream</th><th>Downstream</th></tr></thead>
      <tbody id="voip-direction-rows"></tbody>
    </table>
    <table class="keys">
      <tbody id="voip-other-rows"></tbody>
    </table>
  </div>
  <p class="report" id="voip-report" hidden></p>
</section>
`;

const $ = (id) => document.getElementById(id);

// Rows of the direction table: label, upstream key, downstream key, unit.
const DIRECTION_ROWS = [
  ['MOS', 'mos', 'dmos', ''],
  ['R-factor (ITU-T G.107)', 'rfactor', 'drfactor', ''],
  ['MOS (ITU-T G.107)', 'emos', 'demos', ''],
  ['Jitter, average', 'upavgjit', 'dwavgjit', ' ms'],
  ['Jitter, maximum', 'upmaxjit', 'dwmaxjit', ' ms'],
  ['Loss', 'uploss', 'dwloss', ' %'],
  ['In order', 'uporder', 'dworder', ' %'],
  ['Discards', 'updisc', 'dwdisc', ' %'],
];

const unknown = (v) => v === undefined || v === '' || v === '-1' || v === '-';

// What the figures say about the line, from the lower of the two MOS values.
export function voipVerdict(fields) {
  const values = [fields.mos, fields.dmos].filter((v) => !unknown(v)).map(Number);
  if (values.length === 0) return { tone: 'bad', text: 'The voice streams could not be measured.' };
  const mos = Math.min(...values);
  if (mos >= GOOD_MOS) return { tone: 'good', text: `Ready for voice calls (MOS ${mos.toFixed(1)}).` };
  if (mos >= FAIR_MOS) return { tone: 'warn', text: `Voice calls will mostly sound fine (MOS ${mos.toFixed(1)}).` };
  return { tone: 'bad', text: `Voice calls will suffer on this line (MOS ${mos.toFixed(1)}).` };
}

// The other rows: label and value text.
export function voipOtherRows(fields) {
  const show = (v, unit = '') => (unknown(v) ? 'not measured' : `${v}${unit}`);
  const rows = [];
  rows.push(['Round trip (min / avg / max)', unknown(fields.rttav) ? 'not measured'
    : `${fields.rttmin} / ${fields.rttav} / ${fields.rttmax} ms`]);
  if (fields.stundet === '1') {
    rows.push(['STUN', `mapped to ${fields.stunmap ?? '?'} in ${fields.stunms} ms`]);
  } else if (fields.stundet === '0') {
    rows.push(['STUN', 'no answer from the STUN server']);
  }
  for (const [key, label] of [['reg', 'SIP REGISTER'], ['inv', 'SIP INVITE'], ['bye', 'SIP BYE']]) {
    if (fields[key] !== undefined) rows.push([label, unknown(fields[key]) ? 'no answer' : `${fields[key]} ms`]);
  }
  const alg = { Y: 'Yes: something on the path rewrites SIP', N: 'No rewrite seen', NA: 'not available', '-': 'not available' };
  rows.push(['SIP ALG', alg[fields.alg] ?? show(fields.alg)]);
  rows.push(['Lines', show(fields.lines)]);
  return rows;
}

function mount(app) {
  const holder = document.createElement('template');
  holder.innerHTML = PANEL;
  app.addPanel(holder.content);
  $('voip-server').value = localStorage.getItem('ombrel.server') ?? `${location.hostname}:${location.port || 80}`;

  let test = null;
  const running = () => !!test && !test.done;

  function updateStartButton() {
    $('voip-start').disabled = !app.canStart() || running();
  }

  function setRun(text, percent) {
    $('voip-state').textContent = text;
    $('voip-bar').style.width = `${percent}%`;
    $('voip-progress').setAttribute('aria-valuenow', String(percent));
    $('voip-percent').textContent = `${percent}%`;
  }

  function note(text) {
    const li = document.createElement('li');
    li.textContent = text;
    $('voip-messages').append(li);
    $('voip-messages').hidden = false;
  }

  const bounded = (id, lo, hi, fallback) => String(Math.max(lo, Math.min(hi, Math.trunc(Number($(id).value)) || fallback)));

  function start(ev) {
    ev?.preventDefault();
    $('voip-error').textContent = '';
    const server = $('voip-server').value.trim();
    if (!parseServerAddress(server)) {
      $('voip-error').textContent = `test server "${server}" is not host or host:port`;
      return;
    }
    const stunText = $('voip-stun').value.trim();
    const stun = stunText ? parseServerAddress(stunText) : null;
    if (stunText && !stun) {
      $('voip-error').textContent = `STUN server "${stunText}" is not host or host:port`;
      return;
    }
    const pairs = [
      ['testtype', 'voip'], ['testto', server], ['sid', `web-${Date.now().toString(36)}`],
      ['lines', bounded('voip-lines', 1, 100, 1)],
      ['simulationseconds', bounded('voip-seconds', 1, 120, 10)],
      ['packetspersecond', bounded('voip-pps', 1, 1000, 50)],
      ['bytesperpacket', bounded('voip-size', 18, 1468, 160)],
      ['siptype', $('voip-siptype').value === 'tcp' ? 'tcp' : 'udp'],
      ['r3', 'yes'],
      ['stun', stun ? 'yes' : 'no'],
    ];
    if ($('voip-siptests').value === 'RIBF') pairs.push(['siptests', 'RIBF']);
    if (stun) pairs.push(['stundomainname', stun.host], ['stunport', String(stun.port ?? 3478)]);
    let query;
    try {
      query = buildQuery(pairs);
    } catch (err) {
      $('voip-error').textContent = err.message;
      return;
    }
    app.whenPermitted(() => begin(query));
  }

  function begin(query) {
    test = { done: false, result: null, lastMessageAt: Date.now(), errors: [] };
    app.runStarted(controller);
    $('voip-results').hidden = true;
    $('voip-report').hidden = true;
    $('voip-messages').replaceChildren();
    $('voip-messages').hidden = true;
    $('voip-run').hidden = false;
    app.setPill($('voip-status'), 'Running', 'busy');
    setRun('Requesting the test', 0);
    updateStartButton();
    test.watchdog = setInterval(() => {
      if (running() && Date.now() - test.lastMessageAt > SILENCE_LIMIT_MS) fail('The agent stopped sending messages for this test.');
    }, 1000);
    app.send(testRequest(query));
  }

  function render(fields) {
    const verdict = voipVerdict(fields);
    $('voip-verdict').textContent = verdict.text;
    $('voip-verdict').dataset.tone = verdict.tone;
    const rows = $('voip-direction-rows');
    rows.replaceChildren();
    for (const [label, up, down, unit] of DIRECTION_ROWS) {
      const row = rows.insertRow();
      row.insertCell().textContent = label;
      for (const key of [up, down]) {
        row.insertCell().textContent = unknown(fields[key]) ? 'not measured' : `${fields[key]}${unit}`;
      }
    }
    const other = $('voip-other-rows');
    other.replaceChildren();
    for (const [label, value] of voipOtherRows(fields)) {
      const row = other.insertRow();
      row.insertCell().textContent = label;
      row.insertCell().textContent = value;
    }
    $('voip-results').hidden = false;
  }

  function onEvent(ev) {
    const t = test;
    switch (ev.type) {
      case 'started':
        setRun('Started', 0);
        return;
      case 'state':
        setRun(STATE_NAMES[ev.state] ?? `State ${ev.state}`, 0);
        return;
      case 'progress':
        setRun('Streaming', ev.percent);
        return;
      case 'result':
        t.result = ev.fields;
        render(ev.fields);
        return;
      case 'report':
        renderReportBlock($('voip-report'), {
          base: reportBase($('voip-server').value, location.origin), report: ev, prefix: 'voip-report',
          shareHref: app.shareHref(),
        });
        finish();
        return;
      case 'notice':
        note(ev.text);
        return;
      case 'error':
        t.errors.push(ev.text);
        note(ev.text);
        return;
      case 'unknown-test':
        fail('The agent does not offer the VoIP test.');
        return;
      default:
    }
  }

  function fail(text) {
    if (!test) return;
    test.errors.push(text);
    note(text);
    finish();
  }

  function finish() {
    const t = test;
    if (!t || t.done) return;
    t.done = true;
    clearInterval(t.watchdog);
    const ok = !!t.result && t.errors.length === 0;
    setRun(ok ? 'Complete' : 'Failed', 100);
    app.setPill($('voip-status'), ok ? 'Complete' : 'Failed', ok ? 'good' : 'bad');
    document.body.dataset.voipDone = ok ? 'ok' : 'failed';
    app.runEnded(controller);
    updateStartButton();
  }

  $('voip-form').addEventListener('submit', start);

  const controller = panelController({
    running,
    refresh: updateStartButton,
    setPill: (text, tone) => app.setPill($('voip-status'), text, tone),
    onEvent,
    current: () => test,
    fail: fail,
    form: $('voip-form'),
    outcome: () => ({ ok: !!test && !!test.result && test.errors.length === 0, fields: test?.result ?? null }),
  });
  return controller;
}

registerKind({ id: 'voip', title: 'VoIP test', mount });
