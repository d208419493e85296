// The test kinds this page offers. Each kind is one module in this folder
// that registers itself; kinds/index.js imports them in the order their
// panels appear.
//
// A kind is { id, title, mount(app) }. mount adds the kind's panel to the
// page and returns its controller:
//   agentChanged(state)  'connecting' | 'missing' | 'permitted' | 'refused' |
//                        'disconnected': what the page may do now
//   refresh()            the start button's state may have changed
//   running()            true while its test runs
//   onEvent(ev)          an interpreted agent message while it runs
//   touch()              any agent message arrived while it runs
//   agentLost()          the connection ended during its test
//   start()              starts its test with the panel's values, as its
//                        start button would; false when the form is invalid
//   cancel()             the visitor stopped its test
//   outcome()            { ok, fields }: how its last test ended, and the
//                        result fields the verdicts read (or null)
//
// `app` is what the page's core lends a kind: see createKindHost in app.js.

const kinds = new Map();

export function registerKind(kind) {
  if (!kind || !/^[a-z][a-z0-9-]*$/.test(kind.id ?? '')) throw new Error(`bad kind id ${kind?.id}`);
  if (typeof kind.mount !== 'function') throw new Error(`kind ${kind.id} has no mount`);
  if (kinds.has(kind.id)) throw new Error(`kind ${kind.id} is registered twice`);
  kinds.set(kind.id, kind);
}

export function registeredKinds() {
  return [...kinds.values()];
}

// The controller every panel gives the app: the agent's state on the panel's
// status pill (`setPill(text, tone)`), the start button (`refresh`), the time
// of the last agent message on the running test (`current()`), and a lost
// agent failing the running test (`fail(text)`).
export function panelController({ running, refresh, setPill, onEvent, current, fail, form, outcome }) {
  return {
    running,
    refresh,
    start() {
      if (!form || running()) return false;
      if (!form.checkValidity()) {
        form.reportValidity();
        return false;
      }
      form.requestSubmit();
      return true;
    },
    cancel() {
      if (running()) fail('Cancelled: the test was stopped before its end.');
    },
    outcome: outcome ?? (() => ({ ok: false, fields: null })),
    agentChanged(state) {
      if (state === 'missing') setPill('Waiting for the agent', 'neutral');
      else if (state === 'permitted' && !running()) setPill('Ready', 'good');
      else if (state === 'refused') setPill('Not permitted', 'bad');
      refresh();
    },
    onEvent,
    touch() {
      if (running()) current().lastMessageAt = Date.now();
    },
    agentLost() {
      if (running()) fail('The connection to the agent was lost during the test.');
    },
  };
}

// Markup pieces every panel shares, so that the panels keep one look and the
// same accessible roles. Arguments are the panel's own constants, never data
// from the agent or a server.
export const panelMarkup = {
  head: (titleId, title, statusId) => `<div class="card-head">
    <h2 id="${titleId}">${title}</h2>
    <span class="pill" id="${statusId}" data-tone="neutral">Waiting for the agent</span>
  </div>`,
  serverField: (inputId, label = 'Test server (host:port)') => `<label class="wide">${label}
      <input id="${inputId}" name="server" type="text" spellcheck="false" autocomplete="off" required>
    </label>`,
  startActions: (buttonId, label, errorId) => `<div class="actions wide">
      <button type="submit" id="${buttonId}" class="primary" disabled>${label}</button>
      <span class="form-error" id="${errorId}" role="alert"></span>
    </div>`,
  progress: (id, barId, label = 'Progress') => `<div class="progress" role="progressbar" aria-label="${label}" aria-valuemin="0" aria-valuemax="100" aria-valuenow="0" id="${id}">
      <div class="bar" id="${barId}"></div>
    </div>`,
};
