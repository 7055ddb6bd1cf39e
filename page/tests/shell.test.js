'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { load, flush, MAC } = require('./fixture');

test('marks the document element for each shell', async (t) => {
  const cases = [
    { name: 'macOS', shell: MAC, native: 'macos', titlebar: null },
    { name: 'no shell global', shell: null, native: 'macos', titlebar: null },
    { name: 'custom title bar', shell: { os: 'windows', customTitlebar: true }, native: 'windows', titlebar: 'custom' },
    { name: 'system title bar', shell: { os: 'windows', customTitlebar: false }, native: 'windows', titlebar: null },
    { name: 'custom flag off Windows', shell: { os: 'macos', customTitlebar: true }, native: 'macos', titlebar: null },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const root = load({ shell: c.shell }).document.documentElement;
      assert.equal(root.getAttribute('data-native'), c.native);
      assert.equal(root.getAttribute('data-titlebar'), c.titlebar);
    });
  }
});

test('marks a document element that appears after the script ran', async () => {
  const f = load({ shell: { os: 'windows', customTitlebar: true }, noRoot: true });
  assert.equal(f.document.documentElement, null);
  f.document.appendChild(f.document.createElement('html'));
  await flush();
  assert.equal(f.document.documentElement.getAttribute('data-native'), 'windows');
  assert.equal(f.document.documentElement.getAttribute('data-titlebar'), 'custom');
  assert.ok(f.document.getElementById('velsor-caption'), 'caption buttons wait for the element too');
});

test('a page without a usable command object gets only the mark', async (t) => {
  const cases = [
    { name: 'no command object', ipc: false },
    { name: 'no invoke function', setup: (w) => { w.__VELSOR_IPC__ = { invoke: 'nope' }; } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const sentinel = function PageNotification() {};
      const f = load({
        ipc: c.ipc,
        shell: { ...MAC, locked: true },
        storage: { 'velsor:locked': '1' },
        setup: (w) => { w.Notification = sentinel; if (c.setup) c.setup(w); },
      });
      await f.loaded();
      await flush();
      assert.equal(f.document.documentElement.getAttribute('data-native'), 'macos');
      assert.equal(f.lockHost(), null);
      assert.equal(f.document.documentElement.hasAttribute('data-velsor-locked'), false);
      assert.equal(f.window.Notification, sentinel);
      const seen = [];
      f.window.addEventListener('keydown', () => seen.push('keydown'));
      f.document.body.dispatchEvent(new f.window.KeyboardEvent('keydown', { bubbles: true }));
      assert.deepEqual(seen, ['keydown']);
    });
  }
});

test('a second run in the same document does nothing', async () => {
  const f = load({ storage: { 'velsor:locked': '1' }, answers: { lock_status: () => new Promise(() => {}) } });
  await f.loaded();
  await flush();
  const notification = f.window.Notification;
  const before = f.names();
  f.run();
  await flush();
  assert.deepEqual(f.names(), before);
  assert.equal(f.window.Notification, notification);
  assert.equal(f.document.querySelectorAll('#velsor-lock').length, 1);
  assert.equal(f.document.querySelectorAll('#velsor-lock-style').length, 1);
  f.clock.now += 10_000;
  f.native({ type: 'lock', locked: false });
  f.window.dispatchEvent(new f.window.Event('mousemove'));
  f.window.dispatchEvent(new f.window.Event('mousemove'));
  assert.equal(f.count('lock_activity'), 1, 'one set of listeners only');
});
