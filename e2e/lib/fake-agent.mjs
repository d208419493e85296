// A stand-in for the agent and the test server, for exercising the web page
// on paths the real binaries rarely take (refusals, failures, unknown test
// types) and for working on the page without a build. It speaks the same
// messages on the same kind of WebSocket; the speed test is simulated.
import fs from 'node:fs';
import path from 'node:path';
import { WebSocketServer } from 'ws';
import { httpGet } from './http.mjs';
import { sourceDir, sleep } from './procs.mjs';
import { startSite } from './site.mjs';

const HEADER = (code, qualifier = '01', start = '020', end = '000', cls = '01') =>
  `%%${cls}0100${code}${qualifier}${start}${end}`;

// The agent's reading of a page message: offsets count bytes of the UTF-8
// frame, as the agent receives it.
export function readPageMessage(text) {
  const bytes = Buffer.from(text, 'utf8');
  const at = bytes.indexOf('!!');
  if (at < 0) return null;
  const m = bytes.subarray(at);
  const header = m.subarray(0, 20).toString('latin1');
  if (m.length < 20 || !/^!!\d{18}$/.test(header)) return null;
  const start = Number(header.slice(14, 17));
  const end = Number(header.slice(17, 20));
  return {
    text: m.toString('utf8'),
    code: Number(header.slice(9, 12)),
    group: header.slice(12, 14),
    segment1: m.subarray(start, Math.max(start, Math.min(end, m.length))).toString('utf8'),
    segment2: m.subarray(Math.min(end, m.length)).toString('utf8'),
  };
}

function getParam(text, name, fallback) {
  const at = text.indexOf(name + '=');
  if (at < 0) return fallback;
  const rest = text.slice(at + name.length + 1);
  const value = /^[^&,]*/.exec(rest)[0];
  return value === '' ? fallback : value;
}

// The agent's GET to the page's site; a failed request reads as status 0.
async function siteGet(hostPort, pathText) {
  try {
    const r = await httpGet(`http://${hostPort}${pathText}`);
    return { status: r.status, body: r.raw.toString('latin1') };
  } catch {
    return { status: 0, body: '' };
  }
}

function formDecode(text) {
  return text.replace(/\+/g, ' ').replace(/%([0-9a-fA-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16)));
}

// Simulated DataTimes: a steady rate with some ripple, one entry every few ms.
function simulatedDataTimes(ms, mbps, seed) {
  const dtt = [];
  const dtb = [];
  let x = seed;
  for (let t = 1; t < ms; t += 4) {
    x = (x * 1103515245 + 12345) & 0x7fffffff;
    const ripple = 0.75 + (x % 500) / 1000;
    dtt.push(t);
    dtb.push(Math.round(((mbps * 1000) / 8) * 4 * ripple));
  }
  return { dtt, dtb };
}

function resultText(dir, { durationMs, sessions, transport, mbps }) {
  const { dtt, dtb } = simulatedDataTimes(durationMs, mbps, dir === 'd' ? 7 : 11);
  const bytes = dtb.reduce((a, b) => a + b, 0);
  const bw = Math.round((bytes * 8) / (dtt[dtt.length - 1] - dtt[0]));
  const rsam = dir === 'd' ? [3, 2, 4, 2, 3] : [2, 3, 2];
  const pct = Array.from({ length: 100 }, (_, i) => Math.round(bw * (1.3 - i * 0.005)));
  const parts = [
    `&dir=${dir}`, `&bw=${bw}&qos=96.4`, `&line=${Math.round(bw * 1.08)}&mp=9&ap=4`,
    `&route=${Math.round(bw * 1.1)}`, '&fi=3', '&rbrpct=-1&rbrmbps=-1', '&auc=0', '&muc=91.2',
    `&type=${transport}`, `&bwslatop=${Math.round(bw * 1.1)}&bwslabot=${Math.round(bw * 0.9)}`,
    `&sktused=${sessions}`, '&mtu=1500',
  ];
  if (dir === 'd') {
    parts.push('&retranto=0&fastretran=2&pktretran=3&byteretran=4380&winclose=0&winupd=12',
      '&acktoomuch=0&dupacks=5&probessent=0&persto=0&rtxe=2&rtxt=1200,3400&rtxb=1460,2920');
  } else {
    parts.push('&pktooo=1&byteooo=1460&pktoutwin=0&byteoutwin=0&duponlypkts=0&duponlybyte=0',
      '&partduppkts=0&partdupbytes=0&crc=0&badoff=0&pktstooshort=0&probesrec=0&winupsent=0',
      '&byteslost=0&losse=0&losst=0&lossb=0');
  }
  const avg = Math.floor(rsam.reduce((a, b) => a + b, 0) / rsam.length);
  parts.push('&tr=1', `&rsam=${rsam.join(',')}`, `&rmin=${Math.min(...rsam)}&ravg=${avg}&rmax=${Math.max(...rsam)}`,
    `&sa=${Math.round(mbps * 1.2)},${dtt.length},${mbps.toFixed(1)},97.0;&sas=3.0,${(mbps / 2).toFixed(1)}`,
    `&ha=${mbps.toFixed(6)}`, `&dtt=${dtt.join(',')}&dtb=${dtb.join(',')}`,
    `&pctsize=100&pctdata=${pct.join(',')}`);
  return parts.join('');
}

// options:
//   port            WebSocket port (0: any)
//   version         text of the version answer ("5.67")
//   versionAnswer   'ok' | 'offer' | 'require'
//   testTypes       test types served (['speed'])
//   speedScale      the simulated test runs durationMs * speedScale
//   failDirection   'd' or 'u': that direction ends in an engine failure
//   silent          accept connections but answer nothing
// What a test server or a broken agent might hand the page, for its escaping:
//   resultExtra     text appended to each direction's result pairs
//   noticeText      a notice sent during the first direction
//   auditText       the audit text instead of the simulated one
//   reportText      the report message's payload instead of "&repid=N"
//   rawFrame        bytes sent as one text frame during the first direction,
//                   as they are (invalid UTF-8 too)
// Other kinds:
//   scripts         { testtype: async (requestText, send) => ... } answers a
//                   permitted request of that type instead of the unknown-type
//                   answer
export async function startFakeAgent(options = {}) {
  const {
    port = 0, version = '5.67', versionAnswer = 'ok', testTypes = ['speed'], speedScale = 0.25,
    failDirection = null, silent = false, resultExtra = '', noticeText = null, auditText = null,
    reportText = null, rawFrame = null, scripts = {},
  } = options;
  const wss = new WebSocketServer({ host: '127.0.0.1', port });
  await new Promise((r) => wss.once('listening', r));
  const log = [];
  let nextReport = 1000;

  wss.on('connection', (ws) => {
    const session = { siteHost: '', permitted: false };
    const send = (text) => {
      if (ws.readyState === ws.OPEN) ws.send(text);
    };
    ws.on('message', async (data) => {
      const msg = readPageMessage(data.toString());
      log.push(data.toString());
      if (!msg || silent) return;
      switch (msg.group) {
        case '08':
          send('%%010100110008020000' + '0000');
          return;
        case '99':
          send('%%010100099901020000' + version);
          return;
        case '09':
          if (msg.code === 249) {
            send('%%030100024901020000' + version);
            if (versionAnswer === 'ok') send('%%010100025101000000');
            else if (versionAnswer === 'offer') send('%%010100025001020000There is an update for the test environment available. Would you like to update?');
            else send('%%010100055101020093An update to the test environment is required. Click here for information http://127.0.0.1/ombrel/support/soupdate.html?cv=567&min=600&max=700');
          } else if (msg.code === 550) {
            send('%%010100025101000000');
          }
          return;
        case '10': {
          if (!msg.segment1 || !msg.segment2) return;
          session.permitted = false;
          const request = msg.segment2 + '&cci=yes';
          const hostPart = msg.segment1.split('/')[0];
          session.siteHost = hostPart.includes('*') ? getParam(request, 'dh', '') : hostPart;
          const dh = getParam(request, 'dh', '');
          const host = dh.split(':')[0];
          const pathText = `/spindra/maysite?dh=${host}&cci=yes`;
          const answer = await siteGet(session.siteHost, pathText);
          if (answer.status !== 200) {
            const text = `maysite?dh=${host}&cci=yes failed to resolve (${answer.status}). Click for further help.`;
            send(`%%010100051001020${String(text.length + 20).padStart(3, '0')}${text}http://127.0.0.1/ombrel/support/ec_503.html?file=${answer.status};maysite`);
            return;
          }
          const decoded = formDecode(answer.body);
          if (!decoded.startsWith(host)) {
            send('%%010100050501020155Web tests for public users have not been permitted. To learn why please contact the test provider. To learn more about this click here.http://127.0.0.1/ombrel/support/ec_515.html');
            return;
          }
          const c = decoded[host.length];
          if (c === '*' || c === '-') {
            session.permitted = true;
            send(c === '*' ? '%%010100020001020000v=516' : '%%010100020101020000v=516');
          } else if (c === 'X') {
            send(`%%010100050201020167The domain the test environment is running on isn't permitted. Please contact the test provider. For more information, or to contact us click here.http://127.0.0.1/ombrel/support/ec_502.html?url=${host}`);
          } else if (c === 'L') {
            send('%%010100050301020143You have reached the test limit set by the server. Contact your provider to learn more. To read more about this click here.http://127.0.0.1/ombrel/support/ec_511.html');
          } else {
            send('%%010100050401020000Unknown Mayhost Response');
          }
          return;
        }
        case '12': {
          if (!session.permitted) return;
          const type = getParam(msg.text, 'testtype', '');
          if (Object.hasOwn(scripts, type)) {
            await scripts[type](msg.text, send);
            return;
          }
          if (!testTypes.includes(type) || type !== 'speed') {
            send(HEADER('0102'));
            send(HEADER('0107'));
            send(HEADER('0120'));
            return;
          }
          await runSpeed(msg.text, send, ws);
          return;
        }
        default:
      }
    });
  });

  async function runSpeed(request, send, ws) {
    const durationMs = Number(getParam(request, 'testtime', '8000')) || 8000;
    const app = getParam(request, 'displayspeed', 'app') === 'app';
    const sessions = app ? 1 : Number(getParam(request, 'numsockets', '2')) || 1;
    const transport = getParam(request, 'downtype', 'socket') === 'socket' ? 'socket' : 'http';
    const down = getParam(request, 'dodownload', 'yes') === 'yes';
    const up = getParam(request, 'doupload', 'yes') === 'yes';
    const dirs = down === up ? ['d', 'u'] : down ? ['d'] : ['u'];
    send('Speed test created');
    if (!app) {
      send(`NumSessionsDown: ${sessions}`);
      send(`NumSessionsUp: ${sessions}`);
    }
    send('%%010100010100020000');
    for (const state of ['%%010100010100000000', '%%010100010200000000', '%%010100010300000000']) {
      send(state);
      await sleep(30);
    }
    let failed = false;
    for (let i = 0; i < dirs.length; i++) {
      const dir = dirs[i];
      const mbps = dir === 'd' ? 94.2 : 41.7;
      const steps = 20;
      for (let p = 0; p < steps; p++) {
        const pct = Math.round((p * 100) / steps);
        send(`%%010100010401020023${String(pct).padStart(3, '0')}cbw=${Math.round(mbps * 1000 * (0.9 + (p % 3) / 20))}&d=${dir}`);
        await sleep((durationMs * speedScale) / steps);
        if (i === 0 && p === 2) {
          if (noticeText !== null) send('%%010100020101020000' + noticeText);
          if (rawFrame !== null && ws.readyState === ws.OPEN) ws.send(rawFrame, { binary: false });
        }
      }
      send('%%010100010401020023100');
      const thisFails = failDirection === dir;
      failed = thisFails;
      const text = thisFails ? '' : resultText(dir, { durationMs, sessions, transport, mbps });
      const more = i + 1 < dirs.length;
      send('%%0101000107' + '01020000100' + text + (thisFails ? '' : resultExtra) + (more ? '&init=01' : ''));
      if (more) send('%%010100010101020000');
    }
    if (failed) {
      send('%%010100050001020000There is no data available for the test. Please contact the test provider and report the issue.');
    } else {
      send('%%010100010401020023095');
    }
    send('%%010100015001020000&ad=' + (auditText ?? '\nSpeed Test Audit\n----------------\nOmbrel Version: 567\nDuration: ' +
      `${durationMs}ms\n----------------\n\nSimulated run & no real traffic\n`));
    send('%%030100012001020000' + (reportText ?? `&repid=${nextReport++}`));
  }

  return {
    port: wss.address().port,
    log,
    async stop() {
      for (const c of wss.clients) c.terminate();
      await new Promise((r) => wss.close(() => r()));
    },
  };
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png', '.svg': 'image/svg+xml' };

// Serves the page and the few paths the page and the agent ask the site for.
// maysite: the character after the host in the permission answer ('*', 'X'...).
export async function startFakeSite({ webDir, maysite = '*', port = 0 } = {}) {
  const reply = (res, status, type, body) => {
    const data = Buffer.isBuffer(body) ? body : Buffer.from(body);
    res.writeHead(status, { 'content-type': type, 'content-length': data.length });
    res.end(data);
  };
  const site = await startSite({
    port,
    verdict: () => maysite,
    route(req, res, url) {
      const rep = /^\/api\/reports\/(\d+)$/.exec(url.pathname);
      if (rep) {
        reply(res, 200, 'application/json', JSON.stringify({ id: Number(rep[1]) }));
        return;
      }
      if (/^\/reports\/\d+$/.test(url.pathname)) {
        reply(res, 200, 'text/html', `<h1>Report ${url.pathname.slice(9)}</h1>`);
        return;
      }
      if (url.pathname === '/reports') {
        reply(res, 200, 'text/html', '<h1>Reports</h1>');
        return;
      }
      const rel = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
      const file = path.resolve(webDir, rel);
      if (!file.startsWith(path.resolve(webDir) + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
        reply(res, 404, 'text/plain', 'not found');
        return;
      }
      reply(res, 200, TYPES[path.extname(file)] ?? 'application/octet-stream', fs.readFileSync(file));
    },
  });
  return { port: site.port, requests: site.requests, stop: () => site.stop() };
}

// The demo page (web/) in a browser's `page`, served by a fake site and
// talking to a fake agent made with `agent` options; `body` gets
// { page, agent, site }, and both peers stop after it, whatever it did.
export async function withDemoPage(page, { agent: agentOptions = {}, site: siteOptions = {} } = {}, body) {
  const agent = await startFakeAgent(agentOptions);
  const site = await startFakeSite({ webDir: path.join(sourceDir, 'web'), ...siteOptions });
  try {
    await page.goto(`http://127.0.0.1:${site.port}/?agentPort=${agent.port}`);
    return await body({ page, agent, site });
  } finally {
    await agent.stop();
    await site.stop();
  }
}
