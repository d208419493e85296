// The route test: its panel with the parameter form, the run's progress and,
// for each run (the server tracing towards this computer, this computer
// tracing to the server), the table of hops with their round trips, loss,
// names, owners and locations, and the report ids.

import { STATE_NAMES, buildQuery, parseServerAddress, testRequest } from '../agent-protocol.js';
import { renderReportBlock, reportBase } from '../report-block.js';
import { explain } from '../figures.js';
import { panelController, panelMarkup, registerKind } from './registry.js';

const SILENCE_LIMIT_MS = 120_000;

// The panel's markup: a constant, never data from the agent or a server.
const PANEL = `
<section class="card" id="route-card" aria-labelledby="route-title">
  ${panelMarkup.head('route-title', 'Route test', 'route-status')}
  <p class="muted">The hops between this computer and the test server, with round trips and loss.</p>
  <form id="route-form" class="grid-form">
    <label>Direction
      <select id="route-direction" name="direction">
        <option value="both">Both ways</option>
        <option value="to">To the server</option>
        <option value="from">From the server</option>
      </select>
    </label>
    <label>Pings per hop
      <input id="route-pings" name="pings" type="number" min="1" max="20" value="4" required>
    </label>
    ${panelMarkup.serverField('route-server')}
    ${panelMarkup.startActions('route-start', 'Start route test', 'route-error')}
  </form>
  <div class="run" id="route-run" hidden>
    <div class="run-head"><span id="route-state">Starting</span><span id="route-percent">0%</span></div>
    ${panelMarkup.progress('route-progress', 'route-bar', 'Route test progress')}
    <p class="message" id="route-message" hidden></p>
  </div>
  <div id="route-results"></div>
  <p class="report" id="route-report" hidden></p>
</section>
`;

const $ = (id) => document.getElementById(id);
// Each column with what it means, shown on hover or focus.
const HOP_COLUMNS = [
  ['Hop', 'The router\'s place on the path, counted from the sender.'],
  ['Address', 'The router\'s network address; "-" when it did not answer.'],
  ['Avg ms', 'The average round trip to this router.'],
  ['Min ms', 'The shortest round trip to this router.'],
  ['Max ms', 'The longest round trip to this router.'],
  ['Loss %', 'The share of probes this router did not answer. Routers often answer probes last, so loss at one hop alone is rarely a fault.'],
  ['Name', 'The router\'s name, when it has one.'],
  ['Owner', 'Who runs the network this router belongs to.'],
  ['Location', 'Where the router is, as far as the test server knows.'],
  ['DSCP', 'The priority marking packets carried when they reached this router.'],
];

// "i,address,timedout,avg,max,min,loss,name,owner,geo,dsf;" entries.
export function parseHopData(text) {
  return String(text ?? '').split(';').filter(Boolean).map((entry) => {
    const f = entry.split(',');
    return {
      hop: Number(f[0]) + 1, address: f[1] ?? '-', timedOut: f[2] === '1', avg: f[3], max: f[4],
      min: f[5], loss: f[6], name: f[7], owner: f[8], geo: f[9], dsf: f[10],
    };
  });
}

function mount(app) {
  const holder = document.createElement('template');
  holder.innerHTML = PANEL;
  app.addPanel(holder.content);
  $('route-server').value = localStorage.getItem('ombrel.server') ?? `${location.hostname}:${location.port || 80}`;

  let test = null;
  const running = () => !!test && !test.done;

  function updateStartButton() {
    $('route-start').disabled = !app.canStart() || running();
  }

  function setRun(text, percent) {
    $('route-state').textContent = text;
    $('route-bar').style.width = `${percent}%`;
    $('route-progress').setAttribute('aria-valuenow', String(percent));
    $('route-percent').textContent = `${percent}%`;
  }

  function start(ev) {
    ev?.preventDefault();
    $('route-error').textContent = '';
    const server = $('route-server').value.trim();
    if (!parseServerAddress(server)) {
      $('route-error').textContent = `test server "${server}" is not host or host:port`;
      return;
    }
    const direction = $('route-direction').value;
    const pairs = [
      ['testtype', 'route'], ['testto', server], ['sid', `web-${Date.now().toString(36)}`],
      ['pingsperhop', String(Math.max(1, Math.min(20, Number($('route-pings').value) || 4)))],
      ['bidirectional', direction === 'both' ? 'yes' : 'no'],
      ['tracefrom', direction === 'from' ? 'SERVER' : 'CLIENT'],
    ];
    let query;
    try {
      query = buildQuery(pairs);
    } catch (err) {
      $('route-error').textContent = err.message;
      return;
    }
    app.whenPermitted(() => begin(query, direction === 'both' ? 2 : 1, server));
  }

  function begin(query, runs, server) {
    test = {
      runs, server, results: 0, reports: 0, reportIds: [], reportKeys: [], done: false, lastMessageAt: Date.now(), errors: [],
    };
    app.runStarted(controller);
    $('route-results').replaceChildren();
    $('route-report').hidden = true;
    $('route-message').hidden = true;
    $('route-run').hidden = false;
    app.setPill($('route-status'), 'Running', 'busy');
    setRun('Requesting the test', 0);
    updateStartButton();
    test.watchdog = setInterval(() => {
      if (running() && Date.now() - test.lastMessageAt > SILENCE_LIMIT_MS) fail('The agent stopped sending messages for this test.');
    }, 1000);
    app.send(testRequest(query));
  }

  function renderRun(fields) {
    const section = document.createElement('article');
    section.className = 'direction';
    const title = document.createElement('h3');
    title.textContent = fields.dir === 'from' ? 'From the test server to this computer' : `From this computer to ${fields.address ?? ''}`;
    const table = document.createElement('table');
    table.className = 'keys hops';
    const head = table.createTHead().insertRow();
    for (const [c, help] of HOP_COLUMNS) {
      const th = document.createElement('th');
      th.scope = 'col';
      th.textContent = c;
      head.append(explain(th, help));
    }
    const body = table.createTBody();
    for (const h of parseHopData(fields.hopdata)) {
      const row = body.insertRow();
      for (const v of [h.hop, h.address, h.avg, h.min, h.max, h.loss, h.name, h.owner, h.geo, h.dsf]) {
        row.insertCell().textContent = String(v ?? '');
      }
    }
    // A narrow screen scrolls the table inside the panel, never the page.
    const scroll = document.createElement('div');
    scroll.className = 'table-scroll';
    scroll.tabIndex = 0;
    scroll.setAttribute('role', 'region');
    scroll.setAttribute('aria-label', title.textContent);
    scroll.append(table);
    section.append(title, scroll);
    $('route-results').append(section);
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
        setRun(`Tracing (run ${Math.min(t.results + 1, t.runs)} of ${t.runs})`, ev.percent);
        return;
      case 'result':
        t.results += 1;
        renderRun(ev.fields);
        return;
      case 'report':
        t.reports += 1;
        // A run both ways stores one report per run; the block shows them all.
        t.reportIds.push(...ev.ids);
        t.reportKeys.push(...(ev.keys ?? ev.ids.map(() => null)));
        renderReportBlock($('route-report'), {
          base: reportBase(t.server, location.origin), report: { ids: t.reportIds, keys: t.reportKeys, gid: ev.gid },
          prefix: 'route-report', shareHref: app.shareHref(),
        });
        if (t.reports >= t.runs) finish();
        return;
      case 'error':
      case 'notice':
        t.errors.push(ev.text);
        $('route-message').textContent = ev.text;
        $('route-message').hidden = false;
        return;
      case 'unknown-test':
        fail('The agent does not offer the route test.');
        return;
      default:
    }
  }

  function fail(text) {
    if (!test) return;
    test.errors.push(text);
    $('route-message').textContent = text;
    $('route-message').hidden = false;
    finish();
  }

  function finish() {
    const t = test;
    if (!t || t.done) return;
    t.done = true;
    clearInterval(t.watchdog);
    const ok = t.results > 0 && t.errors.length === 0;
    setRun(ok ? 'Complete' : 'Failed', 100);
    app.setPill($('route-status'), ok ? 'Complete' : 'Failed', ok ? 'good' : 'bad');
    app.runEnded(controller);
    updateStartButton();
  }

  $('route-form').addEventListener('submit', start);

  const controller = panelController({
    running,
    refresh: updateStartButton,
    setPill: (text, tone) => app.setPill($('route-status'), text, tone),
    onEvent,
    current: () => test,
    fail: fail,
    form: $('route-form'),
    outcome: () => ({ ok: !!test && test.results > 0 && test.errors.length === 0, fields: null }),
  });
  return controller;
}

registerKind({ id: 'route', title: 'Route test', mount });
