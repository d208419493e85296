// The efficiency test: one download, shown as the achieved rate beside the
// line speed and the route speed, with the MTU, the round trips and the
// report the agent stored.

import { STATE_NAMES, buildQuery, parseServerAddress, testRequest } from '../agent-protocol.js';
import { dataTimes, earlyEndNote, formatRate, rttSamples, throughputSeries } from '../speed-results.js';
import { drawRtt, drawThroughput } from '../charts.js';
import { renderReportBlock, reportBase } from '../report-block.js';
import { figureTile } from '../figures.js';
import { panelController, panelMarkup, registerKind } from './registry.js';

// How long a running test may stay silent before the page gives up on it.
const SILENCE_LIMIT_MS = 90_000;

// The panel's markup: a constant, never data from the agent or a server.
const PANEL = `
<section class="card" id="eff-card" aria-labelledby="eff-title">
  ${panelMarkup.head('eff-title', 'Efficiency test', 'eff-status')}
  <p class="muted">A download from the test server, set beside the speed of the line and of the route.</p>
  <form id="eff-form" class="grid-form">
    <label>Sessions
      <input id="eff-sessions" name="sessions" type="number" min="1" max="16" value="2" required>
    </label>
    <label>Transport
      <select id="eff-transport" name="transport">
        <option value="socket">TCP socket</option>
        <option value="http">HTTP</option>
      </select>
    </label>
    <label>Duration (s)
      <input id="eff-duration" name="duration" type="number" min="1" max="60" value="8" required>
    </label>
    ${panelMarkup.serverField('eff-server')}
    ${panelMarkup.startActions('eff-start', 'Start efficiency test', 'eff-error')}
  </form>

  <div class="run" id="eff-run" hidden>
    <div class="run-head">
      <span id="eff-state">Starting</span>
      <span id="eff-rate" class="rate" aria-live="polite"></span>
    </div>
    ${panelMarkup.progress('eff-progress', 'eff-bar', 'Efficiency test progress')}
    <p class="message" id="eff-message" hidden></p>
  </div>

  <div id="eff-results" hidden>
    <div class="figures" id="eff-figures"></div>
    <p class="message" id="eff-early-end" data-tone="warn" hidden></p>
    <div class="charts">
      <figure>
        <figcaption>Throughput over time</figcaption>
        <canvas class="chart throughput" id="eff-throughput" height="220"></canvas>
      </figure>
      <figure>
        <figcaption>RTT samples</figcaption>
        <canvas class="chart rtt" id="eff-rtt" height="220"></canvas>
      </figure>
    </div>
    <p class="report" id="eff-report" hidden></p>
    <details id="eff-audit-panel" hidden>
      <summary>Audit</summary>
      <pre id="eff-audit"></pre>
    </details>
  </div>
</section>
`;

const $ = (id) => document.getElementById(id);

// The request for an efficiency test. The agent runs the download on a fixed
// number of sessions.
export function efficiencyTestQuery({ server, sid, sessions, transport, durationMs }) {
  const addr = parseServerAddress(server);
  if (!addr) throw new Error(`test server "${server}" is not host or host:port`);
  const n = Number(sessions);
  if (!Number.isInteger(n) || n < 1 || n > 64) throw new Error('sessions must be 1 to 64');
  const ms = Number(durationMs);
  if (!Number.isInteger(ms) || ms < 1000 || ms > 60000) throw new Error('duration must be 1 to 60 seconds');
  if (!['socket', 'http'].includes(transport)) throw new Error(`bad transport ${transport}`);
  if (!/^[A-Za-z0-9_.-]{1,40}$/.test(sid ?? '')) throw new Error('bad session id');
  return buildQuery([
    ['testtype', 'efficiency'],
    ['testto', addr.text],
    ['sid', sid],
    ['testtime', String(ms)],
    ['downtype', transport],
    ['numsockets', String(n)],
  ]);
}

// A figure the agent sent as a whole number, else null ("error", missing).
function whole(fields, key) {
  const v = fields[key];
  return v !== undefined && /^-?\d+$/.test(v) ? Number(v) : null;
}
function decimal(fields, key) {
  const v = fields[key];
  return v !== undefined && /^-?\d+(\.\d+)?$/.test(v) ? Number(v) : null;
}

// The panel's figures of one result: [label, text] pairs.
export function efficiencyFigures(fields) {
  const bw = whole(fields, 'bw');
  const line = whole(fields, 'line');
  const route = whole(fields, 'route');
  const rate = (v) => (v === null || v < 0 ? '–' : formatRate(v));
  const share = (part, of) => (part === null || of === null || of <= 0 || part < 0 ? '–' : `${Math.round((part * 100) / of)} %`);
  const qos = decimal(fields, 'qos');
  const muc = decimal(fields, 'muc');
  const auc = whole(fields, 'auc');
  const mtu = whole(fields, 'mtu');
  const ms = (k) => (whole(fields, k) === null || whole(fields, k) < 0 ? '–' : whole(fields, k));
  return [
    ['Achieved', rate(bw)],
    ['Line speed', rate(line)],
    ['Route speed', rate(route)],
    ['Achieved of line speed', share(bw, line)],
    ['Line speed over achieved', auc === null ? '–' : `${auc}×`],
    ['Route concurrency', muc === null ? '–' : muc.toFixed(1)],
    ['Quality of service', qos === null || qos < 0 ? '–' : `${qos.toFixed(1)} %`],
    ['MTU', mtu === null ? 'not reported' : `${mtu} bytes`],
    ['RTT min / avg / max', `${ms('rmin')} / ${ms('ravg')} / ${ms('rmax')} ms`],
    ['Transport', fields.type === 'http' ? 'HTTP' : fields.type === 'socket' ? 'TCP socket' : '–'],
  ];
}

function mount(app) {
  const holder = document.createElement('template');
  holder.innerHTML = PANEL;
  app.addPanel(holder.content);

  let test = null;
  const running = () => !!test && !test.done;

  function updateStartButton() {
    $('eff-start').disabled = !app.canStart() || running();
    $('eff-start').textContent = running() ? 'Testing…' : 'Start efficiency test';
  }

  function setRun(text, percent, rateKbps) {
    $('eff-state').textContent = text;
    $('eff-bar').style.width = `${Math.max(0, Math.min(100, percent))}%`;
    $('eff-progress').setAttribute('aria-valuenow', String(Math.round(percent)));
    $('eff-rate').textContent = rateKbps === null || rateKbps === undefined ? '' : formatRate(rateKbps);
  }

  function runMessage(text, tone) {
    const el = $('eff-message');
    el.textContent = text;
    el.dataset.tone = tone;
    el.hidden = false;
  }

  function startTest(ev) {
    ev?.preventDefault();
    $('eff-error').textContent = '';
    const params = {
      sessions: Number($('eff-sessions').value),
      transport: $('eff-transport').value,
      durationMs: Math.round(Number($('eff-duration').value) * 1000),
      server: $('eff-server').value.trim(),
    };
    let query;
    try {
      query = efficiencyTestQuery({ ...params, sid: `web-${Date.now().toString(36)}` });
    } catch (err) {
      $('eff-error').textContent = err.message;
      return;
    }
    localStorage.setItem('ombrel.server', params.server);
    app.whenPermitted(() => beginTest(params, query));
  }

  function beginTest(params, query) {
    test = {
      params, result: null, report: null, audit: null, errors: [], done: false,
      lastMessageAt: Date.now(), finishTimer: null, watchdog: null,
    };
    app.runStarted(controller);
    $('eff-results').hidden = true;
    $('eff-report').hidden = true;
    $('eff-audit-panel').hidden = true;
    $('eff-message').hidden = true;
    $('eff-run').hidden = false;
    delete $('eff-bar').dataset.tone;
    delete document.body.dataset.efficiencyDone;
    app.setStep('step-test', 'active');
    app.setPill($('eff-status'), 'Starting', 'busy');
    setRun('Requesting the test', 0, null);
    updateStartButton();
    test.watchdog = setInterval(() => {
      if (running() && Date.now() - test.lastMessageAt > SILENCE_LIMIT_MS) {
        failTest('The agent stopped sending messages for this test.');
      }
    }, 1000);
    app.send(testRequest(query));
  }

  function onEvent(ev) {
    const t = test;
    switch (ev.type) {
      case 'started':
        app.setPill($('eff-status'), 'Running', 'busy');
        setRun('Started', 0, null);
        return;
      case 'state':
        setRun(STATE_NAMES[ev.state] ?? `State ${ev.state}`, 0, null);
        return;
      case 'progress':
        setRun('Downloading', ev.percent, ev.rateKbps);
        return;
      case 'result':
        // A download that did not complete arrives without figures.
        if (ev.pairs.length) t.result = ev;
        setRun('Waiting for the report', 100, null);
        // The audit and the report id follow; a test without them still ends.
        clearTimeout(t.finishTimer);
        t.finishTimer = setTimeout(() => finishTest(), 20_000);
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
      case 'unknown-test':
        t.errors.push('The agent does not offer the efficiency test.');
        runMessage('The agent answered that it does not offer the efficiency test.', 'bad');
        return;
      case 'error':
        t.errors.push(ev.text);
        runMessage(ev.text, 'bad');
        if (!t.result && /Initialisation Failed|parameters used for the test are invalid/.test(ev.text)) finishTest();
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
    const ok = !!t.result && t.errors.length === 0;
    setRun(ok ? 'Complete' : 'Failed', 100, null);
    $('eff-bar').dataset.tone = ok ? 'good' : 'bad';
    app.setPill($('eff-status'), ok ? 'Complete' : 'Failed', ok ? 'good' : 'bad');
    app.setStep('step-test', ok ? 'done' : 'failed');
    render();
    // Read by the browser tests: how the last efficiency test ended.
    document.body.dataset.efficiencyDone = ok ? 'ok' : 'failed';
    app.runEnded(controller);
  }

  function render() {
    const t = test;
    const figs = $('eff-figures');
    figs.replaceChildren();
    if (t.result) {
      for (const [label, text] of efficiencyFigures(t.result.fields)) figs.append(figureTile(label, text, ''));
    }
    renderReportBlock($('eff-report'), {
      base: reportBase(t.params.server, location.origin), report: t.report, prefix: 'eff-report',
      shareHref: app.shareHref(), expected: !!t.result,
    });
    if (t.audit) {
      $('eff-audit').textContent = t.audit;
      $('eff-audit-panel').hidden = false;
    }
    const early = t.result ? earlyEndNote(t.result.fields, t.params.durationMs, t.audit ?? '') : null;
    $('eff-early-end').textContent = early ?? '';
    $('eff-early-end').hidden = !early;
    $('eff-results').hidden = !t.result && !t.report && !t.audit;
    if (t.result) {
      const fields = t.result.fields;
      // Canvases have their size only once they are in the document.
      requestAnimationFrame(() => {
        drawThroughput($('eff-throughput'), throughputSeries(dataTimes(fields)), { direction: 'd' });
        drawRtt($('eff-rtt'), rttSamples(fields));
      });
    }
  }

  $('eff-server').value = localStorage.getItem('ombrel.server') || app.siteHost() || '127.0.0.1';
  $('eff-form').addEventListener('submit', startTest);

  const controller = panelController({
    running,
    refresh: updateStartButton,
    setPill: (text, tone) => app.setPill($('eff-status'), text, tone),
    onEvent,
    current: () => test,
    fail: failTest,
    form: $('eff-form'),
    outcome: () => ({ ok: !!test && !!test.result && test.errors.length === 0, fields: test?.result?.fields ?? null }),
  });
  return controller;
}

registerKind({ id: 'efficiency', title: 'Efficiency test', mount });
