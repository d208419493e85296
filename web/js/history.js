// The visitor's own record of results: the last results in the browser's
// storage, and a link that carries a set of results in its fragment, so
// that sharing needs nothing stored on any server. What comes back from
// storage or a link is checked like any outside input.

import { FIGURES } from './verdicts.js';

export const HISTORY_KEY = 'ombrel.history';
export const HISTORY_LIMIT = 20;
export const SHARE_PARAM = 'results';
// A shared link longer than this is not read at all.
const MAX_SHARE_TEXT = 2048;
// Beyond any real line; a figure past it is not a measurement.
const FIGURE_BOUND = 1e7;

// Only known figures, finite and within bounds, survive.
export function cleanFigures(input) {
  const out = {};
  if (!input || typeof input !== 'object') return out;
  for (const key of Object.keys(FIGURES)) {
    const v = input[key];
    if (typeof v === 'number' && Number.isFinite(v) && v >= 0 && v <= FIGURE_BOUND) out[key] = Math.round(v * 1000) / 1000;
  }
  return out;
}

function cleanEntry(e) {
  if (!e || typeof e !== 'object') return null;
  const at = Number(e.at);
  if (!Number.isFinite(at) || at <= 0) return null;
  const figures = cleanFigures(e.figures);
  if (Object.keys(figures).length === 0) return null;
  const kinds = Array.isArray(e.kinds) ? e.kinds.filter((k) => typeof k === 'string' && /^[a-z][a-z0-9-]{0,30}$/.test(k)).slice(0, 16) : [];
  return { at, figures, kinds };
}

// The stored list, newest first; anything unreadable counts as none.
export function loadHistory(storage) {
  let parsed;
  try {
    parsed = JSON.parse(storage.getItem(HISTORY_KEY) ?? '[]');
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  return parsed.slice(0, HISTORY_LIMIT).map(cleanEntry).filter(Boolean);
}

// Adds an entry in front and keeps the newest HISTORY_LIMIT; an entry
// without any figure is not worth a row.
export function addToHistory(storage, { at = Date.now(), figures, kinds = [] }) {
  const entry = cleanEntry({ at, figures, kinds });
  const list = loadHistory(storage);
  if (!entry) return list;
  const next = [entry, ...list].slice(0, HISTORY_LIMIT);
  try {
    storage.setItem(HISTORY_KEY, JSON.stringify(next));
  } catch {
    // A full or refused storage keeps the list of this page only.
  }
  return next;
}

export function clearHistory(storage) {
  storage.removeItem(HISTORY_KEY);
}

function toBase64Url(text) {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function fromBase64Url(text) {
  const bin = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
  return new TextDecoder('utf-8', { fatal: true }).decode(Uint8Array.from(bin, (c) => c.charCodeAt(0)));
}

// The fragment that carries a set of results: "#results=<base64url JSON>".
export function shareFragment({ at, figures }) {
  const body = { v: 1, at: Math.round(Number(at) || 0), f: cleanFigures(figures) };
  return `#${SHARE_PARAM}=${toBase64Url(JSON.stringify(body))}`;
}

// The results a fragment carries, or null for anything else.
export function readShareFragment(hash) {
  const text = String(hash ?? '');
  if (text.length > MAX_SHARE_TEXT) return null;
  const m = new RegExp(`^#${SHARE_PARAM}=([A-Za-z0-9_-]{1,${MAX_SHARE_TEXT}})$`).exec(text);
  if (!m) return null;
  let body;
  try {
    body = JSON.parse(fromBase64Url(m[1]));
  } catch {
    return null;
  }
  if (!body || body.v !== 1) return null;
  const figures = cleanFigures(body.f);
  if (Object.keys(figures).length === 0) return null;
  const at = Number(body.at);
  return { at: Number.isFinite(at) && at > 0 ? at : null, figures };
}
