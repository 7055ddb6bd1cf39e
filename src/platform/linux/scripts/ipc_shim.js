// The page's command object, in the page's own world of the top frame. It only carries calls
// to the bridge in the isolated world and answers back; it holds no rights of its own (the
// native side checks every call). Calls and answers cross the worlds as DOM events whose detail
// is a JSON string: objects do not cross worlds, strings do.
(function (prefixes) {
  'use strict';
  var href = String(window.location.href);
  if (window.top !== window) return;
  if (!prefixes.some(function (p) { return href.indexOf(p) === 0; })) return;
  if (Object.prototype.hasOwnProperty.call(window, '__VELSOR_IPC__')) return;

  var doc = document;
  var CALL = 'velsor-ipc:call', REPLY = 'velsor-ipc:reply', READY = 'velsor-ipc:ready',
      HELLO = 'velsor-ipc:hello';
  var pending = new Map();
  var queued = [];
  var next = 1;
  var ready = false;

  function send(text) {
    doc.dispatchEvent(new CustomEvent(CALL, { detail: text }));
  }

  function bytesOf(b64) {
    var bin = atob(b64);
    var out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  // The bridge answers "j" + JSON text, or "b" + base64 for raw bytes.
  function decode(text) {
    if (text.charAt(0) === 'b') return bytesOf(text.slice(1));
    if (text.charAt(0) === 'j') return JSON.parse(text.slice(1));
    throw new Error('bad answer');
  }

  // Whichever of the two scripts runs first, the other's greeting completes the handshake.
  doc.addEventListener(READY, function () {
    if (ready) return;
    ready = true;
    queued.splice(0).forEach(send);
  });

  // A big bytes answer comes as its size, then its slices in order, then its end: put together
  // in one array of exactly that size.
  function sliced(p, m) {
    if (typeof m.size === 'number') {
      if (p.bytes || !(m.size >= 0)) throw new Error('bad answer');
      p.bytes = new Uint8Array(m.size);
      p.at = 0;
      return false;
    }
    if (!p.bytes) throw new Error('bad answer');
    if (m.end === true) {
      if (p.at !== p.bytes.length) throw new Error('bad answer');
      return true;
    }
    var text = String(m.part);
    if (text.charAt(0) !== 'b') throw new Error('bad answer');
    var bin = atob(text.slice(1));
    if (p.at + bin.length > p.bytes.length) throw new Error('bad answer');
    for (var i = 0; i < bin.length; i++) p.bytes[p.at + i] = bin.charCodeAt(i);
    p.at += bin.length;
    return false;
  }

  doc.addEventListener(REPLY, function (e) {
    if (typeof e.detail !== 'string') return;
    var m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    var p = m && pending.get(m.id);
    if (!p) return;
    if (!m.ok) {
      pending.delete(m.id);
      p.reject(String(m.error));
      return;
    }
    var value;
    try {
      if (!('value' in m)) {
        if (!sliced(p, m)) return;
        value = p.bytes;
      } else {
        value = decode(String(m.value));
      }
    } catch (_) {
      pending.delete(m.id);
      p.reject('invalid answer');
      return;
    }
    pending.delete(m.id);
    p.resolve(value);
  });

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      var text;
      try {
        text = JSON.stringify({ id: id, cmd: String(name), args: args === undefined ? {} : args });
      } catch (err) {
        reject(String(err && err.message || err));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      if (ready) send(text); else queued.push(text);
    });
  }

  Object.defineProperty(window, '__VELSOR_IPC__', {
    value: Object.freeze({ invoke: invoke }),
    writable: false,
    configurable: false,
    enumerable: false
  });
  doc.dispatchEvent(new CustomEvent(HELLO));
})(/*PREFIXES*/);
