// The TCP speed test: its panel with the parameter form, the run's progress,
// and the results of each direction with charts, the audit and the report.

import {
  EngineState, STATE_NAMES, SPEED_DEFAULTS, speedTestQuery, testRequest,
} from '../agent-protocol.js';
import {
  dataTimes, describeResult, earlyEndNote, formatRate, loadedRoundTrips, rttSamples, summary, throughputSeries,
} from '../speed-results.js';
import { drawLive, drawLoadedRtt, drawRtt, drawThroughput } from '../charts.js';
import { renderReportBlock, reportBase } from '../report-block.js';
import { figureTile } from '../figures.js';
import { panelController, panelMarkup, registerKind } from './registry.js';

// How long a running test may stay silent before the page gives up on it.
const SILENCE_LIMIT_MS = 90_000;

// The panel's markup: a constant, never data from the agent or a server.
const PANEL = `
<section class="card" id="speed-card" aria-labelledby="speed-title">
  ${panelMarkup.head('speed-title', 'Speed test', 'test-status')}
  <p class="muted">Download and upload over TCP between this computer and the test server.</p>
  <form id="speed-form" class="grid-form">
    <label>Direction
      <select id="speed-direction" name="direction">
        <option value="both">Download and upload</option>
        <option value="down">Download only</option>
        <option value="up">Upload only</option>
      </select>
    </label>
    <label>Sessions
      <input id="speed-sessions" name="sessions" type="number" min="1" max="16" value="1" required>
    </label>
    <label>Transport
      <select id="speed-transport" name="transport">
        <option value="socket">TCP socket</option>
        <option value="http">HTTP</option>
      </select>
    </label>
    <label>Duration (s)
      <input id="speed-duration" name="duration" type="number" min="1" max="60" value="8" required>
    </label>
    <label class="check">
      <input id="speed-latency" name="latency" type="checkbox" checked>
      Round trips under load
    </label>
    ${panelMarkup.serverField('speed-server')}
    ${panelMarkup.startActions('speed-start', 'Start speed test', 'speed-error')}
  </form>

  <div class="run" id="run-panel" hidden>
    <div class="run-head">
      <span id="run-state">Starting</span>
      <span id="run-rate" class="rate" aria-live="polite"></span>
    </div>
    ${panelMarkup.progress('run-progress', 'run-bar', 'Speed test progress')}
    <div class="run-foot"><span id="run-direction"></span><span id="run-percent">0%</span></div>
    <canvas class="live" id="run-live" height="90" aria-label="Live rate"></canvas>
    <p class="message" id="run-message" hidden></p>
  </div>
</section>

<section class="card" id="results-card" aria-labelledby="results-title" hidden>
  <div class="card-head">
    <h2 id="results-title">Results</h2>
    <span class="pill" id="report-pill" data-tone="neutral" hidden></span>
  </div>
  <p class="report" id="report-line" hidden></p>
  <p class="message" id="early-end" data-tone="warn" hidden></p>
  <div id="results"></div>
  <details id="audit-panel" hidden>
    <summary>Audit</summary>
    <pre id="audit-text"></pre>
  </details>
</section>

<template id="direction-template">
  <article class="direction">
    <h3 class="direction-title"></h3>
    <div class="figures"></div>
    <div class="charts">
      <figure>
        <figcaption>Throughput over time</figcaption>
        <canvas class="chart throughput" height="220"></canvas>
      </figure>
      <figure>
        <figcaption>RTT samples</figcaption>
        <canvas class="chart rtt" height="220"></canvas>
        <p class="rtt-list muted"></p>
      </figure>
      <figure class="loaded-figure" hidden>
        <figcaption>Round trips under load</figcaption>
        <canvas class="chart loaded" height="220"></canvas>
        <p class="loaded-line muted"></p>
      </figure>
    </div>
    <details class="all-figures">
      <summary>Every figure</summary>
      <table class="keys">
        <thead><tr><th scope="col">Figure</th><th scope="col">Value</th><th scope="col">Key</th></tr></thead>
        <tbody></tbody>
      </table>
    </details>
  </article>
</template>
`;

const $ = (id) => document.getElementById(id);

function show(id) {
  $(id).hidden = false;
}
function hide(id) {
  $(id).hidden = true;
}

function mount(app) {
  const holder = document.createElement('template');
  holder.innerHTML = PANEL;
  app.addPanel(holder.content);

  let test = null;
  const running = () => !!test && !test.done;

  function setPill(text, tone) {
    app.setPill($('test-status'), text, tone);
  }

  function updateStartButton() {
    $('speed-start').disabled = !app.canStart() || running();
    $('speed-start').textContent = running() ? 'Testing…' : 'Start speed test';
  }

  function readForm() {
    return {
      direction: $('speed-direction').value,
      sessions: Number($('speed-sessions').value),
      transport: $('speed-transport').value,
      durationMs: Math.round(Number($('speed-duration').value) * 1000),
      server: $('speed-server').value.trim(),
      latency: $('speed-latency').checked,
    };
  }

  function startTest(ev) {
    ev?.preventDefault();
    $('speed-error').textContent = '';
    const params = readForm();
    let query;
    try {
      query = speedTestQuery({ ...params, sid: `web-${Date.now().toString(36)}` });
    } catch (err) {
      $('speed-error').textContent = err.message;
      return;
    }
    localStorage.setItem('ombrel.server', params.server);
    app.whenPermitted(() => beginTest(params, query));
  }

  function beginTest(params, query) {
    const directions = params.direction === 'both' ? ['d', 'u'] : params.direction === 'down' ? ['d'] : ['u'];
    test = {
      params, directions, index: 0, results: [], done: false, report: null, audit: null,
      lastMessageAt: Date.now(), finalSeen: false, finishTimer: null, watchdog: null, errors: [],
      live: [],
    };
    app.runStarted(controller);
    drawLive($('run-live'), []);
    $('results').replaceChildren();
    hide('results-card');
    hide('audit-panel');
    $('report-line').hidden = true;
    $('report-pill').hidden = true;
    $('early-end').hidden = true;
    $('run-message').hidden = true;
    show('run-panel');
    app.setStep('step-test', 'active');
    delete document.body.dataset.testDone;
    setPill('Starting', 'busy');
    setRun('Requesting the test', 0, null);
    updateStartButton();
    test.watchdog = setInterval(() => {
      if (running() && Date.now() - test.lastMessageAt > SILENCE_LIMIT_MS) {
        failTest('The agent stopped sending messages for this test.');
      }
    }, 1000);
    app.send(testRequest(query));
  }

  function directionName(letter) {
    return letter === 'u' ? 'Upload' : letter === 'd' ? 'Download' : '';
  }

  function setRun(stateText, percent, rateKbps, directionLetter) {
    const t = test;
    $('run-state').textContent = stateText;
    const n = t ? t.directions.length : 1;
    const overall = t ? Math.min(100, (t.index * 100 + percent) / n) : percent;
    $('run-bar').style.width = `${overall.toFixed(1)}%`;
    $('run-progress').setAttribute('aria-valuenow', String(Math.round(overall)));
    $('run-percent').textContent = `${Math.round(overall)}%`;
    const letter = directionLetter ?? (t ? t.directions[Math.min(t.index, n - 1)] : '');
    $('run-direction').textContent = n > 1 ? `${directionName(letter)} (${Math.min(t.index + 1, n)} of ${n})` : directionName(letter);
    $('run-rate').textContent = rateKbps === null || rateKbps === undefined ? '' : formatRate(rateKbps);
  }

  function runMessage(text, tone) {
    const el = $('run-message');
    el.textContent = text;
    el.dataset.tone = tone;
    el.hidden = false;
  }

  function onEvent(ev) {
    const t = test;
    switch (ev.type) {
      case 'text':
        return; // creation text such as "Speed test created"
      case 'sessions':
        return;
      case 'started':
        setPill('Running', 'busy');
        setRun('Started', 0, null);
        return;
      case 'state':
        setRun(STATE_NAMES[ev.state] ?? `State ${ev.state}`, 0, null);
        return;
      case 'progress': {
        if (ev.direction === 'u' && t.directions[t.index] === 'd' && t.directions.includes('u')) {
          t.index = t.directions.indexOf('u');
        }
        const label = ev.percent === 95 && ev.rateKbps === null ? STATE_NAMES[EngineState.SENDING_REPORT] : `${STATE_NAMES[EngineState.TESTING]}`;
        setRun(label, ev.percent, ev.rateKbps, ev.direction);
        if (ev.rateKbps !== null && ev.direction) {
          t.live.push({ t: Date.now(), kbps: ev.rateKbps, dir: ev.direction });
          drawLive($('run-live'), t.live);
        }
        return;
      }
      case 'next-direction':
        t.index = Math.min(t.index + 1, t.directions.length - 1);
        setRun('Next direction', 0, null);
        return;
      case 'result':
        // A direction that did not complete arrives without figures.
        if (ev.pairs.some(([k]) => k !== 'init')) t.results.push(ev);
        if (!ev.more) {
          t.finalSeen = true;
          t.index = t.directions.length - 1;
          setRun('Waiting for the report', 100, null);
          // The audit and the report id follow; a test without them still ends.
          clearTimeout(t.finishTimer);
          t.finishTimer = setTimeout(() => finishTest(), 20_000);
        } else {
          renderResults();
        }
        return;
      case 'audit':
        t.audit = ev.text;
        renderAudit();
        return;
      case 'report':
        t.report = ev;
        finishTest();
        return;
      case 'no-report':
        finishTest();
        return;
      case 'unknown-test':
        t.unknownType = true;
        t.errors.push('The agent does not offer this test.');
        runMessage('The agent answered that it does not offer the speed test.', 'bad');
        return;
      case 'error':
        t.errors.push(ev.text);
        runMessage(ev.text, 'bad');
        // Errors before the start end the test; later ones precede its results.
        if (!t.finalSeen && t.results.length === 0 && /Initialisation Failed/.test(ev.text)) finishTest();
        return;
      case 'notice':
        t.errors.push(ev.text);
        runMessage(ev.text, 'warn');
        return;
      default:
    }
  }

  function failTest(text) {
    if (!test) return;
    test.errors.push(text);
    runMessage(text, 'bad');
    finishTest();
  }

  function finishTest() {
    const t = test;
    if (!t || t.done) return;
    t.done = true;
    clearTimeout(t.finishTimer);
    clearInterval(t.watchdog);
    const ok = t.results.length > 0 && t.errors.length === 0;
    setRun(ok ? 'Complete' : t.results.length ? 'Completed with errors' : 'Failed', 100, null);
    if (t.results.length === 0) $('run-direction').textContent = '';
    $('run-bar').dataset.tone = ok ? 'good' : 'bad';
    setPill(ok ? 'Complete' : 'Failed', ok ? 'good' : 'bad');
    app.setStep('step-test', ok ? 'done' : 'failed');
    renderResults();
    renderAudit();
    renderReport();
    // Read by the browser tests: how the last test ended.
    document.body.dataset.testDone = ok ? 'ok' : t.unknownType ? 'unknown-type' : 'failed';
    app.runEnded(controller);
  }

  // ------------------------------------------------------------ results

  function renderResults() {
    const t = test;
    const root = $('results');
    root.replaceChildren();
    if (t.results.length === 0) {
      if (t.done) {
        const p = document.createElement('p');
        p.className = 'muted';
        p.textContent = 'The test sent no results.';
        root.append(p);
        show('results-card');
      }
      return;
    }
    show('results-card');
    for (const r of t.results) root.append(renderDirection(r));
    // Said once the audit is in, since it tells whether the server's limit ended the run.
    const notes = t.done ? t.results.map((r) => earlyEndNote(r.fields, t.params.durationMs, t.audit ?? '')).filter(Boolean) : [];
    const early = $('early-end');
    early.textContent = [...new Set(notes)].join(' ');
    early.hidden = notes.length === 0;
    // Canvases have their size only once they are in the document.
    requestAnimationFrame(() => drawCharts());
  }

  function renderAudit() {
    const t = test;
    if (!t || !t.audit) return;
    $('audit-text').textContent = t.audit;
    show('audit-panel');
    show('results-card');
  }

  function renderReport() {
    const t = test;
    const pill = $('report-pill');
    const ids = renderReportBlock($('report-line'), {
      base: reportBase(t.params.server, location.origin), report: t.report, prefix: 'report',
      shareHref: app.shareHref(), expected: t.done && t.results.length > 0,
    });
    if (!t.report) return;
    app.setPill(pill, ids.length ? `Report ${ids[0]}` : 'No report', ids.length ? 'good' : 'warn');
    pill.hidden = false;
  }

  function drawCharts() {
    for (const node of $('results').querySelectorAll('.direction')) {
      const r = node._result;
      if (!r) continue;
      drawThroughput(node.querySelector('canvas.throughput'), throughputSeries(dataTimes(r.fields)), { direction: r.fields.dir });
      drawRtt(node.querySelector('canvas.rtt'), rttSamples(r.fields));
      const loaded = loadedRoundTrips(r.fields);
      if (loaded.length) {
        drawLoadedRtt(node.querySelector('canvas.loaded'), loaded, { idleMs: summary(r.fields).idleMs, direction: r.fields.dir });
      }
    }
  }

  // ------------------------------------------------------------ wiring

  const site = app.siteHost();
  $('speed-server').value = localStorage.getItem('ombrel.server') || site || '127.0.0.1';
  $('speed-direction').value = SPEED_DEFAULTS.direction;
  $('speed-sessions').value = String(SPEED_DEFAULTS.sessions);
  $('speed-transport').value = SPEED_DEFAULTS.transport;
  $('speed-duration').value = String(SPEED_DEFAULTS.durationMs / 1000);
  $('speed-latency').checked = SPEED_DEFAULTS.latency;
  $('speed-form').addEventListener('submit', startTest);
  let resizeTimer;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => test && drawCharts(), 150);
  });

  const controller = panelController({
    running,
    refresh: updateStartButton,
    setPill: setPill,
    onEvent,
    current: () => test,
    fail: failTest,
    form: $('speed-form'),
    outcome: () => ({
      ok: !!test && test.results.length > 0 && test.errors.length === 0,
      fields: test ? test.results.map((r) => r.fields) : null,
    }),
  });
  return controller;
}

const figure = (label, value, unit) => figureTile(label, value, unit);

function splitRate(kbps) {
  if (kbps === null) return ['–', ''];
  const s = formatRate(kbps);
  const i = s.lastIndexOf(' ');
  return i < 0 ? [s, ''] : [s.slice(0, i), s.slice(i + 1)];
}

function renderDirection(result) {
  const node = $('direction-template').content.firstElementChild.cloneNode(true);
  const s = summary(result.fields);
  node.dataset.direction = result.fields.dir ?? '';
  node.querySelector('.direction-title').textContent = `${s.direction || 'Result'}${s.transport ? ` · ${s.transport === 'socket' ? 'TCP socket' : s.transport.toUpperCase()}` : ''}${s.sessions ? ` · ${s.sessions} session${s.sessions === 1 ? '' : 's'}` : ''}`;
  const figs = node.querySelector('.figures');
  figs.append(
    figure('Throughput', ...splitRate(s.bwKbps)),
    figure('Line speed', ...splitRate(s.lineKbps)),
    figure('Quality of service', s.qos === null ? '–' : s.qos.toFixed(1), s.qos === null ? '' : '%'),
    figure('RTT min / avg / max', [s.rmin, s.ravg, s.rmax].map((v) => (v === null ? '–' : v)).join(' / '), 'ms'),
  );
  // Only a result that carries them shows the round trips under load; an
  // agent or server without them leaves the rest as it was.
  if (s.loadedMs !== null) {
    const fig = (label, v, unit) => figure(label, v === null ? '–' : String(v), v === null ? '' : unit);
    const loaded = fig('Round trip under load (median)', s.loadedMs, 'ms');
    loaded.dataset.figure = 'loaded';
    const idle = fig('Idle round trip', s.idleMs, 'ms');
    idle.dataset.figure = 'idle';
    const rpm = fig('Responsiveness', s.rpm, 'RPM');
    rpm.dataset.figure = 'rpm';
    figs.append(loaded, idle, rpm);
    const parts = [`90th percentile ${s.loaded90Ms ?? '–'} ms`];
    if (s.increaseMs !== null) parts.push(`${s.increaseMs >= 0 ? '+' : ''}${s.increaseMs} ms over the idle line`);
    parts.push(`${result.fields.lnum ?? '?'} answered, ${result.fields.llost ?? '?'} lost`);
    node.querySelector('.loaded-line').textContent = parts.join(' · ');
    node.querySelector('.loaded-figure').hidden = false;
  }
  const tbody = node.querySelector('tbody');
  let tcpHeading = false;
  for (const row of describeResult(result.pairs)) {
    if (row.group === 'tcp' && !tcpHeading) {
      tcpHeading = true;
      const tr = document.createElement('tr');
      tr.className = 'group';
      const th = document.createElement('th');
      th.colSpan = 3;
      th.textContent = 'TCP counters of the test server';
      tr.append(th);
      tbody.append(tr);
    }
    const tr = document.createElement('tr');
    tr.dataset.key = row.key;
    const th = document.createElement('th');
    th.scope = 'row';
    th.textContent = row.label;
    const td = document.createElement('td');
    const text = row.unit ? `${row.value} ${row.unit}` : row.value;
    if (row.long) {
      const box = document.createElement('div');
      box.className = 'long';
      box.textContent = text;
      td.append(box);
    } else {
      td.textContent = text;
    }
    const key = document.createElement('td');
    key.className = 'key';
    key.textContent = row.key;
    tr.append(th, td, key);
    tbody.append(tr);
  }
  const rtts = rttSamples(result.fields);
  node.querySelector('.rtt-list').textContent = rtts.length ? `Samples: ${rtts.map((v) => (v < 0 ? 'failed' : `${v} ms`)).join(', ')}` : '';
  node._result = result;
  return node;
}

registerKind({ id: 'speed', title: 'Speed test', mount });
