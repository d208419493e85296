// The overview card: runs the ticked kinds one at a time with overall
// progress, turns their figures into a verdict per use, keeps the visitor's
// recent results and a shareable link to them.

import { FIGURES, allVerdicts, formatFigure } from './verdicts.js';
import { addToHistory, clearHistory, loadHistory, readShareFragment, shareFragment } from './history.js';

// Light tests first, so a slow or failing heavy one does not hold back the
// figures most visitors want; DHCP last and off by default, since it asks
// the local network rather than the test server.
export const RUN_ORDER = ['route', 'firewall', 'voip', 'speed', 'efficiency', 'capacity', 'dhcp'];
export const OFF_BY_DEFAULT = new Set(['dhcp']);
// A test that has not begun this long after its start was asked for (the
// site permission may wait for a person's answer) is counted as not run.
const START_LIMIT_MS = 150_000;

const PANEL = `
<section class="card overview" id="overview-card" aria-labelledby="overview-title">
  <div class="card-head">
    <h2 id="overview-title">Your connection</h2>
    <span class="pill" id="overview-status" data-tone="neutral">Not tested yet</span>
  </div>
  <p class="muted">Runs the tests below one after another and says what your connection is good for.</p>
  <fieldset class="kind-choice">
    <legend>Tests to run</legend>
    <div id="run-all-kinds" class="kind-list"></div>
  </fieldset>
  <div class="actions">
    <button type="button" id="run-all" class="primary" disabled>Run all tests</button>
    <button type="button" id="run-all-cancel" hidden>Cancel</button>
    <span class="form-error" id="run-all-error" role="alert"></span>
  </div>
  <div class="run" id="run-all-box" hidden>
    <div class="run-head"><span id="run-all-state" aria-live="polite"></span><span id="run-all-percent">0%</span></div>
    <div class="progress" role="progressbar" aria-label="Overall progress" aria-valuemin="0" aria-valuemax="100" aria-valuenow="0" id="run-all-progress">
      <div class="bar" id="run-all-bar"></div>
    </div>
    <ol class="run-list" id="run-all-list"></ol>
  </div>
  <div id="verdicts-box" hidden>
    <h3 id="verdicts-title">What your connection is good for</h3>
    <p class="muted" id="verdicts-note"></p>
    <ul class="verdicts" id="verdicts" aria-labelledby="verdicts-title"></ul>
    <p><a id="share-link" class="share-link" href="#">Link to these results</a>
      <span class="muted">(the figures travel in the link itself; nothing is stored for it)</span></p>
  </div>
  <details id="history-box">
    <summary>Your recent results</summary>
    <p class="muted" id="history-empty">No results kept in this browser yet.</p>
    <div class="table-scroll" id="history-scroll" tabindex="0" role="region" aria-label="Recent results" hidden>
      <table class="keys" id="history-table">
        <thead><tr><th scope="col">When</th><th scope="col">Download</th><th scope="col">Upload</th>
          <th scope="col">Round trip under load</th><th scope="col">MOS</th><th scope="col">Verdicts</th></tr></thead>
        <tbody></tbody>
      </table>
    </div>
    <button type="button" id="history-clear">Clear history</button>
  </details>
</section>
`;

const $ = (id) => document.getElementById(id);
const LEVEL_WORD = { good: 'Good', fair: 'Fair', poor: 'Poor' };

// `app` lends: kinds (the mounted { id, title, controller }), canStart(),
// cancelRunning(), figures() (the latest figures), onRunEnded(listener),
// onRunStarted(listener), storage.
export function mountSummary(app) {
  const holder = document.createElement('template');
  holder.innerHTML = PANEL;
  document.querySelector('main').prepend(holder.content);

  const ordered = RUN_ORDER.map((id) => app.kinds.find((k) => k.id === id)).filter(Boolean)
    .concat(app.kinds.filter((k) => !RUN_ORDER.includes(k.id)));
  for (const k of ordered) {
    const label = document.createElement('label');
    label.className = 'check';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.id = `run-all-${k.id}`;
    box.value = k.id;
    box.checked = !OFF_BY_DEFAULT.has(k.id);
    label.append(box, ` ${k.title}`);
    $('run-all-kinds').append(label);
  }

  let run = null; // { queue, index, cancelled, items }
  let shared = null;

  function refresh() {
    const busy = !!run;
    $('run-all').disabled = busy || !app.canStart();
    $('run-all').textContent = busy ? 'Testing…' : 'Run all tests';
    $('run-all-cancel').hidden = !busy;
  }

  function setOverall(text, done, total) {
    const pct = total ? Math.round((done * 100) / total) : 0;
    $('run-all-state').textContent = text;
    $('run-all-bar').style.width = `${pct}%`;
    $('run-all-progress').setAttribute('aria-valuenow', String(pct));
    $('run-all-percent').textContent = `${pct}%`;
  }

  function setItem(i, state, text) {
    const li = run.items[i];
    li.dataset.state = state;
    li.querySelector('.run-item-state').textContent = text;
  }

  // Resolves once the kind's test ended, or with 'not-started' when it never
  // began (an invalid form, a refused site).
  function runOne(kind) {
    return new Promise((resolve) => {
      let started = false;
      const timer = setTimeout(() => {
        if (!started) finish('not-started');
      }, START_LIMIT_MS);
      const offStart = app.onRunStarted((c) => {
        if (c === kind.controller) started = true;
      });
      const offEnd = app.onRunEnded((c, outcome) => {
        if (c === kind.controller) finish(outcome.ok ? 'ok' : 'failed');
      });
      const offStop = app.onStopped(() => finish(started ? 'failed' : 'not-started'));
      function finish(result) {
        clearTimeout(timer);
        offStart();
        offEnd();
        offStop();
        resolve(result);
      }
      if (!kind.controller.start()) finish('not-started');
    });
  }

  async function runAll() {
    $('run-all-error').textContent = '';
    const chosen = ordered.filter((k) => $(`run-all-${k.id}`).checked);
    if (chosen.length === 0) {
      $('run-all-error').textContent = 'Tick at least one test.';
      return;
    }
    const list = $('run-all-list');
    list.replaceChildren();
    run = { cancelled: false, items: [], started: Date.now() };
    for (const k of chosen) {
      const li = document.createElement('li');
      li.dataset.kind = k.id;
      li.dataset.state = 'waiting';
      const name = document.createElement('span');
      name.textContent = k.title;
      const state = document.createElement('span');
      state.className = 'run-item-state';
      state.textContent = 'waiting';
      li.append(name, ' ', state);
      list.append(li);
      run.items.push(li);
    }
    $('run-all-box').hidden = false;
    delete document.body.dataset.runAllDone;
    app.setPill($('overview-status'), 'Testing', 'busy');
    refresh();
    app.clearFigures();
    const outcomes = [];
    for (let i = 0; i < chosen.length; i++) {
      if (run.cancelled) {
        setItem(i, 'skipped', 'not run');
        continue;
      }
      setOverall(`Test ${i + 1} of ${chosen.length}: ${chosen[i].title}`, i, chosen.length);
      setItem(i, 'running', 'running');
      const result = run.cancelled ? 'cancelled' : await runOne(chosen[i]);
      const cancelled = run.cancelled;
      outcomes.push(cancelled ? 'cancelled' : result);
      setItem(i, cancelled ? 'cancelled' : result,
        cancelled ? 'cancelled' : result === 'ok' ? 'done' : result === 'failed' ? 'failed' : 'did not start');
    }
    const ok = outcomes.filter((o) => o === 'ok').length;
    const text = run.cancelled ? `Cancelled after ${ok} of ${chosen.length} tests`
      : ok === chosen.length ? `All ${chosen.length} tests done` : `${ok} of ${chosen.length} tests done`;
    setOverall(text, run.cancelled ? ok : chosen.length, chosen.length);
    app.setPill($('overview-status'), run.cancelled ? 'Cancelled' : ok === chosen.length ? 'Complete' : 'Completed with errors',
      run.cancelled ? 'warn' : ok === chosen.length ? 'good' : 'warn');
    document.body.dataset.runAllDone = run.cancelled ? 'cancelled' : ok === chosen.length ? 'ok' : 'failed';
    run = null;
    refresh();
    record(chosen.map((k) => k.id));
  }

  function cancel() {
    if (!run || run.cancelled) return;
    run.cancelled = true;
    app.cancelRunning();
    refresh();
  }

  // ------------------------------------------------------------ verdicts

  function renderVerdicts(figures, note) {
    const ul = $('verdicts');
    ul.replaceChildren();
    for (const v of allVerdicts(figures)) {
      const li = document.createElement('li');
      li.dataset.use = v.use;
      li.dataset.level = v.level ?? 'unknown';
      const head = document.createElement('div');
      head.className = 'verdict-head';
      const word = document.createElement('span');
      word.className = 'level';
      word.textContent = v.level ? LEVEL_WORD[v.level] : 'Not measured';
      const title = document.createElement('strong');
      title.textContent = v.title;
      head.append(title, word);
      const text = document.createElement('p');
      text.className = 'verdict-text';
      text.textContent = v.text;
      const basis = document.createElement('p');
      basis.className = 'basis muted';
      basis.textContent = v.basis.filter((b) => b.value !== null)
        .map((b) => `${FIGURES[b.figure].label} ${formatFigure(b.figure, b.value)}`).join(' · ') || 'No figure measured yet.';
      li.append(head, text, basis);
      ul.append(li);
    }
    $('verdicts-note').textContent = note;
    $('verdicts-box').hidden = false;
  }

  function update() {
    if (shared) return;
    const figures = app.figures();
    if (Object.keys(figures).length === 0) return;
    renderVerdicts(figures, 'From the tests run on this page. Each verdict rests on the figures listed under it.');
    const href = shareHref();
    for (const a of document.querySelectorAll('a.share-link')) a.href = href;
  }

  function shareHref() {
    return `${location.origin}${location.pathname}${shareFragment({ at: Date.now(), figures: app.figures() })}`;
  }

  // ------------------------------------------------------------ history

  function record(kinds) {
    const figures = app.figures();
    if (Object.keys(figures).length) addToHistory(app.storage, { figures, kinds });
    renderHistory();
  }

  function renderHistory() {
    const list = loadHistory(app.storage);
    const body = $('history-table').tBodies[0];
    body.replaceChildren();
    for (const e of list) {
      const row = body.insertRow();
      const f = e.figures;
      const when = new Date(e.at);
      row.insertCell().textContent = Number.isNaN(when.getTime()) ? '–' : when.toLocaleString();
      for (const [key, value] of [['downMbps', f.downMbps], ['upMbps', f.upMbps], ['loadedRttMs', f.loadedRttMs ?? f.idleRttMs], ['mos', f.mos]]) {
        row.insertCell().textContent = value === undefined ? '–' : formatFigure(key, value);
      }
      row.insertCell().textContent = allVerdicts(f).filter((v) => v.level)
        .map((v) => `${v.title}: ${LEVEL_WORD[v.level]}`).join(', ') || '–';
    }
    $('history-empty').hidden = list.length > 0;
    $('history-scroll').hidden = list.length === 0;
    $('history-clear').disabled = list.length === 0;
  }

  // ------------------------------------------------------------ wiring

  $('run-all').addEventListener('click', () => runAll());
  $('run-all-cancel').addEventListener('click', cancel);
  $('history-clear').addEventListener('click', () => {
    clearHistory(app.storage);
    renderHistory();
    $('history-clear').focus();
  });
  $('share-link').addEventListener('click', (ev) => {
    // The address bar shows the link, ready to copy.
    ev.preventDefault();
    history.replaceState(null, '', ev.currentTarget.href);
  });
  renderHistory();

  const fromLink = readShareFragment(location.hash);
  if (fromLink) {
    shared = fromLink;
    const when = fromLink.at ? new Date(fromLink.at).toLocaleString() : 'an earlier test';
    renderVerdicts(fromLink.figures, `Results shared from ${when}. Run the tests to see your own.`);
    $('share-link').href = location.href;
  }

  return {
    refresh,
    // A single test ended outside a run of all: its figures count too.
    testEnded(kindId) {
      if (run) return;
      shared = null;
      update();
      record([kindId]);
    },
    figuresChanged() {
      if (run) shared = null;
      update();
    },
  };
}
