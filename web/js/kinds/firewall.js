// The firewall test: its panel with the port groups to try, the run's progress
// (open and blocked so far, the port being tried), and the open and blocked
// lists, the audit and the reports.

import { STATE_NAMES, parseServerAddress, testRequest } from '../agent-protocol.js';
import { renderReportBlock, reportBase } from '../report-block.js';
import { panelController, panelMarkup, registerKind } from './registry.js';

// How long a running test may stay silent before the page gives up on it:
// a blocked port with the timeout check costs its timeout and ten seconds.
const SILENCE_LIMIT_MS = 120_000;
const DEFAULT_GROUPS = '80/0/tcp/1+443/0/tcp/1+53/0/udp/1';

// The panel's markup: a constant, never data from the agent or a server.
const PANEL = `
<section class="card" id="fw-card" aria-labelledby="fw-title">
  ${panelMarkup.head('fw-title', 'Firewall test', 'fw-status')}
  <p class="muted">Which TCP and UDP ports get through from this computer to the test server.</p>
  <form id="fw-form" class="grid-form">
    <label class="wide">Port groups (first/last/protocol/probes, joined by +)
      <input id="fw-groups" name="groups" type="text" spellcheck="false" autocomplete="off" required>
    </label>
    ${panelMarkup.serverField('fw-server')}
    ${panelMarkup.startActions('fw-start', 'Start firewall test', 'fw-error')}
  </form>
  <div class="run" id="fw-run" hidden>
    <div class="run-head"><span id="fw-state">Starting</span><span id="fw-counts" aria-live="polite"></span></div>
    ${panelMarkup.progress('fw-progress', 'fw-bar', 'Firewall test progress')}
    <div class="run-foot"><span id="fw-port"></span><span id="fw-percent">0%</span></div>
    <p class="message" id="fw-message" hidden></p>
  </div>
  <div id="fw-results" hidden>
    <h3>Open</h3><p id="fw-open" class="ports"></p>
    <h3>Blocked</h3><p id="fw-blocked" class="ports"></p>
    <p class="report" id="fw-report" hidden></p>
    <details id="fw-audit-panel" hidden><summary>Audit</summary><pre id="fw-audit"></pre></details>
  </div>
</section>
`;

const $ = (id) => document.getElementById(id);

// "80:TCP;53:UDP" -> ["80 TCP", "53 UDP"].
export function portList(text) {
  return String(text ?? '').split(';').filter((s) => /^\d+:(TCP|UDP)$/.test(s)).map((s) => s.replace(':', ' '));
}

// The page's own check of the group text before it is sent; the agent checks
// it again and refuses what is wrong.
export function firewallQuery({ server, sid, groups }) {
  const addr = parseServerAddress(server);
  if (!addr) throw new Error(`test server "${server}" is not host or host:port`);
  const text = String(groups ?? '').trim();
  if (!/^\+?[0-9A-Za-z./+_-]+$/.test(text)) throw new Error('port groups may hold digits, letters, "/", "+", ".", "-" and "_" only');
  if (!/^[A-Za-z0-9_.-]{1,40}$/.test(sid ?? '')) throw new Error('bad session id');
  return [['testtype', 'firewall'], ['testto', addr.text], ['sid', sid], ['testports', text]]
    .map(([k, v]) => `${k}=${v}`).join('&');
}

function mount(app) {
  const holder = document.createElement('template');
  holder.innerHTML = PANEL;
  app.addPanel(holder.content);

  let test = null;
  const running = () => !!test && !test.done;

  function updateStartButton() {
    $('fw-start').disabled = !app.canStart() || running();
    $('fw-start').textContent = running() ? 'Testing…' : 'Start firewall test';
  }

  function setRun(stateText, percent) {
    $('fw-state').textContent = stateText;
    $('fw-bar').style.width = `${percent}%`;
    $('fw-progress').setAttribute('aria-valuenow', String(percent));
    $('fw-percent').textContent = `${percent}%`;
  }

  function message(text, tone) {
    $('fw-message').textContent = text;
    $('fw-message').dataset.tone = tone;
    $('fw-message').hidden = false;
  }

  function startTest(ev) {
    ev?.preventDefault();
    $('fw-error').textContent = '';
    const server = $('fw-server').value.trim();
    let query;
    try {
      query = firewallQuery({ server, sid: `web-${Date.now().toString(36)}`, groups: $('fw-groups').value });
    } catch (err) {
      $('fw-error').textContent = err.message;
      return;
    }
    localStorage.setItem('ombrel.firewallGroups', $('fw-groups').value.trim());
    app.whenPermitted(() => {
      test = { done: false, result: null, report: null, errors: [], lastMessageAt: Date.now() };
      test.watchdog = setInterval(() => {
        if (running() && Date.now() - test.lastMessageAt > SILENCE_LIMIT_MS) {
          test.errors.push('The agent stopped sending messages for this test.');
          finish();
        }
      }, 1000);
      app.runStarted(controller);
      $('fw-results').hidden = true;
      $('fw-message').hidden = true;
      $('fw-run').hidden = false;
      $('fw-counts').textContent = '';
      $('fw-port').textContent = '';
      app.setPill($('fw-status'), 'Starting', 'busy');
      setRun('Requesting the test', 0);
      updateStartButton();
      app.send(testRequest(query));
    });
  }

  function finish() {
    const t = test;
    if (!t || t.done) return;
    t.done = true;
    clearInterval(t.watchdog);
    clearTimeout(t.finishTimer);
    const ok = !!t.result && t.errors.length === 0;
    setRun(ok ? 'Complete' : 'Failed', 100);
    $('fw-bar').dataset.tone = ok ? 'good' : 'bad';
    app.setPill($('fw-status'), ok ? 'Complete' : 'Failed', ok ? 'good' : 'bad');
    if (t.result) {
      const open = portList(t.result.op);
      const blocked = portList(t.result.bp);
      $('fw-open').textContent = open.length ? open.join(', ') : 'none';
      $('fw-blocked').textContent = blocked.length ? blocked.join(', ') : 'none';
    }
    renderReportBlock($('fw-report'), {
      base: reportBase($('fw-server').value, location.origin), report: t.report, prefix: 'fw-report',
      shareHref: app.shareHref(), expected: !!t.result,
    });
    $('fw-results').hidden = false;
    document.body.dataset.firewallDone = ok ? 'ok' : 'failed';
    app.runEnded(controller);
  }

  function onEvent(ev) {
    const t = test;
    switch (ev.type) {
      case 'started':
        app.setPill($('fw-status'), 'Running', 'busy');
        setRun('Started', 0);
        return;
      case 'state':
        setRun(STATE_NAMES[ev.state] ?? `State ${ev.state}`, 0);
        return;
      case 'progress': {
        const f = ev.fields ?? {};
        setRun(STATE_NAMES[4], ev.percent);
        if (f.po !== undefined) $('fw-counts').textContent = `open ${f.po} · blocked ${f.pb ?? '?'}`;
        $('fw-port').textContent = f.info ? `Trying ${f.info}${f.tgt ? ` on ${f.tgt}` : ''}` : '';
        return;
      }
      case 'result':
        t.result = ev.fields;
        // The audit and the report ids follow; a test without them still ends.
        t.finishTimer = setTimeout(finish, 20_000);
        return;
      case 'audit':
        $('fw-audit').textContent = ev.text;
        $('fw-audit-panel').hidden = false;
        return;
      case 'report':
        t.report = ev;
        finish();
        return;
      case 'error':
      case 'notice':
        t.errors.push(ev.text);
        message(ev.text, ev.type === 'error' ? 'bad' : 'warn');
        if (!t.result && ev.type === 'error' && /invalid|failed to initialize/i.test(ev.text)) finish();
        return;
      case 'text':
        if (/^Firewall port groups refused: /.test(ev.text)) message(ev.text, 'bad');
        return;
      default:
    }
  }

  $('fw-server').value = localStorage.getItem('ombrel.server') || app.siteHost() || '127.0.0.1';
  $('fw-groups').value = localStorage.getItem('ombrel.firewallGroups') || DEFAULT_GROUPS;
  $('fw-form').addEventListener('submit', startTest);

  const controller = panelController({
    running,
    refresh: updateStartButton,
    setPill: (text, tone) => app.setPill($('fw-status'), text, tone),
    onEvent,
    current: () => test,
    fail: (text) => {
      test.errors.push(text);
      message(text, 'bad');
      finish();
    },
    form: $('fw-form'),
    outcome: () => ({ ok: !!test && !!test.result && test.errors.length === 0, fields: null }),
  });
  return controller;
}

registerKind({ id: 'firewall', title: 'Firewall test', mount });
