// The demo page's DHCP request and its reading of the DHCP result, checked
// against the agent's own parameter rule and result format.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { agentGetParam, interpret, parseAgentMessage } from '../web/js/agent-protocol.js';
import { dhcpTestQuery, optionCodes } from '../web/js/kinds/dhcp.js';

const base = { server: '127.0.0.1:8080', sid: 'web-1', options: '1+3+6', retries: 2, waitSeconds: 4, iface: '' };

test('every DHCP parameter reads back as the agent reads it', () => {
  const cases = [
    { params: base, want: { testtype: 'dhcp', testto: '127.0.0.1:8080', retry: '2', timeo: '4', options: '1+3+6', iface: '' } },
    { params: { ...base, options: '', retries: 0, waitSeconds: 60, iface: 'veth-c.1' }, want: { retry: '0', timeo: '60', options: '', iface: 'veth-c.1' } },
  ];
  for (const c of cases) {
    const q = dhcpTestQuery(c.params);
    for (const [name, value] of Object.entries(c.want)) assert.equal(agentGetParam(q, name, ''), value, `${name} in ${q}`);
  }
});

test('the page refuses what the agent would refuse', () => {
  const cases = [
    { options: '1,3' }, { options: '0' }, { options: '255' }, { options: '3+x' }, { options: Array(256).fill('1').join('+') },
    { retries: 10 }, { retries: -1 }, { waitSeconds: 0 }, { waitSeconds: 61 }, { iface: 'a/b' }, { iface: 'abcdefghijklmnop' },
    { server: 'bad host' }, { sid: 'a&b' },
  ];
  for (const c of cases) assert.throws(() => dhcpTestQuery({ ...base, ...c }), undefined, JSON.stringify(c));
});

test('the result message reads as the offer and the two option lists', () => {
  const ev = interpret(parseAgentMessage('%%010100010701020000100&ip=1&optreq=1+3+6&optrec=53+54+1+3+6'));
  assert.equal(ev.type, 'result');
  assert.equal(ev.fields.ip, '1');
  assert.deepEqual(optionCodes(ev.fields.optreq), [1, 3, 6]);
  assert.deepEqual(optionCodes(ev.fields.optrec), [53, 54, 1, 3, 6]);
  assert.deepEqual(optionCodes('-1'), []);
  assert.deepEqual(optionCodes(''), []);
  const ids = interpret(parseAgentMessage('%%020100012001020000&repid=12'));
  assert.deepEqual([ids.type, ids.ids], ['report', ['12']]);
});
