// The page protocol of the real agent, spoken by an independent WebSocket
// client, with a small loopback web server standing in for the page's site.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { requirePrerequisites, startAgent, startTestServer, testServerBin } from './lib/procs.mjs';
import { openPage, openPermittedPage } from './lib/page.mjs';
import { pageMessage } from './lib/page-message.mjs';
import { httpGet } from './lib/http.mjs';
import { startSite } from './lib/site.mjs';

const HELP = 'https://help.ombrel.example';
const NOT_PERMITTED =
  'Web tests for public users have not been permitted. To learn why please contact the test provider. ' +
  'To learn more about this click here.';

// The page's site. Permission answers depend on the host asked about, so every
// verdict has its own name; other paths serve files or failures.
const BIG = 12_000_000;
let site;
let sitePort;
let siteRequests = [];
const verdicts = { 'star.test': '*', 'dash.test': '-', 'x.test': 'X', 'l.test': 'L', 'q.test': '?', 'bare.test': '' };

before(async () => {
  const big = Buffer.alloc(BIG, 'abcdefghij');
  site = await startSite({
    verdict: (host) => (host in verdicts ? verdicts[host] : { body: 'someone.else*' }),
    route(req, res, url) {
      switch (url.pathname) {
        case '/spindra/big.txt':
          return res.end(big);
        case '/spindra/data.dat':
          res.setHeader('Content-Type', 'application/octet-stream');
          return res.end(Buffer.from([0x00, 0x41, 0x80, 0xff, 0x0a]));
        case '/spindra/initiate.js':
          res.statusCode = 403;
          return res.end('no');
        case '/spindra/go.php':
          return res.end('went');
        default:
          res.statusCode = 404;
          return res.end('missing');
      }
    },
  });
  sitePort = site.port;
  siteRequests = site.requests;
});

after(() => site.stop());

async function withAgent(fn, env) {
  const agent = await startAgent({ env });
  try {
    await fn(agent);
  } catch (e) {
    e.message += `\n--- agent log ---\n${agent.log()}`;
    throw e;
  } finally {
    await agent.stop();
  }
}

// Asks the site whether `host` may run tests, from a page served by the site.
function permissionRequest(host) {
  return pageMessage('10', 0, `127.0.0.1:${sitePort}/test/page.html`, `/spindra/maysite?dh=${host}`);
}

function permittedPage(agent) {
  return openPermittedPage(agent.port, `127.0.0.1:${sitePort}`, { host: 'star.test' });
}

test('status, version number and version negotiation', () =>
  withAgent(async (agent) => {
    const page = await openPage(agent.port);
    page.send(pageMessage('08', 0));
    assert.equal(await page.next(), '%%0101001100080200000000');
    page.send(pageMessage('99', 999));
    assert.equal(await page.next(), '%%0101000999010200005.67');
    page.send(pageMessage('09', 249, '500', '600'));
    assert.equal(await page.next(), '%%0301000249010200005.67');
    assert.equal(await page.next(), '%%010100025101000000');
    page.send(pageMessage('08', 0));
    assert.equal(await page.next(), '%%0101001100080200000001');
    page.send(pageMessage('09', 249, '568', '600'));
    assert.equal(await page.next(), '%%0301000249010200005.67');
    assert.equal(
      await page.next(),
      '%%010100055101020093An update to the test environment is required. Click here for information ' +
        `${HELP}/ombrel/support/soupdate.html?cv=567&min=568&max=600`,
    );
    page.close();
  }));

test('site permission answers', () =>
  withAgent(async (agent) => {
    const cases = [
      ['star.test', '%%010100020001020000v=516'],
      ['dash.test', '%%010100020101020000v=516'],
      [
        'x.test',
        "%%010100050201020167The domain the test environment is running on isn't permitted. Please contact the " +
          `test provider. For more information, or to contact us click here.${HELP}/ombrel/support/ec_502.html?url=x.test`,
      ],
      [
        'l.test',
        '%%010100050301020143You have reached the test limit set by the server. Contact your provider to learn ' +
          `more. To read more about this click here.${HELP}/ombrel/support/ec_511.html`,
      ],
      ['q.test', '%%010100050401020000Unknown Mayhost Response'],
      ['bare.test', '%%010100050401020000Unknown Mayhost Response'],
      ['other.test', `%%010100050501020155${NOT_PERMITTED}${HELP}/ombrel/support/ec_515.html`],
    ];
    const page = await openPage(agent.port);
    for (const [host, want] of cases) {
      page.send(permissionRequest(host));
      assert.equal(await page.next(), want, host);
    }
    // The port of the host asked about never reaches the site.
    page.send(permissionRequest(`star.test:${sitePort}`));
    assert.equal(await page.next(), '%%010100020001020000v=516');
    assert.ok(siteRequests.includes('/spindra/maysite?dh=star.test&cci=yes'), siteRequests.join('\n'));
    page.close();
  }));

test('commands that need a permitted site are ignored before it', () =>
  withAgent(async (agent) => {
    fs.writeFileSync(path.join(agent.dir, 'test.txt'), 'contents of test.txt');
    const page = await openPage(agent.port);
    page.send(pageMessage('11', 0, '', '/spindra/go.php'));
    page.send(pageMessage('12', 0, '', 'testtype=Speed'));
    page.send(pageMessage('13', 0));
    page.send(pageMessage('14', 0, '1', '5'));
    page.send(pageMessage('16', 0, '', '/spindra/go.php?a=b'));
    // A refused answer supplied by the page does not permit either.
    page.send(pageMessage('15', 0, 'bare.test', 'bare.test'));
    assert.equal(await page.next(), '%%010100050401020000Unknown Mayhost Response');
    await page.nothingFor(300);

    page.send(pageMessage('15', 0, 'bare.test-', 'bare.test'));
    assert.equal(await page.next(), '%%010100020101020000v=516');
    page.send(pageMessage('13', 0));
    assert.equal(await page.next(), 'contents of test.txt');
    const started = Date.now();
    page.send(pageMessage('14', 0, '200', '42'));
    assert.equal(await page.next(), '%%01010011001402000042');
    assert.ok(Date.now() - started >= 190);
    page.close();
  }));

test('forwarded requests: chunks, hexadecimal, failures, encoded query', () =>
  withAgent(async (agent) => {
    const page = await permittedPage(agent);

    page.send(pageMessage('11', 0, '', '/spindra/big.txt'));
    const starts = [];
    for (let i = 0; i < 3; i++) {
      const m = await page.next(15000);
      const end = Number(m.slice(17, 20));
      const meta = new URLSearchParams(m.slice(20, end));
      assert.equal(meta.get('msgtype'), 'filedata');
      assert.equal(meta.get('filename'), '/spindra/big.txt');
      assert.equal(meta.get('format'), 'string');
      assert.equal(meta.get('length'), String(BIG));
      assert.equal(meta.get('eof'), i === 2 ? 'yes' : 'no');
      assert.ok(m.endsWith('&data=' + m.slice(end)));
      assert.equal(m.length - end, Number(meta.get('chunksize')));
      starts.push(Number(meta.get('chunkstart')));
    }
    assert.deepEqual(starts, [0, 5_000_000, 10_000_000]);

    page.send(pageMessage('11', 0, '', '/spindra/data.dat'));
    const bin = await page.next();
    assert.ok(
      bin.endsWith('&format=binary&length=5&chunkstart=0&chunksize=5&eof=yes&data=004180FF0A'),
      bin,
    );

    page.send(pageMessage('11', 0, '', '/spindra/initiate.js'));
    assert.equal(await page.next(), `%%010100050401020155${NOT_PERMITTED}${HELP}/ombrel/support/ec_515.html`);

    page.send(pageMessage('11', 0, '', '/spindra/lib/nothere.js'));
    const text = 'nothere.js failed to resolve (404). Click for further help.';
    assert.equal(
      await page.next(),
      `%%010100051001020${String(text.length + 20).padStart(3, "0")}${text}${HELP}/ombrel/support/ec_503.html?file=404;nothere.js`,
    );

    page.send(pageMessage('16', 0, '', '/spindra/go.php?x=1 2&y=/z'));
    const went = await page.next();
    assert.ok(went.endsWith('&data=went'), went);
    assert.ok(siteRequests.includes('/spindra/go.php?x%3D1+2%26y%3D/z'), siteRequests.join('\n'));
    page.close();
  }));

test('an unknown test type is answered as an empty completed test', () =>
  withAgent(async (agent) => {
    const page = await permittedPage(agent);
    page.send(pageMessage('12', 0, '', 'testtype=Speed&testto=127.0.0.1&sid=1'));
    assert.equal(await page.next(), '%%010100010201020000');
    assert.equal(await page.next(), '%%010100010701020000');
    assert.equal(await page.next(), '%%010100012001020000');
    page.send(pageMessage('08', 0));
    assert.equal(await page.next(), '%%0101001100080200000013');
    page.close();
  }));

test('a page that goes away during a forwarded request costs nothing', () =>
  withAgent(async (agent) => {
    const page = await permittedPage(agent);
    page.send(pageMessage('11', 0, '', '/spindra/big.txt'));
    page.close();
    await new Promise((r) => setTimeout(r, 500));
    const other = await openPage(agent.port);
    other.send(pageMessage('99', 999));
    assert.equal(await other.next(), '%%0101000999010200005.67');
    await other.nothingFor(500);
    other.close();
  }));

test('an idle session expires and loses its permission', () =>
  withAgent(
    async (agent) => {
      const page = await permittedPage(agent);
      page.send(pageMessage('14', 0, '0', '1'));
      assert.equal(await page.next(), '%%0101001100140200001');
      await new Promise((r) => setTimeout(r, 1200));
      // Any other lookup sweeps out the idle session.
      const other = await openPage(agent.port);
      other.send(pageMessage('08', 0));
      await other.next();
      page.send(pageMessage('14', 0, '0', '2'));
      await page.nothingFor(300);
      other.close();
      page.close();
    },
    { OMBREL_SESSION_EXPIRY_MS: '1000' },
  ));

test(
  'a page that goes away during a test costs nothing',
  { skip: requirePrerequisites([!testServerBin && 'OMBREL_TESTSERVER_BIN']) },
  () =>
    withAgent(async (agent) => {
      const server = await startTestServer();
      const httpPort = server.port;
      try {
        const page = await permittedPage(agent);
        page.send(pageMessage('12', 0, '', `testtype=speed&testto=127.0.0.1:${httpPort}&sid=gone&testtime=2000`));
        for (;;) {
          const m = await page.next(15000);
          if (m.startsWith('%%010100010401020023')) break;
        }
        page.close();
        const closedAt = Date.now();

        // Nobody reads the results of a gone page: its test ends within a
        // second and posts no report. Another page meanwhile is told only its
        // own status, never the gone page's, and gets nothing of its test.
        const other = await openPage(agent.port);
        while (!/Page closed on socket \d+: test ended/.test(agent.log())) {
          assert.ok(Date.now() - closedAt < 1500, `the test outlived its page:\n${agent.log()}`);
          await new Promise((r) => setTimeout(r, 50));
        }
        other.send(pageMessage('08', 0));
        assert.equal(await other.next(), '%%0101001100080200000000');
        await new Promise((r) => setTimeout(r, 3000));
        const list = JSON.parse((await httpGet(`${server.origin}/api/reports`)).body);
        assert.equal(list.find((r) => r.fields.sid === 'gone') ?? null, null,
          'the test of the page that went away posted a report');
        await other.nothingFor(300);
        other.close();
      } finally {
        await server.stop();
      }
    }),
);
