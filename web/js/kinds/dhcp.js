// The DHCP test: does a DHCP server answer on this computer's network, and
// which options does its offer carry. The panel asks the agent to broadcast a
// DHCPDISCOVER and shows the offer, the option codes asked for and those the
// server sent, the audit and the report.

import { buildQuery, parseServerAddress, STATE_NAMES, testRequest } from '../agent-protocol.js';
import { renderReportBlock, reportBase } from '../report-block.js';
import { panelController, panelMarkup, registerKind } from './registry.js';

// attempts x wait is at most 10 x 60 s; the agent refuses more.
const SILENCE_LIMIT_MS = 90_000;
const DEFAULT_OPTIONS = '1+3+6+15+28+51+54';

// Names of the common options (RFC 2132), for the received list.
const OPTION_NAMES = new Map([
  [1, 'Subnet mask'], [2, 'Time offset'], [3, 'Router'], [6, 'Domain name server'],
  [12, 'Host name'], [15, 'Domain name'], [26, 'Interface MTU'], [28, 'Broadcast address'],
  [33, 'Static route'], [42, 'NTP servers'], [43, 'Vendor specific'], [44, 'NetBIOS name server'],
  [46, 'NetBIOS node type'], [47, 'NetBIOS scope'], [51, 'Lease time'], [53, 'Message type'],
  [54, 'Server identifier'], [58, 'Renewal time'], [59, 'Rebinding time'], [66, 'TFTP server'],
  [67, 'Boot file'], [119, 'Domain search'], [121, 'Classless static route'], [252, 'Proxy autodiscovery'],
]);

// The panel's markup: a constant, never data from the agent or a server.
const PANEL = `
<section class="card" id="dhcp-card" aria-labelledby="dhcp-title">
  ${panelMarkup.head('dhcp-title', 'DHCP test', 'dhcp-status')}
  <p class="muted">Broadcasts a DHCP discover on this computer's network and lists the options of the offer.
  The agent needs root (or the capabilities CAP_NET_BIND_SERVICE and CAP_NET_RAW) for the DHCP client port.</p>
  <form id="dhcp-form" class="grid-form">
    <label class="wide">Options to request (codes joined by +)
      <input id="dhcp-options" name="options" type="text" spellcheck="false" autocomplete="off">
    </label>
    <label>Retries
      <input id="dhcp-retries" name="retries" type="number" min="0" max="9" value="2" required>
    </label>
    <label>Wait per discover (s)
      <input id="dhcp-wait" name="wait" type="number" min="1" max="60" value="4" required>
    </label>
    <label>Interface (empty: the default route's)
      <input id="dhcp-iface" name="iface" type="text" spellcheck="false" autocomplete="off" maxlength="15">
    </label>
    ${panelMarkup.serverField('dhcp-server', 'Test server for the report (host:port)')}
    ${panelMarkup.startActions('dhcp-start', 'Start DHCP test', 'dhcp-error')}
  </form>
  <div class="run" id="dhcp-run" hidden>
    <div class="run-head"><span id="dhcp-state">Starting</span></div>
    ${panelMarkup.progress('dhcp-progress', 'dhcp-bar', 'DHCP test progress')}
    <div class="run-foot"><span></span><span id="dhcp-percent">0%</span></div>
    <p class="message" id="dhcp-message" hidden></p>
  </div>
  <div id="dhcp-results" hidden>
    <div class="figures">
      <div class="figure"><span class="value" id="dhcp-offer">–</span><span class="label">Offer</span></div>
      <div class="figure"><span class="value" id="dhcp-received-count">–</span><span class="label">Options received</span></div>
    </div>
    <table class="keys">
      <thead><tr><th scope="col">Option</th><th scope="col">Name</th><th scope="col">Asked for</th></tr></thead>
      <tbody id="dhcp-option-rows"></tbody>
    </table>
    <p class="report" id="dhcp-report" hidden></p>
    <details id="dhcp-audit-panel" hidden>
      <summary>Audit</summary>
      <pre id="dhcp-audit"></pre>
    </details>
  </div>
</section>
`;

const $ = (id) => document.getElementById(id);

// The page's parameters as the agent reads them; throws on what it would
// refuse or read wrongly.
export function dhcpTestQuery({ server, sid, options, retries, waitSeconds, iface }) {
  const addr = parseServerAddress(server);
  if (!addr) throw new Error(`test server "${server}" is not host or host:port`);
  if (!/^[A-Za-z0-9_.-]{1,40}$/.test(sid ?? '')) throw new Error('bad session id');
  const codes = String(options ?? '').split('+').filter((s) => s !== '');
  if (codes.some((c) => !/^\d{1,3}$/.test(c) || Number(c) < 1 || Number(c) > 254)) {
    throw new Error('options must be codes 1 to 254 joined by +');
  }
  if (codes.length > 255) throw new Error('at most 255 option codes');
  if (!Number.isInteger(retries) || retries < 0 || retries > 9) throw new Error('retries must be 0 to 9');
  if (!Number.isInteger(waitSeconds) || waitSeconds < 1 || waitSeconds > 60) {
    throw new Error('wait must be 1 to 60 seconds');
  }
  if (iface && !/^[A-Za-z0-9_.-]{1,15}$/.test(iface)) throw new Error(`bad interface name "${iface}"`);
  const pairs = [
    ['testtype', 'dhcp'],
    ['testto', addr.text],
    ['sid', sid],
    ['retry', String(retries)],
    ['timeo', String(waitSeconds)],
  ];
  if (codes.length) pairs.push(['options', codes.join('+')]);
  if (iface) pairs.push(['iface', iface]);
  return buildQuery(pairs);
}

// The codes of an "optreq" or "optrec" value ("-1" or "" when none).
export function optionCodes(text) {
  if (!text || text === '-1') return [];
  return String(text).split(/[^0-9]+/).filter((s) => s !== '').map(Number);
}

function mount(app) {
  const holder = document.createElement('template');
  holder.innerHTML = PANEL;
  app.addPanel(holder.content);

  let test = null;
  const running = () => !!test && !test.done;

  function updateStartButton() {
    $('dhcp-start').disabled = !app.canStart() || running();
    $('dhcp-start').textContent = running() ? 'Testing…' : 'Start DHCP test';
  }

  function setRun(text, percent) {
    $('dhcp-state').textContent = text;
    $('dhcp-bar').style.width = `${percent}%`;
    $('dhcp-progress').setAttribute('aria-valuenow', String(percent));
    $('dhcp-percent').textContent = `${percent}%`;
  }

  function message(text, tone) {
    const el = $('dhcp-message');
    el.textContent = text;
    el.dataset.tone = tone;
    el.hidden = false;
  }

  function startTest(ev) {
    ev?.preventDefault();
    $('dhcp-error').textContent = '';
    const params = {
      server: $('dhcp-server').value.trim(),
      sid: `web-${Date.now().toString(36)}`,
      options: $('dhcp-options').value.trim(),
      retries: Number($('dhcp-retries').value),
      waitSeconds: Number($('dhcp-wait').value),
      iface: $('dhcp-iface').value.trim(),
    };
    let query;
    try {
      query = dhcpTestQuery(params);
    } catch (err) {
      $('dhcp-error').textContent = err.message;
      return;
    }
    app.whenPermitted(() => begin(params, query));
  }

  function begin(params, query) {
    test = { params, done: false, result: null, audit: null, report: null, errors: [], lastMessageAt: Date.now() };
    app.runStarted(controller);
    $('dhcp-results').hidden = true;
    $('dhcp-message').hidden = true;
    $('dhcp-run').hidden = false;
    delete $('dhcp-bar').dataset.tone;
    app.setPill($('dhcp-status'), 'Starting', 'busy');
    setRun('Requesting the test', 0);
    updateStartButton();
    test.watchdog = setInterval(() => {
      if (running() && Date.now() - test.lastMessageAt > SILENCE_LIMIT_MS) {
        fail('The agent stopped sending messages for this test.');
      }
    }, 1000);
    app.send(testRequest(query));
  }

  function onEvent(ev) {
    const t = test;
    switch (ev.type) {
      case 'started':
        app.setPill($('dhcp-status'), 'Running', 'busy');
        setRun('Waiting for an offer', 0);
        return;
      case 'state':
        setRun(STATE_NAMES[ev.state] ?? `State ${ev.state}`, 0);
        return;
      case 'progress':
        setRun(ev.percent >= 95 ? 'Sending the report' : 'Waiting for an offer', Math.min(100, ev.percent));
        return;
      case 'result':
        t.result = ev.fields;
        renderResults();
        t.finishTimer = setTimeout(finish, 20_000);
        return;
      case 'audit':
        t.audit = ev.text;
        renderResults();
        return;
      case 'report':
        t.report = ev;
        finish();
        return;
      case 'no-report':
      case 'unknown-test':
        if (ev.type === 'unknown-test') t.errors.push('The agent does not offer the DHCP test.');
        finish();
        return;
      case 'error':
      case 'notice':
        t.errors.push(ev.text);
        message(ev.text, ev.type === 'error' ? 'bad' : 'warn');
        return;
      default:
    }
  }

  function fail(text) {
    if (!test) return;
    test.errors.push(text);
    message(text, 'bad');
    finish();
  }

  function finish() {
    const t = test;
    if (!t || t.done) return;
    t.done = true;
    clearTimeout(t.finishTimer);
    clearInterval(t.watchdog);
    const ok = !!t.result && t.errors.length === 0;
    setRun(ok ? 'Complete' : 'Failed', 100);
    $('dhcp-bar').dataset.tone = ok ? 'good' : 'bad';
    app.setPill($('dhcp-status'), ok ? (t.result.ip === '1' ? 'Server found' : 'No server') : 'Failed', ok ? 'good' : 'bad');
    renderResults();
    document.body.dataset.dhcpDone = ok ? 'ok' : 'failed';
    app.runEnded(controller);
  }

  function renderResults() {
    const t = test;
    if (!t.result && !t.audit) return;
    $('dhcp-results').hidden = false;
    if (t.result) {
      const ip = t.result.ip;
      $('dhcp-offer').textContent = ip === '1' ? 'Yes' : ip === '0' ? 'None' : 'Error';
      const received = optionCodes(t.result.optrec);
      const asked = new Set(optionCodes(t.result.optreq));
      $('dhcp-received-count').textContent = t.result.optrec === '-1' ? 'Error' : String(received.length);
      const rows = received.map((code) => {
        const tr = document.createElement('tr');
        for (const text of [String(code), OPTION_NAMES.get(code) ?? '', asked.has(code) ? 'yes' : '']) {
          const td = document.createElement('td');
          td.textContent = text;
          tr.append(td);
        }
        return tr;
      });
      $('dhcp-option-rows').replaceChildren(...rows);
    }
    if (t.audit) {
      $('dhcp-audit').textContent = t.audit;
      $('dhcp-audit-panel').hidden = false;
    }
    renderReportBlock($('dhcp-report'), {
      base: reportBase($('dhcp-server').value, location.origin), report: t.report, prefix: 'dhcp-report',
      shareHref: app.shareHref(), expected: !!t.result,
    });
  }

  $('dhcp-options').value = DEFAULT_OPTIONS;
  $('dhcp-server').value = localStorage.getItem('ombrel.server') || app.siteHost() || '127.0.0.1';
  $('dhcp-form').addEventListener('submit', startTest);

  const controller = panelController({
    running,
    refresh: updateStartButton,
    setPill: (text, tone) => app.setPill($('dhcp-status'), text, tone),
    onEvent,
    current: () => test,
    fail: fail,
    form: $('dhcp-form'),
    outcome: () => ({ ok: !!test && !!test.result && test.errors.length === 0, fields: null }),
  });
  return controller;
}

registerKind({ id: 'dhcp', title: 'DHCP test', mount });
