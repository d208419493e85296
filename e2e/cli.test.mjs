// ombrel-cli from a shell's point of view: each kind against the real test
// server on loopback, the JSON document checked against docs/cli.schema.json
// and against the report the server stored, the exit status of each ending,
// and the progress bar only where a person watches a terminal.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { freePort, requirePrerequisites, sourceDir, startTestServer, testServerBin } from './lib/procs.mjs';
import { httpGet } from './lib/http.mjs';
import { labSkip, runLab } from './lib/lab.mjs';

const cliBin = process.env.OMBREL_CLI_BIN;
const skip = requirePrerequisites([!cliBin && 'OMBREL_CLI_BIN', !testServerBin && 'OMBREL_TESTSERVER_BIN']);
const schema = path.join(sourceDir, 'docs', 'cli.schema.json');

let server;
before(async () => {
  if (skip) return;
  server = await startTestServer();
});
after(async () => {
  await server?.stop();
});

// Runs a program to its end: status, standard output and standard error.
function run(bin, args, { input, timeoutMs = 120000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(bin, args, { stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    const timer = setTimeout(() => { child.kill('SIGKILL'); reject(new Error(`${bin} ${args.join(' ')} did not end`)); }, timeoutMs);
    child.on('error', reject);
    child.on('close', (status) => { clearTimeout(timer); resolve({ status, out, err }); });
    if (input !== undefined) {
      // A program that ends before it reads its input is judged by its status, not by the pipe.
      child.stdin.on('error', () => {});
      child.stdin.end(input);
    }
  });
}

const cli = (args, options) => run(cliBin, args, options);

// Checks a document against the schema with Debian's python3-jsonschema.
async function assertSchema(text) {
  const check = [
    'import json, sys, jsonschema',
    `schema = json.load(open(${JSON.stringify(schema)}))`,
    'jsonschema.Draft202012Validator.check_schema(schema)',
    'jsonschema.Draft202012Validator(schema).validate(json.loads(sys.stdin.read()))',
  ].join('\n');
  const r = await run('python3', ['-c', check], { input: text });
  assert.equal(r.status, 0, `document does not fit the schema:\n${r.err}\n${text.slice(0, 2000)}`);
}

async function runJson(args) {
  const r = await cli([...args, '--json']);
  assert.equal(r.err, '', 'nothing on standard error without a terminal');
  await assertSchema(r.out);
  return { ...r, doc: JSON.parse(r.out) };
}

async function storedReport(id) {
  const stored = await httpGet(`${server.origin}/api/reports/${id}`);
  assert.equal(stored.status, 200, `report ${id}: ${stored.body.slice(0, 200)}`);
  return JSON.parse(stored.body);
}

test('every kind runs against the test server, fits the schema and names its stored report', { skip, timeout: 300000 }, async (t) => {
  const open = await freePort();
  const kinds = [
    { args: ['speed', '--duration', '1000', '--rtt-count', '1'], check: (doc) => {
      assert.deepEqual(doc.results.map((r) => r.direction), ['download', 'upload']);
      for (const r of doc.results) {
        assert.ok(r.figures.throughput_kbps > 0, `throughput ${r.figures.throughput_kbps}`);
        assert.equal(String(r.figures.throughput_kbps), r.fields.bw);
      }
    } },
    { args: ['capacity', '--max-rate', '2000', '--confirmations', '1'], check: (doc) => {
      assert.deepEqual(doc.results.map((r) => r.direction), ['download', 'upload']);
      for (const r of doc.results) assert.ok(r.figures.capacity_kbps > 0);
    } },
    { args: ['firewall', '--ports', `+${open}/0/tcp/1+${server.port}/0/tcp/1+`], check: (doc) => {
      assert.equal(doc.results.length, 1);
      assert.equal(doc.results[0].figures.open_ports, 1);
      assert.equal(doc.results[0].figures.blocked_ports, 1);
      assert.equal(doc.results[0].fields.op, `${open}:TCP`);
    } },
    { args: ['route', '--pings', '1'], check: (doc) => {
      assert.deepEqual(doc.results.map((r) => r.direction).sort(), ['from_server', 'to_server']);
      for (const r of doc.results) assert.match(r.fields.hopdata, /127\.0\.0\.1/);
    } },
    { args: ['voip', '--duration', '2'], check: (doc) => {
      const r = doc.results[0];
      assert.ok(r.figures.mos_up > 1 && r.figures.mos_down > 1, `MOS ${r.figures.mos_up}/${r.figures.mos_down}`);
    } },
    { args: ['efficiency', '--duration', '1000'], check: (doc) => {
      assert.ok(doc.results.length >= 1);
      assert.ok(doc.results[0].figures.throughput_kbps > 0);
    } },
  ];
  for (const kind of kinds) {
    await t.test(kind.args[0], async () => {
      const { status, doc } = await runJson([...kind.args, '--server', server.hostPort]);
      assert.equal(status, 0, JSON.stringify(doc).slice(0, 500));
      assert.equal(doc.kind, kind.args[0]);
      assert.equal(doc.state, 'complete');
      assert.equal(doc.error, null);
      assert.ok(Date.parse(doc.end_time) >= Date.parse(doc.start_time));
      assert.ok(Number.isInteger(doc.report_id), `report id ${doc.report_id}`);
      kind.check(doc);
      await storedReport(doc.report_id);
    });
  }
});

test('the exit status tells complete, failed and bad usage or unreachable apart', { skip, timeout: 120000 }, async () => {
  const closed = await freePort();
  const cases = [
    { name: 'complete', args: ['voip', '--server', server.hostPort, '--duration', '1', '--json'], status: 0, state: 'complete' },
    // More ports than a page may ask for: the test object refuses it, the test fails.
    { name: 'refused by the test', args: ['firewall', '--server', server.hostPort, '--ports', '1/2000/tcp/1', '--json'], status: 1, state: 'failed' },
    { name: 'unreachable server', args: ['speed', '--server', `127.0.0.1:${closed}`, '--duration', '500', '--json'], status: 2, state: 'failed' },
    { name: 'unknown kind', args: ['ping', '--server', server.hostPort], status: 2 },
    { name: 'no server', args: ['speed'], status: 2 },
    { name: 'beyond the page bound', args: ['speed', '--server', server.hostPort, '--duration', '120001'], status: 2 },
    { name: 'key smuggled into a value', args: ['firewall', '--server', server.hostPort, '--ports', '80/80/tcp/1&testtype=dhcp'], status: 2 },
    { name: 'dhcp interface no system could have', args: ['dhcp', '--interface', 'not an interface'], status: 2 },
    { name: 'dhcp retries beyond the bound', args: ['dhcp', '--retries', '10'], status: 2 },
    { name: 'help', args: ['speed', '--help'], status: 0 },
  ];
  for (const c of cases) {
    const r = await cli(c.args);
    assert.equal(r.status, c.status, `${c.name}: ${r.out}${r.err}`);
    if (c.state) {
      await assertSchema(r.out);
      const doc = JSON.parse(r.out);
      assert.equal(doc.state, c.state, c.name);
      assert.equal(doc.error === null, c.state === 'complete', c.name);
    } else if (c.status === 2) {
      assert.match(r.err, /^ombrel-cli: /, `${c.name}: says why on standard error`);
      assert.equal(r.out, '', `${c.name}: nothing on standard output`);
    }
  }
});

test('help lists every option with its unit, default and bounds', { skip }, async () => {
  const r = await cli(['speed', '--help']);
  assert.equal(r.status, 0);
  assert.match(r.out, /--duration N\s+length of each direction's transfer\n\s+1\.\.120000 ms, default 8000/);
  assert.match(r.out, /--direction WORD[^\n]*\n\s+both\|down\|up, default both/);
  const overview = await cli(['--help']);
  for (const kind of ['speed', 'capacity', 'firewall', 'dhcp', 'route', 'voip', 'efficiency']) {
    assert.match(overview.out, new RegExp(`^  ${kind} `, 'm'));
  }
});

test('a terminal gets a progress bar with the current rate, a pipe gets none', { skip, timeout: 120000 }, async () => {
  const args = ['speed', '--server', server.hostPort, '--duration', '2000', '--direction', 'down'];
  const quote = (s) => `'${s.replace(/'/g, "'\\''")}'`;
  // script(1) gives the program a pseudo-terminal for both of its outputs.
  const tty = await run('script', ['-qec', [cliBin, ...args].map(quote).join(' '), '/dev/null']);
  assert.equal(tty.status, 0, tty.out);
  assert.match(tty.out, /\r\[#*\.*\] +\d+%  \d+\.\d Mbit\/s download/, 'bar with percent and rate');
  assert.match(tty.out, /speed test against .*: complete/);

  const piped = await cli(args);
  assert.equal(piped.status, 0);
  assert.equal(piped.err, '', 'no progress into a pipe');
  assert.ok(!piped.out.includes('\r'), 'the summary holds no progress');
  assert.match(piped.out, /^speed test against 127\.0\.0\.1:\d+: complete\n  download:\n    throughput: \d+ kbit\/s/);
});

test('dhcp: in a client namespace with dnsmasq answering, the offer and its options reach the document', {
  skip: skip || labSkip(), timeout: 120000,
}, async (t) => {
  const stdout = runLab(t, 'dhcp_lab.sh', ['cli'], 110000);
  if (stdout === null) return;
  const line = /^CLI (.*)$/m.exec(stdout);
  assert.ok(line, stdout);
  await assertSchema(line[1]);
  const doc = JSON.parse(line[1]);
  assert.equal(doc.kind, 'dhcp');
  assert.equal(doc.state, 'complete', doc.error);
  assert.equal(doc.server, null);
  const [r] = doc.results;
  assert.equal(r.figures.offers, 1, JSON.stringify(r.fields));
  assert.equal(r.fields.optreq, '1+3+6+15+28+51+54');
  const received = r.fields.optrec.split('+');
  assert.ok(received.includes('3') && received.includes('6'), `router and DNS among ${r.fields.optrec}`);
});
