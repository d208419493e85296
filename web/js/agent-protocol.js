// The text protocol between this page and the local Ombrel agent.
//
// Every message is one WebSocket text frame. The agent's messages start with
// "%%", the page's with "!!", followed by an 18-digit header:
//
//   0-1 prefix | 2-3 class | 4-5 "01" | 6-7 "00" | 8-11 code | 12-13 qualifier
//   (the command group in page messages) | 14-16 start | 17-19 end | payload
//
// The first text segment is [start, end) of the whole message, the second runs
// from end to the end of the message. This module has no DOM dependency so it
// runs unchanged under node's test runner.

export const AGENT_PREFIX = '%%';
export const PAGE_PREFIX = '!!';
export const HEADER_LENGTH = 20;
export const DEFAULT_AGENT_PORT = 32658;

// Command groups the page sends.
export const Group = Object.freeze({
  STATUS: '08',
  VERSION: '09',
  SITE_PERMISSION: '10',
  FORWARD: '11',
  TEST: '12',
  SITE_ANSWER: '15',
  AGENT_VERSION: '99',
});

// Codes of the version/update exchange (group "09").
export const VersionCode = Object.freeze({
  ACCESS_CODE: 248,
  NEGOTIATE: 249,
  UPDATE_NOW: 250,
  CONTINUE_WITHOUT_UPDATE: 550,
});

// Agent versions this page was written against, in the agent's own
// "major followed by minor" decimal form (5.67 is 567).
export const MIN_AGENT_VERSION = 500;
export const MAX_AGENT_VERSION = 599;

// Engine states as the agent reports them.
export const EngineState = Object.freeze({
  INITIALISING: 1,
  CONNECTING: 2,
  WAITING_FOR_SERVER: 3,
  TESTING: 4,
  SENDING_REPORT: 6,
  COMPLETE: 7,
  FAILED: 8,
  TERMINATED: 9,
});

export const STATE_NAMES = Object.freeze({
  1: 'Initialising',
  2: 'Connecting to the test server',
  3: 'Waiting for the test server',
  4: 'Testing',
  6: 'Sending the report',
  7: 'Complete',
  8: 'Failed',
  9: 'Terminated',
});

function pad(value, width) {
  const s = String(value);
  return s.length >= width ? s : '0'.repeat(width - s.length) + s;
}

const utf8 = new TextEncoder();

// Builds a page message. The agent reads segment 1 literally as [start, end),
// so the end offset is always written out; "000" would make segment 1 empty
// and segment 2 the whole message. The agent counts the offset in bytes of
// the UTF-8 frame it receives, not in JavaScript characters: one non-ASCII
// character in segment 1 would otherwise move part of it into segment 2.
export function buildPageMessage({ code = 0, group, segment1 = '', segment2 = '' }) {
  if (!/^\d\d$/.test(group ?? '')) throw new Error(`bad command group ${group}`);
  if (!Number.isInteger(code) || code < 0 || code > 9999) throw new Error(`bad code ${code}`);
  const end = HEADER_LENGTH + utf8.encode(segment1).length;
  if (end > 999) throw new Error(`first segment too long (${end - HEADER_LENGTH} bytes)`);
  return (
    PAGE_PREFIX + '010100' + pad(code, 4) + group + pad(HEADER_LENGTH, 3) + pad(end, 3) +
    segment1 + segment2
  );
}

export function versionRequest(min = MIN_AGENT_VERSION, max = MAX_AGENT_VERSION) {
  return buildPageMessage({
    code: VersionCode.NEGOTIATE, group: Group.VERSION, segment1: String(min), segment2: String(max),
  });
}

export function continueWithoutUpdate() {
  return buildPageMessage({ code: VersionCode.CONTINUE_WITHOUT_UPDATE, group: Group.VERSION });
}

export function statusRequest() {
  return buildPageMessage({ group: Group.STATUS });
}

// The site permission request: the agent asks `siteHost` (host[:port] of the
// page's own site) whether it may run tests. Segment 1 names the site with
// the page's path, segment 2 is the request the agent forwards.
export function sitePermissionRequest(siteHost, pagePath = '/') {
  if (!siteHost) throw new Error('site host is empty');
  const path = pagePath.startsWith('/') ? pagePath : '/' + pagePath;
  return buildPageMessage({
    group: Group.SITE_PERMISSION,
    segment1: siteHost + path,
    segment2: '/spindra/maysite?dh=' + siteHost,
  });
}

export function testRequest(query) {
  return buildPageMessage({ group: Group.TEST, segment1: query });
}

// The agent's parameter lookup: the first occurrence of name + "=" anywhere
// in the text (also inside a longer name), the value running to the next '&'
// or ','. The page builds its queries so that this rule finds each value.
export function agentGetParam(text, name, fallback = '') {
  const at = text.indexOf(name + '=');
  if (at < 0) return fallback;
  const from = at + name.length + 1;
  let to = from;
  while (to < text.length && text[to] !== '&' && text[to] !== ',') to++;
  const value = text.slice(from, to);
  return value === '' ? fallback : value;
}

// Builds a query string from [name, value] pairs and checks that the agent's
// lookup reads every value back; a value holding '&' or ',' or a name that
// another pair shadows would silently change the test.
export function buildQuery(pairs) {
  const text = pairs.map(([k, v]) => `${k}=${v}`).join('&');
  for (const [name, value] of pairs) {
    const v = String(value);
    if (v === '' || /[&,\s]/.test(v)) throw new Error(`value of ${name} cannot be sent: "${v}"`);
    if (agentGetParam(text, name, undefined) !== v) {
      throw new Error(`parameter ${name} would be read wrongly by the agent`);
    }
  }
  return text;
}

// host:port of a test server, as the agent accepts it ("testto").
export function parseServerAddress(text) {
  const s = String(text ?? '').trim();
  const m = /^(\[[0-9a-fA-F:.]+\]|[A-Za-z0-9.-]+)(?::(\d{1,5}))?$/.exec(s);
  if (!m) return null;
  if (m[2] !== undefined) {
    const port = Number(m[2]);
    if (port < 1 || port > 65535) return null;
  }
  return { host: m[1], port: m[2] === undefined ? null : Number(m[2]), text: s };
}

export const SPEED_DEFAULTS = Object.freeze({
  direction: 'both', // 'both' | 'down' | 'up'
  sessions: 1,
  transport: 'socket', // 'socket' | 'http'
  durationMs: 8000,
  latency: true,
});

// The speed test request. One session runs in "application" mode; more
// sessions ask the agent for that many parallel connections per direction.
// The agent measures round trips under load unless `latency` is false.
export function speedTestQuery({ server, sid, direction, sessions, transport, durationMs, latency = true }) {
  const addr = parseServerAddress(server);
  if (!addr) throw new Error(`test server "${server}" is not host or host:port`);
  const n = Number(sessions);
  if (!Number.isInteger(n) || n < 1 || n > 64) throw new Error('sessions must be 1 to 64');
  const ms = Number(durationMs);
  if (!Number.isInteger(ms) || ms < 1000 || ms > 60000) {
    throw new Error('duration must be 1 to 60 seconds');
  }
  if (!['both', 'down', 'up'].includes(direction)) throw new Error(`bad direction ${direction}`);
  if (!['socket', 'http'].includes(transport)) throw new Error(`bad transport ${transport}`);
  if (!/^[A-Za-z0-9_.-]{1,40}$/.test(sid ?? '')) throw new Error('bad session id');
  const pairs = [
    ['testtype', 'speed'],
    ['testto', addr.text],
    ['sid', sid],
    ['testtime', String(ms)],
    ['dodownload', direction === 'up' ? 'no' : 'yes'],
    ['doupload', direction === 'down' ? 'no' : 'yes'],
    ['downtype', transport],
    ['uptype', transport],
    ['displayspeed', n === 1 ? 'app' : 'end'],
    ['numsockets', String(n)],
    ['numusockets', String(n)],
  ];
  if (latency === false) pairs.push(['latency', 'no']);
  return buildQuery(pairs);
}

// Parses one agent message. Messages without the "%%" header (creation texts
// such as "Speed test created", session counts, file answers) come back as
// { plain: true, text }.
export function parseAgentMessage(text) {
  if (typeof text !== 'string' || !text.startsWith(AGENT_PREFIX) || text.length < HEADER_LENGTH ||
      !/^\d{18}$/.test(text.slice(2, HEADER_LENGTH))) {
    return { plain: true, text: String(text) };
  }
  const msg = {
    plain: false,
    text,
    cls: text.slice(2, 4),
    code: Number(text.slice(8, 12)),
    qualifier: text.slice(12, 14),
    start: Number(text.slice(14, 17)),
    end: Number(text.slice(17, 20)),
    headerLength: HEADER_LENGTH,
  };
  // File data carries its end offset with as many digits as it needs; the
  // payload starts with a name, so the digits end where the letters begin.
  if (msg.code === 200 && msg.qualifier === '21') {
    const digits = /^\d+/.exec(text.slice(17))[0];
    msg.end = Number(digits);
    msg.headerLength = 17 + digits.length;
  }
  const shift = msg.headerLength - HEADER_LENGTH;
  msg.payload = text.slice(msg.headerLength);
  if (msg.start === 0 && msg.end === 0) {
    msg.segment1 = msg.payload;
    msg.segment2 = '';
  } else if (msg.end === 0 || msg.end + shift <= msg.start + shift) {
    msg.segment1 = text.slice(msg.start === 0 ? msg.headerLength : msg.start + shift);
    msg.segment2 = '';
  } else {
    const from = msg.start === 0 ? msg.headerLength : msg.start + shift;
    msg.segment1 = text.slice(from, msg.end + shift);
    msg.segment2 = text.slice(Math.min(text.length, msg.end + shift));
  }
  return msg;
}

// Splits "&a=1&b=2" (with or without the first '&') into ordered pairs. The
// agent does not escape values; lists inside a value use ','.
export function parsePairs(text) {
  const pairs = [];
  for (const part of String(text).split('&')) {
    if (part === '') continue;
    const eq = part.indexOf('=');
    if (eq < 0) pairs.push([part, '']);
    else pairs.push([part.slice(0, eq), part.slice(eq + 1)]);
  }
  return pairs;
}

export function pairsToObject(pairs) {
  const o = {};
  for (const [k, v] of pairs) if (!(k in o)) o[k] = v;
  return o;
}

const REFUSAL_CODES = new Set([502, 503, 504, 505]);

// Turns a parsed message into what it means for the page. `context.awaiting`
// tells which answer the page waits for ('permission' lets a bare "v=516"
// notice count as the permission it is).
export function interpret(msg, context = {}) {
  if (msg.plain) {
    const m = /^NumSessions(Down|Up): (\d+)$/.exec(msg.text);
    if (m) return { type: 'sessions', direction: m[1] === 'Down' ? 'd' : 'u', sessions: Number(m[2]) };
    return { type: 'text', text: msg.text };
  }
  const { cls, code, qualifier, segment1, segment2, payload } = msg;
  if ((cls === '03' || cls === '02') && code === 120) {
    const o = pairsToObject(parsePairs(payload));
    const ids = (o.repid ?? '').split(',').filter((s) => s !== '');
    // The keys that read the reports (one for each id, in order) come from
    // servers that keep reports private; an older agent or server sends
    // none. Only hexadecimal keys are kept: they go into links.
    const keys = (o.repkey ?? '').split(',').map((k) => (/^[0-9a-f]{1,128}$/i.test(k) ? k : ''));
    return {
      type: 'report', ids, keys: ids.map((_, i) => keys[i] ?? ''), gid: o.gid ?? null,
      connection: o.ct ?? null, proxy: o.pxy ?? null,
    };
  }
  if (cls === '03' && code === 249) return { type: 'version', version: payload };
  switch (code) {
    case 999:
      return { type: 'version', version: payload };
    case 101:
      if (qualifier === '00' && msg.start === 20) return { type: 'started', text: payload };
      if (qualifier === '01') return { type: 'next-direction' };
      return { type: 'state', state: EngineState.INITIALISING };
    case 102:
      if (qualifier === '01') return { type: 'unknown-test' };
      return { type: 'state', state: EngineState.CONNECTING };
    case 103:
      return { type: 'state', state: EngineState.WAITING_FOR_SERVER };
    case 104: {
      const percent = Number(segment1.slice(0, 3));
      const d = pairsToObject(parsePairs(segment2));
      const rate = d.cbw !== undefined && /^-?\d+$/.test(d.cbw) ? Number(d.cbw) : null;
      const progress = {
        type: 'progress',
        percent: Number.isFinite(percent) ? percent : 0,
        rateKbps: rate !== null && rate >= 0 ? rate : null,
        direction: d.d ?? null,
        // Every detail pair, for kinds whose progress carries more than a rate.
        fields: d,
      };
      // A capacity test's newest stream, when one completed since the last poll.
      if (d.tc !== undefined) {
        progress.cycle = {
          count: Number(d.tc), attemptedBps: Number(d.tbw), achievedBps: Number(d.abw), loss: d.ls ?? '',
        };
      }
      return progress;
    }
    case 107: {
      let rest = payload;
      if (rest.startsWith('100')) rest = rest.slice(3);
      const pairs = parsePairs(rest);
      const fields = pairsToObject(pairs);
      return { type: 'result', pairs, fields, more: fields.init === '01' };
    }
    case 120:
      return { type: 'no-report' };
    case 150: {
      const at = payload.indexOf('&ad=');
      return { type: 'audit', text: at >= 0 ? payload.slice(at + 4) : payload };
    }
    case 200:
      if (qualifier === '21') {
        const at = segment1.indexOf('&data=');
        const meta = pairsToObject(parsePairs(at >= 0 ? segment1.slice(0, at) : segment1));
        return { type: 'file', meta, data: segment2 };
      }
      return { type: 'permitted', protocol: payload.replace(/^v=/, '') };
    case 201:
      if (/^v=\d+$/.test(payload) && context.awaiting === 'permission') {
        return { type: 'permitted', protocol: payload.slice(2) };
      }
      return { type: 'notice', text: payload };
    case 250:
      return { type: 'update-offered', text: payload };
    case 251:
      return { type: 'no-update' };
    case 252:
      return { type: 'update-accepted' };
    case 400:
      return { type: 'error', text: payload, severity: 'error' };
    case 500:
      return { type: 'error', text: payload, severity: 'failure' };
    case 510:
      return { type: 'forward-failed', text: segment1.trim(), link: segment2.trim() || null };
    case 551:
      return { type: 'update-required', text: segment1.trim(), link: segment2.trim() || null };
    case 552:
      return { type: 'access-refused' };
    case 1100:
      if (qualifier === '08') {
        return { type: 'status', kind: payload.slice(0, 2), status: payload.slice(2, 4) };
      }
      return { type: 'echo', value: payload };
    default:
      if (REFUSAL_CODES.has(code)) {
        return { type: 'refused', code, text: segment1.trim(), link: segment2.trim() || null };
      }
      return { type: 'other', code, qualifier, payload };
  }
}
