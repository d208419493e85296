// The page's core: finds the local agent, negotiates the version, asks for
// the site permission and hands each test's messages to the kind that runs
// it. Each kind's panel and driver lives in js/kinds/.

import {
  DEFAULT_AGENT_PORT, continueWithoutUpdate, interpret, parseAgentMessage, sitePermissionRequest,
  versionRequest,
} from './agent-protocol.js';
import { registeredKinds } from './kinds/registry.js';
import './kinds/index.js';
import { mountSummary } from './summary.js';
import { collectFigures } from './verdicts.js';

// What a person runs to get both ends of a test on one machine.
const RUN_COMMAND = './scripts/demo.sh';
const AGENT_BINARY = 'build/release/src/shell/ombrel';
const CONNECT_TIMEOUT_MS = 5000;
// The agent answers the version request at once; the permission needs one
// HTTP request from the agent to this site, and for a site its user has not
// decided about yet the user's answer, which the agent waits 2 minutes for.
const VERSION_TIMEOUT_MS = 5000;
const PERMISSION_TIMEOUT_MS = 140000;
// The agent forgets a page's permission after three minutes without a
// message; asking again shortly before that keeps a late start working.
const PERMISSION_MAX_AGE_MS = 120_000;

const $ = (id) => document.getElementById(id);

const page = {
  socket: null,
  agentPort: DEFAULT_AGENT_PORT,
  awaiting: null, // 'version' | 'permission' | null
  permittedAt: 0,
  version: null,
  messages: 0,
  kinds: [], // the mounted kinds: { id, title, controller }
  latest: {}, // each kind's latest result fields, for the verdicts
  listeners: { started: new Set(), ended: new Set(), stopped: new Set() },
  summary: null,
  running: null, // the controller whose test runs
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

// A page served over HTTPS talks to the agent over TLS, two ports up, at the
// loopback name its certificate carries (browsers map *.localhost to
// loopback themselves).
const AGENT_TLS_HOST = 'agent.ombrel.localhost';

function agentUrl() {
  if (location.protocol === 'https:') return `wss://${AGENT_TLS_HOST}:${page.agentPort + 2}`;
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
  tellKinds('connecting');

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
      if (page.running?.running()) page.running.agentLost();
      showHelp();
    }
    tellKinds('disconnected');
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
  tellKinds('missing');
  showHelp();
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
  const running = page.running?.running() ? page.running : null;
  running?.touch();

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
      tellKinds('permitted');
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
      tellKinds('refused');
      showRefusal('This site may not run tests', ev.text, ev.link);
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
      running?.onEvent(ev);
  }
}

// ---------------------------------------------------------------- kinds

function tellKinds(state) {
  for (const k of page.kinds) k.controller.agentChanged(state);
  page.summary?.refresh();
  if (state === 'missing' || state === 'refused' || state === 'disconnected') emit('stopped');
}

function refreshKinds() {
  for (const k of page.kinds) k.controller.refresh();
  page.summary?.refresh();
}

function emit(what, ...args) {
  for (const f of [...page.listeners[what]]) f(...args);
}

function listen(what, f) {
  page.listeners[what].add(f);
  return () => page.listeners[what].delete(f);
}

function kindOf(controller) {
  return page.kinds.find((k) => k.controller === controller);
}

function currentFigures() {
  const l = page.latest;
  return collectFigures({ speed: l.speed ?? [], voip: l.voip ?? null, efficiency: l.efficiency ?? null });
}

// Stops the running test: closing the page's connection ends it in the
// agent within a poll, and a fresh connection readies the next one.
function cancelRunning() {
  page.pendingStart = null;
  const running = page.running?.running() ? page.running : null;
  if (running) running.cancel();
  emit('stopped');
  if (running) connect();
}

// What the core lends a kind: sending, the permission, the shared status
// elements, and the one-test-at-a-time rule (the agent runs one test per
// page and keeps one status for all of them).
function createKindHost() {
  return {
    send,
    siteHost: pageSiteHost,
    setPill,
    setStep,
    addPanel(fragment) {
      document.querySelector('main').append(fragment);
    },
    canStart() {
      const connected = !!page.socket && page.socket.readyState === WebSocket.OPEN;
      return connected && !!page.permittedAt && !page.running?.running();
    },
    // Runs `start` once the site is permitted, asking again first when the
    // agent may have forgotten the permission.
    whenPermitted(start) {
      if (Date.now() - page.permittedAt > PERMISSION_MAX_AGE_MS) {
        page.pendingStart = start;
        requestPermission();
      } else {
        start();
      }
    },
    runStarted(controller) {
      page.running = controller;
      refreshKinds();
      emit('started', controller);
    },
    runEnded(controller) {
      if (page.running === controller) page.running = null;
      const kind = kindOf(controller);
      const outcome = controller.outcome?.() ?? { ok: false, fields: null };
      if (kind && outcome.fields) {
        page.latest[kind.id] = outcome.fields;
        page.summary?.figuresChanged();
      }
      refreshKinds();
      emit('ended', controller, outcome);
      // Only a test that brought figures adds a row to the visitor's history.
      if (kind && outcome.fields) page.summary?.testEnded(kind.id);
    },
    // The link that carries the page's results, for the report blocks.
    shareHref() {
      return document.getElementById('share-link')?.getAttribute('href') ?? null;
    },
  };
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
  $('page-origin').textContent = site ? `Served by ${site}` : 'Opened from a file: run tests from the test server';
  const host = createKindHost();
  page.kinds = registeredKinds().map((kind) => ({ id: kind.id, title: kind.title ?? kind.id, controller: kind.mount(host) }));
  page.summary = mountSummary({
    kinds: page.kinds,
    storage: localStorage,
    setPill,
    canStart: host.canStart,
    cancelRunning,
    figures: currentFigures,
    clearFigures() {
      page.latest = {};
    },
    onRunStarted: (f) => listen('started', f),
    onRunEnded: (f) => listen('ended', f),
    onStopped: (f) => listen('stopped', f),
  });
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
  connect();
}

init();
