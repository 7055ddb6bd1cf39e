// The command bridge, in an isolated script world of the top frame: only this world can post
// to the native handler, and no script of the page runs in it. It takes the shim's calls from
// DOM events, posts {cmd,args} as a JSON string and hands the answer back the same way (a big
// bytes answer in slices that it pulls itself).
(function (prefixes) {
  'use strict';
  var href = String(window.location.href);
  if (window.top !== window) return;
  if (!prefixes.some(function (p) { return href.indexOf(p) === 0; })) return;
  var handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.velsor;
  if (!handler) return;

  var doc = document;
  var CALL = 'velsor-ipc:call', REPLY = 'velsor-ipc:reply', READY = 'velsor-ipc:ready',
      HELLO = 'velsor-ipc:hello';

  function reply(m) {
    doc.dispatchEvent(new CustomEvent(REPLY, { detail: JSON.stringify(m) }));
  }

  doc.addEventListener(CALL, function (e) {
    if (typeof e.detail !== 'string') return;
    var m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    if (!m || typeof m.id !== 'number') return;
    var text;
    try { text = JSON.stringify({ cmd: m.cmd, args: m.args }); } catch (_) { return; }
    var id = m.id;
    handler.postMessage(text).then(function (value) {
      value = String(value);
      if (value.charAt(0) === 's') pull(id, value.slice(1));
      else reply({ id: id, ok: true, value: value });
    }, failed(id));
  });

  function failed(id) {
    return function (err) {
      reply({ id: id, ok: false, error: String(err && err.message !== undefined ? err.message : err) });
    };
  }

  // A big bytes answer comes in slices that this world alone can ask for, one at a time, under
  // the token of its first reply; the shim puts them together.
  function pull(id, text) {
    var head;
    try { head = JSON.parse(text); } catch (_) { head = null; }
    if (!head || typeof head.token !== 'string' || typeof head.size !== 'number' ||
        typeof head.slices !== 'number') {
      reply({ id: id, ok: false, error: 'invalid answer' });
      return;
    }
    reply({ id: id, ok: true, size: head.size });
    var next = 0;
    (function ask() {
      if (next === head.slices) {
        reply({ id: id, ok: true, end: true });
        return;
      }
      handler.postMessage(JSON.stringify({ pull: head.token, slice: next })).then(function (part) {
        next++;
        reply({ id: id, ok: true, part: String(part) });
        ask();
      }, failed(id));
    })();
  }

  doc.addEventListener(HELLO, function () { doc.dispatchEvent(new CustomEvent(READY)); });
  doc.dispatchEvent(new CustomEvent(READY));
})(/*PREFIXES*/);
