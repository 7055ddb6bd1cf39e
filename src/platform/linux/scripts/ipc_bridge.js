// The command bridge, in an isolated script world of the top frame: only this world can post
// to the native handler, and no script of the page runs in it. It takes the shim's calls from
// DOM events, posts {cmd,args} as a JSON string and hands the answer back the same way.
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
      reply({ id: id, ok: true, value: String(value) });
    }, function (err) {
      reply({ id: id, ok: false, error: String(err && err.message !== undefined ? err.message : err) });
    });
  });

  doc.addEventListener(HELLO, function () { doc.dispatchEvent(new CustomEvent(READY)); });
  doc.dispatchEvent(new CustomEvent(READY));
})(/*PREFIXES*/);
