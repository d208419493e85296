// The one report block every panel shows once its test stored a report: the
// report id, links to the stored report and its JSON, all reports, and a
// shareable link to the page's results. A report may carry an access key
// beside its id; when it does, every link to that report carries it.

import { parseServerAddress } from './agent-protocol.js';

// The test server's own address, where the reports live: the panel's server
// field, else the site that served this page.
export function reportBase(serverText, pageOrigin) {
  const addr = parseServerAddress(String(serverText ?? '').trim());
  if (!addr) return pageOrigin;
  const port = addr.port ?? 80;
  const host = addr.host.includes(':') ? `[${addr.host}]` : addr.host;
  return `http://${host}${port === 80 ? '' : `:${port}`}`;
}

// Report ids the agent sent are numbers; anything else is not linked.
export const usableReportId = (id) => typeof id === 'string' && /^[1-9]\d{0,18}$/.test(id);

// The addresses of one report. `key`, when present, goes into both links
// as a query parameter, encoded.
export function reportLinks(base, id, key) {
  const enc = encodeURIComponent(id);
  const q = key ? `?key=${encodeURIComponent(key)}` : '';
  return { view: `${base}/reports/${enc}${q}`, json: `${base}/api/reports/${enc}${q}`, all: `${base}/reports` };
}

function link(href, text, id) {
  const a = document.createElement('a');
  a.href = href;
  a.textContent = text;
  if (id) a.id = id;
  a.target = '_blank';
  a.rel = 'noopener';
  return a;
}

// Fills `el` (a panel's report paragraph) for `report`, the agent's report
// message ({ ids, keys?, gid }), or says why there is none. `prefix` names
// the panel's links (`${prefix}-link`, `${prefix}-json`, `${prefix}-all`,
// `${prefix}-share`) for the first report. `shareHref` is the shareable
// link to the results, or null.
export function renderReportBlock(el, { base, report, prefix, shareHref = null, expected = true }) {
  el.replaceChildren();
  el.classList.add('report');
  if (!report) {
    el.textContent = expected ? 'The agent sent no report identifier.' : '';
    el.hidden = !expected;
    return [];
  }
  const pairs = (report.ids ?? []).map((id, i) => [id, report.keys?.[i] ?? null]).filter(([id]) => usableReportId(id));
  if (pairs.length === 0) {
    el.textContent = 'The agent could not store the report on the test server.';
    el.hidden = false;
    return [];
  }
  el.append(pairs.length > 1 ? 'Reports ' : 'Report ');
  pairs.forEach(([id, key], i) => {
    const links = reportLinks(base, id, key);
    if (i) el.append(', ');
    el.append(link(links.view, id, i === 0 ? `${prefix}-link` : ''), ' (',
      link(links.json, 'JSON', i === 0 ? `${prefix}-json` : ''), ')');
  });
  el.append(' stored on the test server · ', link(reportLinks(base, pairs[0][0]).all, 'all reports', `${prefix}-all`));
  if (shareHref) {
    el.append(' · ');
    const share = link(shareHref, 'link to these results', `${prefix}-share`);
    // Kept current by the overview as later tests add figures.
    share.className = 'share-link';
    share.removeAttribute('target');
    el.append(share);
  }
  // Text only: whatever the server named its group, it is shown, never run.
  if (report.gid && report.gid !== '-1') el.append(` · group ${report.gid}`);
  el.hidden = false;
  return pairs.map(([id]) => id);
}
