'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { load, deferred, flush, MAC } = require('./fixture');

const PENDING = () => new Promise(() => {});
const status = (locked) => ({ available: true, biometrics: false, minutes: 5, enabled: true, choices: [1, 2, 5, 15, 30, 60], locked });

function key(f, type, target) {
  const e = new f.window.KeyboardEvent(type, { key: 'a', bubbles: true, cancelable: true, composed: true });
  (target || f.document.body).dispatchEvent(e);
  return e;
}

test('a lock event draws the overlay and an unlock event removes it', async () => {
  const f = load({ answers: { lock_status: PENDING } });
  const { document, window } = f;
  const root = document.documentElement;

  f.native({ type: 'menu', id: 'lock-now' });
  assert.equal(f.lockHost(), null, 'other event types are left to the web application');

  f.native({ type: 'lock', locked: true });
  const host = f.lockHost();
  assert.ok(host);
  assert.equal(host.parentNode, root, 'outside the blurred, inert body');
  assert.match(host.style.cssText, /position: fixed/);
  assert.match(host.style.zIndex, /2147483646/);
  assert.equal(root.getAttribute('data-velsor-locked'), '');
  assert.equal(document.body.inert, true);
  assert.match(document.getElementById('velsor-lock-style').textContent, /\[data-velsor-locked\] body\{filter:blur\(26px\)!important/);
  assert.equal(window.sessionStorage.getItem('velsor:locked'), '1');

  const shadow = f.shadow(host);
  assert.equal(host.shadowRoot, null, 'the shadow root is closed');
  const dialog = shadow.querySelector('[role="dialog"]');
  assert.equal(dialog.getAttribute('aria-modal'), 'true');
  assert.equal(dialog.getAttribute('aria-label'), 'Velsor Inbox is locked');
  assert.match(dialog.textContent, /^Velsor Inbox is lockedUnlock with your login password\.Unlock$/);
  assert.equal(shadow.activeElement, f.unlockButton());
  assert.equal(f.messageLine().textContent, '');

  f.native({ type: 'lock', locked: true });
  assert.equal(document.querySelectorAll('#velsor-lock').length, 1);
  assert.equal(document.querySelectorAll('#velsor-lock-style').length, 1);

  f.native({ type: 'lock', locked: false });
  assert.equal(f.lockHost(), null);
  assert.equal(root.hasAttribute('data-velsor-locked'), false);
  assert.equal(document.body.inert, false);
  assert.equal(window.sessionStorage.getItem('velsor:locked'), '0');

  host.remove();
  f.native({ type: 'lock', locked: true });
  assert.ok(f.lockHost() && f.lockHost() !== host, 'a fresh overlay each time');
});

test('the drag strip moves the window on a primary press only', () => {
  const f = load({ storage: { 'velsor:locked': '1' }, answers: { lock_status: PENDING } });
  const strip = f.shadow(f.lockHost()).querySelector('.drag');
  strip.dispatchEvent(new f.window.MouseEvent('mousedown', { button: 2, bubbles: true }));
  assert.equal(f.count('start_drag'), 0);
  strip.dispatchEvent(new f.window.MouseEvent('mousedown', { button: 0, bubbles: true }));
  assert.equal(f.count('start_drag'), 1);
});

test('no key reaches the page while locked', () => {
  const f = load({ answers: { lock_status: PENDING } });
  const seen = [];
  for (const type of ['keydown', 'keyup', 'keypress']) {
    for (const target of [f.window, f.document, f.document.body]) {
      target.addEventListener(type, () => seen.push(type), true);
      target.addEventListener(type, () => seen.push(type));
    }
  }

  f.native({ type: 'lock', locked: true });
  for (const type of ['keydown', 'keypress', 'keyup']) {
    assert.equal(key(f, type).defaultPrevented, true);
  }
  assert.deepEqual(seen, []);

  // Keys on the overlay itself still work its button, and still reach no page listener.
  const e = key(f, 'keydown', f.unlockButton());
  assert.equal(e.defaultPrevented, false);
  assert.deepEqual(seen, []);

  f.native({ type: 'lock', locked: false });
  seen.length = 0;
  assert.equal(key(f, 'keyup').defaultPrevented, false);
  assert.equal(seen.length, 6);
});

test('unlocking through the button', async (t) => {
  const cases = [
    { name: 'confirmed', answer: true, locked: false, message: null },
    { name: 'cancelled', answer: false, locked: true, message: '' },
    { name: 'error text', answer: { reject: 'Authentication is not available.' }, locked: true, message: 'Authentication is not available.' },
    { name: 'error object', answer: { reject: { message: 'prompt failed' } }, locked: true, message: 'prompt failed' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const answer = deferred();
      const f = load({
        storage: { 'velsor:locked': '1' },
        answers: { lock_status: PENDING, lock_unlock: () => answer.promise },
      });
      const button = f.unlockButton();
      f.messageLine().textContent = 'old';
      button.click();
      assert.equal(button.disabled, true);
      button.click();
      assert.equal(f.count('lock_unlock'), 1, 'one prompt at a time');

      if (c.answer && typeof c.answer === 'object') answer.reject(c.answer.reject);
      else answer.resolve(c.answer);
      await flush();

      assert.equal(f.lockHost() !== null, c.locked);
      assert.equal(f.window.sessionStorage.getItem('velsor:locked'), c.locked ? '1' : '0');
      if (c.locked) {
        assert.equal(f.messageLine().textContent, c.message);
        assert.equal(f.unlockButton().disabled, false);
        button.click();
        assert.equal(f.count('lock_unlock'), 2, 'the button works again');
      }
    });
  }
});

test('an early lock covers the page before the first lock status', async (t) => {
  const cases = [
    { name: 'stored locked, shell locked', storage: '1', shellLocked: true, locked: true },
    { name: 'stored locked, shell unlocked', storage: '1', shellLocked: false, locked: true },
    { name: 'nothing stored, shell locked', storage: null, shellLocked: true, locked: true },
    { name: 'stored unlocked, shell locked', storage: '0', shellLocked: true, locked: false },
    { name: 'nothing stored, shell unlocked', storage: null, shellLocked: false, locked: false },
    { name: 'storage unavailable, shell locked', url: 'about:blank', shellLocked: true, locked: true },
    { name: 'storage unavailable, shell unlocked', url: 'about:blank', shellLocked: false, locked: false },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const f = load({
        url: c.url,
        shell: { ...MAC, locked: c.shellLocked },
        storage: c.storage === null || c.storage === undefined ? {} : { 'velsor:locked': c.storage },
        answers: { lock_status: PENDING },
      });
      assert.equal(f.lockHost() !== null, c.locked);
      assert.equal(f.document.body.inert === true, c.locked);
    });
  }
});

test('the first lock status corrects the early lock without prompting', async (t) => {
  const cases = [
    { name: 'unlocked answer', answer: status(false), locked: false },
    { name: 'locked answer', answer: status(true), locked: true },
    { name: 'failed call', answer: { reject: 'state not managed' }, locked: true },
    { name: 'answer without a lock state', answer: {}, locked: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const f = load({ storage: { 'velsor:locked': '1' }, answers: { lock_status: c.answer } });
      assert.ok(f.lockHost());
      assert.equal(f.count('lock_status'), 0, 'asked once the content has loaded');
      await f.loaded();
      await flush();
      assert.equal(f.count('lock_status'), 1);
      assert.equal(f.lockHost() !== null, c.locked);
      assert.equal(f.count('lock_unlock'), 0);
    });
  }
});

test('a script that runs after loading asks for the lock status at once', async () => {
  const f = load({ ready: true, answers: { lock_status: status(true) } });
  await f.loaded();
  f.run();
  assert.equal(f.count('lock_status'), 1);
  await flush();
  assert.ok(f.lockHost());
});

test('an early lock waits for the document element', async () => {
  const f = load({ noRoot: true, storage: { 'velsor:locked': '1' }, answers: { lock_status: PENDING } });
  const html = f.document.appendChild(f.document.createElement('html'));
  await flush();
  assert.equal(f.lockHost().parentNode, html);
  assert.equal(html.getAttribute('data-velsor-locked'), '');
});

test('an early lock made before the body existed is finished when the content has loaded', async () => {
  const f = load({
    storage: { 'velsor:locked': '1' },
    answers: { lock_status: PENDING },
    setup: (w) => { w.document.head.remove(); w.document.body.remove(); },
  });
  const { document } = f;
  assert.ok(f.lockHost());
  assert.equal(document.getElementById('velsor-lock-style'), null);
  document.documentElement.appendChild(document.createElement('head'));
  const body = document.documentElement.appendChild(document.createElement('body'));
  await f.loaded();
  assert.equal(body.inert, true);
  assert.ok(document.getElementById('velsor-lock-style'));
  assert.equal(document.querySelectorAll('#velsor-lock').length, 1);
});

test('coming to the front reads the lock and prompts when locked', async (t) => {
  const cases = [
    { name: 'focus, locked', fire: (f) => f.window.dispatchEvent(new f.window.Event('focus')), locked: true, prompts: 1 },
    { name: 'focus, unlocked', fire: (f) => f.window.dispatchEvent(new f.window.Event('focus')), locked: false, prompts: 0 },
    { name: 'visible, locked', fire: (f) => f.document.dispatchEvent(new f.window.Event('visibilitychange')), locked: true, prompts: 1 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const f = load({ answers: { lock_status: status(c.locked), lock_unlock: PENDING } });
      await f.loaded();
      await flush();
      assert.equal(f.count('lock_unlock'), 0);
      c.fire(f);
      await flush();
      assert.equal(f.count('lock_status'), 2);
      assert.equal(f.lockHost() !== null, c.locked);
      assert.equal(f.count('lock_unlock'), c.prompts);
    });
  }
});

test('the focus that a closing prompt gives back does not reopen it', async () => {
  let unlock = deferred();
  const f = load({ answers: { lock_status: status(true), lock_unlock: () => unlock.promise } });
  await f.loaded();
  await flush();
  const focus = () => f.window.dispatchEvent(new f.window.Event('focus'));
  const blur = () => f.window.dispatchEvent(new f.window.Event('blur'));

  f.unlockButton().click();
  blur();
  unlock.resolve(false);
  await flush();
  focus();
  await flush();
  assert.equal(f.count('lock_unlock'), 1);
  assert.equal(f.count('lock_status'), 2, 'the state is still read');

  unlock = deferred();
  blur();
  focus();
  await flush();
  assert.equal(f.count('lock_unlock'), 2, 'a later return to the window prompts');
});

test('activity is reported at most every 5 seconds and never while locked', async (t) => {
  const types = ['pointerdown', 'keydown', 'wheel', 'mousemove', 'touchstart'];
  const cases = [
    { name: 'unlocked, a minute of events', locked: false, reports: 12 },
    { name: 'locked, a minute of events', locked: true, reports: 0 },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const f = load({ answers: { lock_status: PENDING } });
      if (c.locked) f.native({ type: 'lock', locked: true });
      for (let s = 0; s < 60; s++) {
        f.document.body.dispatchEvent(new f.window.Event(types[s % types.length], { bubbles: true }));
        f.clock.now += 1000;
      }
      assert.equal(f.count('lock_activity'), c.reports);
    });
  }

  await t.test('every kind of input counts', () => {
    for (const type of types) {
      const f = load({ answers: { lock_status: PENDING } });
      f.window.dispatchEvent(new f.window.Event(type));
      assert.equal(f.count('lock_activity'), 1, type);
    }
  });

  await t.test('a clock set back does not silence the reports', () => {
    const f = load({ answers: { lock_status: PENDING, lock_activity: { reject: 'no' } } });
    f.window.dispatchEvent(new f.window.Event('mousemove'));
    f.clock.now -= 3_600_000;
    f.window.dispatchEvent(new f.window.Event('mousemove'));
    f.clock.now += 1000;
    f.window.dispatchEvent(new f.window.Event('mousemove'));
    assert.equal(f.count('lock_activity'), 2);
  });
});

test('the overlay belongs to macOS only', async () => {
  const f = load({ shell: { os: 'windows', customTitlebar: false, locked: true }, answers: { lock_status: status(true) } });
  await f.loaded();
  await flush();
  f.native({ type: 'lock', locked: true });
  f.window.dispatchEvent(new f.window.Event('mousemove'));
  assert.equal(f.lockHost(), null);
  assert.equal(f.count('lock_status') + f.count('lock_activity'), 0);
});
