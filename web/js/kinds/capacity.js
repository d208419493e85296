// The UDP capacity test: its panel with the parameter form, every stream of
// the search as the agent reports it, and the capacity of each direction with
// the audit and the report.

import { EngineState, STATE_NAMES, buildQuery, parseServerAddress, testRequest } from '../agent-protocol.js';
import { formatRate } from '../speed-results.js';
import { renderReportBlock, reportBase } from '../report-block.js';
import { panelController, panelMarkup, registerKind } from './registry.js';

// A capacity test runs pauses of its own between streams: allow it longer
// silences than a speed test.
const SILENCE_LIMIT_MS = 120_000;

// The panel's markup: a constant, never data from the agent or a server.
const PANEL = `
<section class="card" id="cap-card" aria-labelledby="cap-title">
  ${panelMarkup.head('cap-title', 'UDP capacity test', 'cap-status')}
  <p class="muted">How fast each direction carries UDP before packets are lost: short streams at changing rates, then a final stream at the best rate.</p>
  <form id="cap-form" class="grid-form">
    <label>Direction
      <select id="cap-direction" name="direction">
        <option value="both">Downstream and upstream</option>
        <option value="down">Downstream only</option>
        <option value="up">Upstream only</option>
      </select>
    </label>
    <label>Packet size (bytes)
      <input id="cap-size" name="size" type="number" min="46" max="1472" value="1000" required>
    </label>
    <label>Start rate (kB/s)
      <input id="cap-start" name="start" type="number" min="1" max="1000000" value="1500" required>
    </label>
    <label>Highest rate (kB/s)
      <input id="cap-max" name="max" type="number" min="1" max="1000000" value="6000" required>
    </label>
    ${panelMarkup.serverField('cap-server')}
    ${panelMarkup.startActions('cap-begin', 'Start capacity test', 'cap-error')}
  </form>
  <div class="run" id="cap-run" hidden>
    <div class="run-head">
      <span id="cap-state">Starting</span>
      <span id="cap-rate" class="rate" aria-live="polite"></span>
    </div>
    ${panelMarkup.progress('cap-progress', 'cap-bar', 'Capacity test progress')}
    <table class="cycles" id="cap-cycles">
      <thead><tr><th>Direction</th><th>Stream</th><th>Tried</th><th>Achieved</th><th>Loss</th></tr></thead>
      <tbody></tbody>
    </table>
    <p class="message" id="cap-message" hidden></p>
  </div>
  <div id="cap-results" hidden></div>
  <p class="report" id="cap-report" hidden></p>
  <details id="cap-audit-panel" hidden>
    <summary>Audit</summary>
    <pre id="cap-audit"></pre>
  </details>
</section>
`;

const $ = (id) => document.getElementById(id);

// The page's query: both directions are the agent's default.
export function capacityTestQuery({ server, sid, direction, packetSize, startKBps, maxKBps }) {
  if (!parseServerAddress(server)) throw new Error('Enter the test server as host or host:port.');
  for (const [name, v, lo, hi] of [['Packet size', packetSize, 46, 1472], ['Start rate', startKBps, 1, 1_000_000], ['Highest rate', maxKBps, 1, 1_000_000]]) {
    if (!Number.isInteger(v) || v < lo || v > hi) throw new Error(`${name} must be a whole number from ${lo} to ${hi}.`);
  }
  return buildQuery([
    ['testtype', 'capacity'], ['testto', server.trim()], ['sid', sid],
    ['udppacketsize', packetSize], ['udpinitialbandwidth', startKBps], ['udpinitialubandwidth', startKBps],
    ['udpmaxbandwidth', maxKBps], ['udpmaxubandwidth', maxKBps],
    ['dodownload', direction === 'up' ? 'no' : 'yes'], ['doupload', direction === 'down' ? 'no' : 'yes'],
  ]);
}

function mount(app) {
  const holder = document.createElement('template');
  holder.innerHTML = PANEL;
  app.addPanel(holder.content);

  let test = null;
  const running = () => !!test && !test.done;

  const setPill = (text, tone) => app.setPill($('cap-status'), text, tone);

  function updateStartButton() {
    $('cap-begin').disabled = !app.canStart() || running();
    $('cap-begin').textContent = running() ? 'Testing…' : 'Start capacity test';
  }

  function startTest(ev) {
    ev?.preventDefault();
    $('cap-error').textContent = '';
    const params = {
      server: $('cap-server').value.trim(),
      direction: $('cap-direction').value,
      packetSize: Number($('cap-size').value),
      startKBps: Number($('cap-start').value),
      maxKBps: Number($('cap-max').value),
    };
    let query;
    try {
      query = capacityTestQuery({ ...params, sid: `web-${Date.now().toString(36)}` });
    } catch (err) {
      $('cap-error').textContent = err.message;
      return;
    }
    app.whenPermitted(() => beginTest(params, query));
  }

  function beginTest(params, query) {
    test = { params, results: [], done: false, report: null, audit: null, errors: [], lastMessageAt: Date.now(), finishTimer: null };
    app.runStarted(controller);
    $('cap-cycles').tBodies[0].replaceChildren();
    for (const id of ['cap-results', 'cap-report', 'cap-audit-panel', 'cap-message']) $(id).hidden = true;
    $('cap-run').hidden = false;
    delete document.body.dataset.testDone;
    setPill('Starting', 'busy');
    setRun('Requesting the test', 0, null);
    updateStartButton();
    test.watchdog = setInterval(() => {
      if (running() && Date.now() - test.lastMessageAt > SILENCE_LIMIT_MS) failTest('The agent stopped sending messages for this test.');
    }, 1000);
    app.send(testRequest(query));
  }

  function setRun(text, percent, kbps) {
    $('cap-state').textContent = text;
    $('cap-bar').style.width = `${Math.max(0, Math.min(100, percent))}%`;
    $('cap-progress').setAttribute('aria-valuenow', String(Math.round(percent)));
    $('cap-rate').textContent = kbps === null || kbps === undefined ? '' : formatRate(kbps);
  }

  function addCycle(direction, c) {
    const row = document.createElement('tr');
    const cells = [direction === 'u' ? 'Upstream' : 'Downstream', c.count, formatRate(Math.round(c.attemptedBps / 1000)),
      c.achievedBps < 0 ? 'nothing' : formatRate(Math.round(c.achievedBps / 1000)), `${c.loss} %`];
    for (const c of cells) {
      const td = document.createElement('td');
      td.textContent = String(c ?? '');
      row.append(td);
    }
    $('cap-cycles').tBodies[0].append(row);
  }

  function onEvent(ev) {
    const t = test;
    switch (ev.type) {
      case 'started':
        setPill('Running', 'busy');
        setRun('Started', 0, null);
        return;
      case 'state':
        setRun(STATE_NAMES[ev.state] ?? `State ${ev.state}`, 0, null);
        return;
      case 'progress':
        setRun(STATE_NAMES[EngineState.TESTING], ev.percent, ev.rateKbps);
        if (ev.cycle) addCycle(ev.direction, ev.cycle);
        return;
      case 'result':
        if (ev.fields.bw !== undefined) t.results.push(ev.fields);
        renderResults();
        if (!ev.more) {
          clearTimeout(t.finishTimer);
          t.finishTimer = setTimeout(() => finishTest(), 20_000);
        }
        return;
      case 'audit':
        t.audit = ev.text;
        return;
      case 'report':
        t.report = ev;
        finishTest();
        return;
      case 'no-report':
        finishTest();
        return;
      case 'error':
      case 'notice':
        t.errors.push(ev.text);
        $('cap-message').textContent = ev.text;
        $('cap-message').hidden = false;
        if (t.results.length === 0 && /Initialisation Failed|invalid/.test(ev.text)) finishTest();
        return;
      default:
    }
  }

  function renderResults() {
    const root = $('cap-results');
    root.replaceChildren();
    for (const r of test.results) {
      const p = document.createElement('p');
      p.className = 'figure';
      p.textContent = `${r.dir === 'up' ? 'Upstream' : 'Downstream'}: ${formatRate(Number(r.bw))} at ${r.fps} bytes per packet (${r.pps} packets/s), QoS ${r.qos} %`;
      root.append(p);
    }
    root.hidden = test.results.length === 0;
  }

  function failTest(text) {
    if (!test) return;
    test.errors.push(text);
    $('cap-message').textContent = text;
    $('cap-message').hidden = false;
    finishTest();
  }

  function finishTest() {
    const t = test;
    if (!t || t.done) return;
    t.done = true;
    clearTimeout(t.finishTimer);
    clearInterval(t.watchdog);
    const ok = t.results.length > 0 && t.errors.length === 0;
    setRun(ok ? 'Complete' : 'Failed', 100, null);
    setPill(ok ? 'Complete' : 'Failed', ok ? 'good' : 'bad');
    renderResults();
    if (t.audit) {
      $('cap-audit').textContent = t.audit;
      $('cap-audit-panel').hidden = false;
    }
    renderReportBlock($('cap-report'), {
      base: reportBase(t.params.server, location.origin), report: t.report, prefix: 'cap-report',
      shareHref: app.shareHref(), expected: t.results.length > 0,
    });
    document.body.dataset.testDone = ok ? 'ok' : 'failed';
    app.runEnded(controller);
  }

  $('cap-server').value = localStorage.getItem('ombrel.server') || app.siteHost() || '127.0.0.1';
  $('cap-form').addEventListener('submit', startTest);

  const controller = panelController({
    running,
    refresh: updateStartButton,
    setPill: setPill,
    onEvent,
    current: () => test,
    fail: failTest,
    form: $('cap-form'),
    outcome: () => ({ ok: !!test && test.results.length > 0 && test.errors.length === 0, fields: null }),
  });
  return controller;
}

registerKind({ id: 'capacity', title: 'Capacity test', mount });
