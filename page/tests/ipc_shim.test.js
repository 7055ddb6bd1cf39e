// The page's command object: how it puts a sliced bytes answer together from the bridge's
// replies. The bridge is played by the test, through the same DOM events.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');

const SHIM = fs.readFileSync(
  path.join(__dirname, '..', '..', 'src', 'platform', 'linux', 'scripts', 'ipc_shim.js'), 'utf8')
  .replace('/*PREFIXES*/', JSON.stringify(['https://velsor.example/']));

// A page with the shim and a bridge that records each call and answers as the test says.
function page() {
  const dom = new JSDOM('<!doctype html><p>mail</p>', {
    url: 'https://velsor.example/inbox',
    runScripts: 'outside-only',
  });
  const { window } = dom;
  const calls = [];
  window.document.addEventListener('velsor-ipc:call', (e) => calls.push(JSON.parse(e.detail)));
  window.eval(SHIM);
  window.document.dispatchEvent(new window.CustomEvent('velsor-ipc:ready'));
  const reply = (m) => window.document.dispatchEvent(
    new window.CustomEvent('velsor-ipc:reply', { detail: JSON.stringify(m) }));
  // Settles to what the call gave, or what it was refused with.
  const invoke = (name) => window.__VELSOR_IPC__.invoke(name, {}).then(
    (value) => ({ value: Array.from(value) }), (error) => ({ error }));
  return { calls, reply, invoke };
}

const part = (bytes) => 'b' + Buffer.from(bytes).toString('base64');

test('a sliced answer resolves as its bytes once every slice has come', async () => {
  const p = page();
  const got = p.invoke('service_file');
  const id = p.calls[0].id;
  p.reply({ id, ok: true, size: 5 });
  p.reply({ id, ok: true, part: part([1, 2, 3]) });
  p.reply({ id, ok: true, part: part([4, 5]) });
  p.reply({ id, ok: true, end: true });
  assert.deepStrictEqual(await got, { value: [1, 2, 3, 4, 5] });
});

test('a sliced answer that does not add up is refused, never resolved short', async () => {
  const cases = {
    'its end before all its bytes': [{ size: 5 }, { part: part([1, 2, 3]) }, { end: true }],
    'its end with no slice': [{ size: 2 }, { end: true }],
    'more bytes than its size': [{ size: 2 }, { part: part([1, 2, 3]) }, { end: true }],
    'a slice before its size': [{ part: part([1]) }, { size: 1 }, { end: true }],
    'a slice that is not bytes': [{ size: 1 }, { part: 'j1' }, { end: true }],
    'its size twice': [{ size: 1 }, { size: 1 }, { part: part([1]) }, { end: true }],
  };
  for (const [what, replies] of Object.entries(cases)) {
    const p = page();
    const got = p.invoke('service_file');
    const id = p.calls[0].id;
    for (const m of replies) p.reply({ id, ok: true, ...m });
    assert.deepStrictEqual(await got, { error: 'invalid answer' }, what);
  }
});

test('slices of answers under way together stay with their own call', async () => {
  const p = page();
  const first = p.invoke('service_file');
  const second = p.invoke('service_file');
  const [a, b] = p.calls.map((c) => c.id);
  p.reply({ id: a, ok: true, size: 2 });
  p.reply({ id: b, ok: true, size: 3 });
  p.reply({ id: b, ok: true, part: part([7, 8]) });
  p.reply({ id: a, ok: true, part: part([1, 2]) });
  p.reply({ id: a, ok: true, end: true });
  p.reply({ id: b, ok: true, part: part([9]) });
  p.reply({ id: b, ok: true, end: true });
  assert.deepStrictEqual(await first, { value: [1, 2] });
  assert.deepStrictEqual(await second, { value: [7, 8, 9] });
});
