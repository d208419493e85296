// The page: finds the local agent, negotiates the version, asks for the site
// permission and runs the speed test, showing its progress and results.

import {
  DEFAULT_AGENT_PORT, EngineState, STATE_NAMES, SPEED_DEFAULTS, continueWithoutUpdate, interpret,
  parseAgentMessage, parseServerAddress, sitePermissionRequest, speedTestQuery, testRequest,
  versionRequest,
} from './agent-protocol.js';
import { dataTimes, describeResult, formatRate, rttSamples, summary, throughputSeries } from './speed-results.js';
import { drawLive, drawRtt, drawThroughput } from './charts.js';

// What a person runs to get both ends of a test on one machine.
const RUN_COMMAND = './scripts/demo.sh';
const AGENT_BINARY = 'build/release/src/shell/ombrel';
const CONNECT_TIMEOUT_MS = 5000;
// The agent answers the version request at once; the permission needs one
// HTTP request from the agent to this site.
const VERSION_TIMEOUT_MS = 5000;
const PERMISSION_TIMEOUT_MS = 20000;
// The agent forgets a page's permission after three minutes without a
// message; asking again shortly before that keeps a late start working.
const PERMISSION_MAX_AGE_MS = 120_000;
// How long a running test may stay silent before the page gives up on it.
const SILENCE_LIMIT_MS = 90_000;

const $ = (id) => document.getElementById(id);

const page = {
  socket: null,
  agentPort: DEFAULT_AGENT_PORT,
  awaiting: null, // 'version' | 'permission' | null
  permittedAt: 0,
  version: null,
  messages: 0,
  test: null,
  pendingStart: null,
  connectTimer: null,
  answerTimer: null,
};

// Waits for the answer to what the page just asked; without one in time the
// page says so instead of waiting for ever.
function expectAnswer(what, ms, onSilence) {
  clearTimeout(page.answerTimer);
  page.awaiting = what;
  page.answerTimer = setTimeout(() => {
    if (page.awaiting === what) {
      page.awaiting = null;
      onSilence();
    }
  }, ms);
}

function answered() {
  clearTimeout(page.answerTimer);
  page.awaiting = null;
}

function setPill(el, text, tone) {
  el.textContent = text;
  el.dataset.tone = tone;
}

function setStep(id, state) {
  $(id).dataset.state = state;
}

function initialPort() {
  const fromQuery = Number(new URLSearchParams(location.search).get('agentPort'));
  if (Number.isInteger(fromQuery) && fromQuery > 0 && fromQuery < 65536) return fromQuery;
  const saved = Number(localStorage.getItem('ombrel.agentPort'));
  if (Number.isInteger(saved) && saved > 0 && saved < 65536) return saved;
  return DEFAULT_AGENT_PORT;
}

function pageSiteHost() {
  return location.protocol === 'http:' || location.protocol === 'https:' ? location.host : '';
}

function agentUrl() {
  return `ws://127.0.0.1:${page.agentPort}`;
}

// ---------------------------------------------------------------- connection

function connect() {
  closeSocket();
  hide('agent-help');
  hide('agent-refusal');
  page.version = null;
  page.permittedAt = 0;
  $('agent-version').textContent = '–';
  $('site-status').textContent = '–';
  $('agent-address').textContent = agentUrl();
  setPill($('agent-status'), 'Connecting…', 'busy');
  setStep('step-agent', 'active');
  setStep('step-site', 'pending');
  updateStartButton();

  let ws;
  try {
    ws = new WebSocket(agentUrl());
  } catch (err) {
    agentMissing(String(err));
    return;
  }
  page.socket = ws;
  let opened = false;
  page.connectTimer = setTimeout(() => {
    if (!opened && page.socket === ws) {
      ws.close();
      agentMissing('no answer');
    }
  }, CONNECT_TIMEOUT_MS);
  ws.addEventListener('open', () => {
    opened = true;
    clearTimeout(page.connectTimer);
    setPill($('agent-status'), 'Connected', 'busy');
    expectAnswer('version', VERSION_TIMEOUT_MS, () => {
      setPill($('agent-status'), 'No answer', 'bad');
      setStep('step-agent', 'failed');
      showRefusal('The agent does not answer',
        `Something accepted the connection at ${agentUrl()} but did not answer the version request. ` +
        'Check that the Ombrel agent runs on this port, or restart it and press Retry.', null);
    });
    send(versionRequest());
  });
  ws.addEventListener('message', (ev) => {
    if (page.socket === ws && typeof ev.data === 'string') onAgentMessage(ev.data);
  });
  ws.addEventListener('close', () => {
    if (page.socket !== ws) return;
    clearTimeout(page.connectTimer);
    page.socket = null;
    if (!opened) {
      agentMissing('refused');
    } else {
      setPill($('agent-status'), 'Disconnected', 'bad');
      setStep('step-agent', 'failed');
      if (page.test && !page.test.done) failTest('The connection to the agent was lost during the test.');
      showHelp();
    }
    updateStartButton();
  });
}

function closeSocket() {
  clearTimeout(page.connectTimer);
  answered();
  if (page.socket) {
    const ws = page.socket;
    page.socket = null;
    ws.close();
  }
}

function send(text) {
  if (page.socket && page.socket.readyState === WebSocket.OPEN) page.socket.send(text);
}

function agentMissing() {
  setPill($('agent-status'), 'Agent not running', 'bad');
  setStep('step-agent', 'failed');
  setPill($('test-status'), 'Waiting for the agent', 'neutral');
  showHelp();
  updateStartButton();
}

function showHelp() {
  $('help-address').textContent = agentUrl();
  $('help-run-command').textContent =
    page.agentPort === DEFAULT_AGENT_PORT ? RUN_COMMAND : `AGENT_PORT=${page.agentPort} ${RUN_COMMAND}`;
  $('help-agent-command').textContent = `${AGENT_BINARY} -p${page.agentPort}`;
  show('agent-help');
}

function showRefusal(title, text, link, { canDecline = false } = {}) {
  $('refusal-title').textContent = title;
  $('refusal-text').textContent = text || 'The agent gave no reason.';
  const a = $('refusal-link');
  const safe = safeLink(link);
  if (safe) {
    a.href = safe;
    a.textContent = safe;
    a.hidden = false;
  } else {
    a.hidden = true;
    a.removeAttribute('href');
  }
  $('update-actions').hidden = !canDecline;
  show('agent-refusal');
}

// Only web links from the agent become clickable.
function safeLink(link) {
  if (!link) return null;
  try {
    const u = new URL(link.trim());
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch {
    return null;
  }
}

function requestPermission() {
  const host = pageSiteHost();
  if (!host) {
    $('site-status').textContent = 'Open this page from the test server to run tests';
    setStep('step-site', 'failed');
    return;
  }
  expectAnswer('permission', PERMISSION_TIMEOUT_MS, () => {
    page.pendingStart = null;
    $('site-status').textContent = 'No answer';
    setStep('step-site', 'failed');
    showRefusal('The site permission check got no answer',
      `The agent did not report whether ${host} may run tests. Press Retry to ask again.`, null);
  });
  $('site-status').textContent = `Asking ${host}…`;
  setStep('step-site', 'active');
  send(sitePermissionRequest(host, location.pathname || '/'));
}

// ---------------------------------------------------------------- messages

function onAgentMessage(text) {
  page.messages++;
  $('message-count').textContent = String(page.messages);
  const msg = parseAgentMessage(text);
  const ev = interpret(msg, { awaiting: page.awaiting });
  if (page.test && !page.test.done) page.test.lastMessageAt = Date.now();

  switch (ev.type) {
    case 'version':
      page.version = ev.version;
      $('agent-version').textContent = ev.version;
      setPill($('agent-status'), `Ombrel ${ev.version}`, 'good');
      setStep('step-agent', 'done');
      // An agent that names its version but says nothing about updates can
      // still be asked for the permission.
      if (page.awaiting === 'version') expectAnswer('version', VERSION_TIMEOUT_MS, requestPermission);
      return;
    case 'no-update':
      if (page.awaiting === 'version') requestPermission();
      return;
    case 'update-offered':
      // The person decides; no time limit on that.
      clearTimeout(page.answerTimer);
      showRefusal('Agent update', ev.text, null, { canDecline: true });
      return;
    case 'update-required':
      answered();
      setPill($('agent-status'), 'Update required', 'bad');
      setStep('step-agent', 'failed');
      showRefusal('The agent needs an update', ev.text, ev.link);
      return;
    case 'permitted':
      answered();
      page.permittedAt = Date.now();
      hide('agent-refusal');
      $('site-status').textContent = `Permitted (protocol ${ev.protocol})`;
      setStep('step-site', 'done');
      if (!page.test || page.test.done) setPill($('test-status'), 'Ready', 'good');
      updateStartButton();
      if (page.pendingStart) {
        const start = page.pendingStart;
        page.pendingStart = null;
        start();
      }
      return;
    case 'refused':
      answered();
      page.permittedAt = 0;
      page.pendingStart = null;
      $('site-status').textContent = 'Refused';
      setStep('step-site', 'failed');
      setPill($('test-status'), 'Not permitted', 'bad');
      showRefusal('This site may not run tests', ev.text, ev.link);
      updateStartButton();
      return;
    case 'forward-failed':
      if (page.awaiting === 'permission') {
        answered();
        page.pendingStart = null;
        $('site-status').textContent = 'Could not be checked';
        setStep('step-site', 'failed');
        showRefusal('The site permission could not be checked', ev.text, ev.link);
      }
      return;
    default:
      if (page.test && !page.test.done) onTestEvent(ev);
  }
}

// ---------------------------------------------------------------- the test

function updateStartButton() {
  const connected = !!page.socket && page.socket.readyState === WebSocket.OPEN;
  const running = page.test && !page.test.done;
  $('speed-start').disabled = !connected || !page.permittedAt || running;
  $('speed-start').textContent = running ? 'Testing…' : 'Start speed test';
}

function readForm() {
  return {
    direction: $('speed-direction').value,
    sessions: Number($('speed-sessions').value),
    transport: $('speed-transport').value,
    durationMs: Math.round(Number($('speed-duration').value) * 1000),
    server: $('speed-server').value.trim(),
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
  const run = () => beginTest(params, query);
  if (Date.now() - page.permittedAt > PERMISSION_MAX_AGE_MS) {
    page.pendingStart = run;
    requestPermission();
  } else {
    run();
  }
}

function beginTest(params, query) {
  const directions = params.direction === 'both' ? ['d', 'u'] : params.direction === 'down' ? ['d'] : ['u'];
  page.test = {
    params, directions, index: 0, results: [], done: false, report: null, audit: null,
    lastMessageAt: Date.now(), finalSeen: false, finishTimer: null, watchdog: null, errors: [],
    live: [],
  };
  drawLive($('run-live'), []);
  $('results').replaceChildren();
  hide('results-card');
  hide('audit-panel');
  $('report-line').hidden = true;
  $('report-pill').hidden = true;
  $('run-message').hidden = true;
  show('run-panel');
  setStep('step-test', 'active');
  delete document.body.dataset.testDone;
  setPill($('test-status'), 'Starting', 'busy');
  setRun('Requesting the test', 0, null);
  updateStartButton();
  page.test.watchdog = setInterval(() => {
    if (page.test && !page.test.done && Date.now() - page.test.lastMessageAt > SILENCE_LIMIT_MS) {
      failTest('The agent stopped sending messages for this test.');
    }
  }, 1000);
  send(testRequest(query));
}

function directionName(letter) {
  return letter === 'u' ? 'Upload' : letter === 'd' ? 'Download' : '';
}

function setRun(stateText, percent, rateKbps, directionLetter) {
  const t = page.test;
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

function onTestEvent(ev) {
  const t = page.test;
  switch (ev.type) {
    case 'text':
      return; // creation text such as "Speed test created"
    case 'sessions':
      return;
    case 'started':
      setPill($('test-status'), 'Running', 'busy');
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
  if (!page.test) return;
  page.test.errors.push(text);
  runMessage(text, 'bad');
  finishTest();
}

function finishTest() {
  const t = page.test;
  if (!t || t.done) return;
  t.done = true;
  clearTimeout(t.finishTimer);
  clearInterval(t.watchdog);
  const ok = t.results.length > 0 && t.errors.length === 0;
  setRun(ok ? 'Complete' : t.results.length ? 'Completed with errors' : 'Failed', 100, null);
  if (t.results.length === 0) $('run-direction').textContent = '';
  $('run-bar').dataset.tone = ok ? 'good' : 'bad';
  setPill($('test-status'), ok ? 'Complete' : 'Failed', ok ? 'good' : 'bad');
  setStep('step-test', ok ? 'done' : 'failed');
  renderResults();
  renderAudit();
  renderReport();
  // Read by the browser tests: how the last test ended.
  document.body.dataset.testDone = ok ? 'ok' : t.unknownType ? 'unknown-type' : 'failed';
  updateStartButton();
}

// ---------------------------------------------------------------- results

function renderResults() {
  const t = page.test;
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
  // Canvases have their size only once they are in the document.
  requestAnimationFrame(() => drawCharts());
}

function figure(label, value, unit) {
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
  return d;
}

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

function drawCharts() {
  for (const node of $('results').querySelectorAll('.direction')) {
    const r = node._result;
    if (!r) continue;
    drawThroughput(node.querySelector('canvas.throughput'), throughputSeries(dataTimes(r.fields)), { direction: r.fields.dir });
    drawRtt(node.querySelector('canvas.rtt'), rttSamples(r.fields));
  }
}

function renderAudit() {
  const t = page.test;
  if (!t || !t.audit) return;
  $('audit-text').textContent = t.audit;
  show('audit-panel');
  show('results-card');
}

function reportBase() {
  const addr = parseServerAddress(page.test.params.server);
  if (!addr) return location.origin;
  const port = addr.port ?? 80;
  return `http://${addr.host}${port === 80 ? '' : `:${port}`}`;
}

function renderReport() {
  const t = page.test;
  const line = $('report-line');
  line.replaceChildren();
  const pill = $('report-pill');
  if (!t.report) {
    if (t.done && t.results.length) {
      line.textContent = 'The agent sent no report identifier.';
      line.hidden = false;
    }
    return;
  }
  const ids = t.report.ids.filter((id) => /^\d+$/.test(id));
  if (ids.length === 0) {
    line.textContent = 'The agent could not store the report on the test server.';
    line.hidden = false;
    setPill(pill, 'No report', 'warn');
    pill.hidden = false;
    return;
  }
  const base = reportBase();
  const link = (href, text, id) => {
    const a = document.createElement('a');
    a.href = href;
    a.textContent = text;
    if (id) a.id = id;
    a.target = '_blank';
    a.rel = 'noopener';
    return a;
  };
  line.append('Report ');
  ids.forEach((id, i) => {
    if (i) line.append(', ');
    const enc = encodeURIComponent(id);
    line.append(link(`${base}/reports/${enc}`, id, i === 0 ? 'report-link' : ''), ' (',
      link(`${base}/api/reports/${enc}`, 'JSON', i === 0 ? 'report-json' : ''), ')');
  });
  line.append(' stored on the test server · ', link(`${base}/reports`, 'all reports', 'reports-link'));
  if (t.report.gid && t.report.gid !== '-1') line.append(` · group ${t.report.gid}`);
  line.hidden = false;
  setPill(pill, `Report ${ids[0]}`, 'good');
  pill.hidden = false;
}

// ---------------------------------------------------------------- wiring

function show(id) {
  $(id).hidden = false;
}
function hide(id) {
  $(id).hidden = true;
}

function init() {
  page.agentPort = initialPort();
  $('agent-port').value = String(page.agentPort);
  const site = pageSiteHost();
  $('speed-server').value = localStorage.getItem('ombrel.server') || site || '127.0.0.1';
  $('speed-direction').value = SPEED_DEFAULTS.direction;
  $('speed-sessions').value = String(SPEED_DEFAULTS.sessions);
  $('speed-transport').value = SPEED_DEFAULTS.transport;
  $('speed-duration').value = String(SPEED_DEFAULTS.durationMs / 1000);
  $('page-origin').textContent = site ? `Served by ${site}` : 'Opened from a file: run tests from the test server';
  $('agent-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const port = Number($('agent-port').value);
    if (!Number.isInteger(port) || port < 1 || port > 65535) return;
    page.agentPort = port;
    localStorage.setItem('ombrel.agentPort', String(port));
    connect();
  });
  $('update-decline').addEventListener('click', () => {
    hide('agent-refusal');
    send(continueWithoutUpdate());
  });
  $('speed-form').addEventListener('submit', startTest);
  let resizeTimer;
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => page.test && drawCharts(), 150);
  });
  connect();
}

init();
