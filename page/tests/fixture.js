// Builds a document with the page script injected as the native side does it, a fake command
// object that records every call, a fake clock and fake timers.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { JSDOM } = require('jsdom');

const SCRIPT = fs.readFileSync(path.join(__dirname, '..', 'shell_init.js'), 'utf8');
const MAC = { os: 'macos', version: '1.0.9', customTitlebar: false, locked: false };
const PAGE = '<!doctype html><html><head><title>Inbox</title></head><body><p>mail</p></body></html>';

function shellLine(shell) {
  const parts = Object.entries(shell).map(([k, v]) => `${k}:${JSON.stringify(v)}`);
  return `window.__VELSOR_SHELL__={${parts.join(',')}};\n`;
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

// Lets every settled promise run its handlers.
function flush() {
  return new Promise((resolve) => setImmediate(resolve));
}

const DEFAULT_ANSWERS = {
  lock_status: { available: true, biometrics: false, minutes: 5, enabled: true, choices: [1, 2, 5, 15, 30, 60], locked: false },
  notification_permission: 'granted',
  notification_request: 'granted',
  win_is_maximized: false,
};

// options:
//   shell:   the published shell object, or null for no shell line (default: macOS, unlocked)
//   answers: command -> value, or a function (args, call number) giving a value or a promise;
//            { reject: text } rejects with that text
//   ipc:     false for a page without the command object
//   storage: sessionStorage entries set before the script runs
//   noRoot:  run the script before the document element exists
//   ready:   leave running the script to the test (fixture.run)
//   setup:   a function given the window before the script runs
function load(options = {}) {
  const dom = new JSDOM(options.html || PAGE, {
    url: options.url || 'https://velsor.example/inbox',
    runScripts: 'outside-only',
    pretendToBeVisual: true,
  });
  const window = dom.window;
  const document = window.document;

  const clock = { now: 1_700_000_000_000 };
  window.Date.now = () => clock.now;

  const timers = [];
  window.setTimeout = (fn, ms) => { timers.push({ fn, due: clock.now + (ms || 0) }); return timers.length; };
  window.clearTimeout = (id) => { if (timers[id - 1]) timers[id - 1].fn = null; };
  function advance(ms) {
    clock.now += ms;
    for (const t of timers) {
      if (t.fn && t.due <= clock.now) { const fn = t.fn; t.fn = null; fn(); }
    }
  }

  // The overlay lives in closed shadow roots; keep a handle on each one for the tests.
  const shadows = new Map();
  const attach = window.Element.prototype.attachShadow;
  window.Element.prototype.attachShadow = function (init) {
    const root = attach.call(this, init);
    shadows.set(this, root);
    return root;
  };

  const calls = [];
  const answers = { ...DEFAULT_ANSWERS, ...(options.answers || {}) };
  if (options.ipc !== false) {
    window.__VELSOR_IPC__ = {
      invoke(name, args) {
        // Arguments cross to the native side as JSON; recording them so also drops jsdom's realm.
        calls.push({ name, args: JSON.parse(JSON.stringify(args)) });
        const n = calls.filter((c) => c.name === name).length;
        let answer = answers[name];
        if (typeof answer === 'function') answer = answer(args, n);
        if (answer && typeof answer === 'object' && 'reject' in answer) {
          return Promise.reject(answer.reject);
        }
        return Promise.resolve(answer === undefined ? null : answer);
      },
    };
  }

  for (const [k, v] of Object.entries(options.storage || {})) window.sessionStorage.setItem(k, v);
  if (options.noRoot) document.removeChild(document.documentElement);
  if (options.setup) options.setup(window);

  const shell = options.shell === undefined ? MAC : options.shell;
  const source = (shell ? shellLine(shell) : '') + SCRIPT;
  const run = () => window.eval(source);
  if (!options.ready) run();

  const fixture = {
    dom, window, document, calls, clock, advance, run,
    names: () => calls.map((c) => c.name),
    count: (name) => calls.filter((c) => c.name === name).length,
    lockHost: () => document.getElementById('velsor-lock'),
    shadow: (host) => shadows.get(host),
    unlockButton: () => fixture.shadow(fixture.lockHost()).querySelector('button'),
    messageLine: () => fixture.shadow(fixture.lockHost()).querySelector('[role="status"]'),
    native: (detail) => window.dispatchEvent(new window.CustomEvent('velsor:native', { detail })),
    loaded: () => new Promise((resolve) => {
      if (document.readyState !== 'loading') resolve();
      else document.addEventListener('DOMContentLoaded', () => resolve(), { once: true });
    }),
  };
  return fixture;
}

module.exports = { load, deferred, flush, MAC, shellLine };
