'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { load, flush } = require('./fixture');

const WINDOWS = { os: 'windows', version: '1.0.9', customTitlebar: true, locked: false };

function caption(f) {
  const host = f.document.getElementById('velsor-caption');
  const shadow = f.shadow(host);
  const [min, max, close] = shadow.querySelectorAll('button');
  return { host, shadow, min, max, close };
}

test('only a custom title bar draws the caption buttons', async (t) => {
  for (const shell of [{ ...WINDOWS, customTitlebar: false }, { os: 'macos', customTitlebar: true }]) {
    await t.test(`${shell.os}, customTitlebar ${shell.customTitlebar}`, () => {
      const f = load({ shell });
      assert.equal(f.document.getElementById('velsor-caption'), null);
      assert.equal(f.count('win_is_maximized'), 0);
    });
  }
});

test('the caption buttons drive the window', async () => {
  let maximized = true;
  const f = load({ shell: WINDOWS, answers: { win_is_maximized: () => maximized } });
  const { host, shadow, min, max, close } = caption(f);
  assert.equal(host.parentNode, f.document.documentElement);
  assert.match(host.style.zIndex, /2147483647/);
  assert.equal(shadow.querySelector('[role="group"]').getAttribute('aria-label'), 'Window controls');
  assert.deepEqual([min, max, close].map((b) => b.getAttribute('aria-label')), ['Minimize', 'Maximize', 'Close']);
  assert.equal(f.count('win_is_maximized'), 1, 'read at start');
  await flush();
  assert.equal(max.getAttribute('aria-label'), 'Restore');

  min.click();
  close.click();
  maximized = false;
  max.click();
  await flush();
  assert.deepEqual(f.names().slice(-4), ['win_minimize', 'win_close', 'toggle_maximize', 'win_is_maximized']);
  assert.equal(max.getAttribute('aria-label'), 'Maximize');
});

test('the maximize state is read 80 ms after the last resize', () => {
  const f = load({ shell: WINDOWS });
  const resize = () => f.window.dispatchEvent(new f.window.Event('resize'));
  resize();
  f.advance(50);
  resize();
  f.advance(79);
  assert.equal(f.count('win_is_maximized'), 1);
  f.advance(1);
  assert.equal(f.count('win_is_maximized'), 2);
});

test('without the lock overlay the page still gets its notifications and no lock commands', async () => {
  const f = load({ shell: WINDOWS });
  await f.loaded();
  await flush();
  new f.window.Notification('hello');
  assert.deepEqual(f.names().filter((n) => !n.startsWith('win_')), ['notification_permission', 'notify']);
});
