// Injected at document start into the main frame of the main window, before the page's own
// scripts; the native side prepends the window.__VELSOR_SHELL__ line. It marks the document,
// draws the app-lock overlay, reports activity and posts the page's notifications as banners.
(function () {
  'use strict';

  if (window.__VELSOR_INIT__) return;
  window.__VELSOR_INIT__ = true;

  var doc = document;
  var shell = window.__VELSOR_SHELL__ || { os: 'macos', customTitlebar: false };
  var custom = shell.os === 'windows' && shell.customTitlebar === true;
  var SVG = 'http://www.w3.org/2000/svg';

  function noop() {}

  // At document start the document element may not exist yet.
  function whenRoot(fn) {
    if (doc.documentElement) {
      fn();
      return;
    }
    var observer = new MutationObserver(function () {
      if (!doc.documentElement) return;
      observer.disconnect();
      fn();
    });
    observer.observe(doc, { childList: true });
  }

  // Built node by node: a page whose policy enforces trusted types refuses innerHTML.
  function el(tag, attrs, children) {
    var node = doc.createElement(tag);
    for (var key in attrs) node.setAttribute(key, attrs[key]);
    (children || []).forEach(function (child) {
      node.appendChild(typeof child === 'string' ? doc.createTextNode(child) : child);
    });
    return node;
  }

  function svg(size, shapes) {
    var node = doc.createElementNS(SVG, 'svg');
    node.setAttribute('viewBox', '0 0 ' + size + ' ' + size);
    node.setAttribute('fill', 'none');
    node.setAttribute('stroke', 'currentColor');
    node.setAttribute('aria-hidden', 'true');
    shapes.forEach(function (shape) {
      var part = doc.createElementNS(SVG, shape[0]);
      for (var key in shape[1]) part.setAttribute(key, shape[1][key]);
      node.appendChild(part);
    });
    return node;
  }

  whenRoot(function () {
    doc.documentElement.setAttribute('data-native', String(shell.os));
    if (custom) doc.documentElement.setAttribute('data-titlebar', 'custom');
  });

  // Pages that no grant covers have no command object: they stay a plain website.
  var ipc = window.__VELSOR_IPC__;
  if (!ipc || typeof ipc.invoke !== 'function') return;
  var ipcInvoke = ipc.invoke;

  function invoke(cmd, args) {
    try {
      return Promise.resolve(ipcInvoke.call(ipc, cmd, args || {}));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  if (custom) captionButtons();
  if (shell.os === 'macos') lockOverlay();
  notifications();

  function captionButtons() {
    whenRoot(function () {
      if (doc.getElementById('velsor-caption')) return;
      var host = el('div', { id: 'velsor-caption' });
      host.style.cssText = 'all:initial;position:fixed;top:0;right:0;z-index:2147483647;' +
        'height:var(--velsor-caption-h,40px);display:block';
      var root = host.attachShadow({ mode: 'closed' });
      var line = { 'stroke-width': '1' };
      var icons = {
        Minimize: [['path', Object.assign({ d: 'M0 5.5h10' }, line)]],
        Maximize: [['rect', Object.assign({ x: '.5', y: '.5', width: '9', height: '9' }, line)]],
        Restore: [
          ['rect', Object.assign({ x: '.5', y: '2.5', width: '7', height: '7' }, line)],
          ['path', Object.assign({ d: 'M2.5 2.5v-2h7v7h-2' }, line)],
        ],
        Close: [['path', Object.assign({ d: 'M.5 .5l9 9M9.5 .5l-9 9' }, line)]],
      };
      function button(label) {
        var b = el('button', { type: 'button', 'aria-label': label, title: label });
        b.appendChild(svg(10, icons[label]));
        return b;
      }
      var min = button('Minimize');
      var max = button('Maximize');
      var close = button('Close');
      close.className = 'close';
      root.appendChild(el('style', {}, [
        '.group{display:flex;height:100%}' +
        'button{all:unset;width:46px;height:100%;display:flex;align-items:center;' +
        'justify-content:center;color:inherit}' +
        'button:hover{background:rgba(128,128,128,.2)}' +
        'button.close:hover{background:#c42b1c;color:#fff}' +
        'svg{width:10px;height:10px}',
      ]));
      root.appendChild(el('div', { class: 'group', role: 'group', 'aria-label': 'Window controls' },
        [min, max, close]));

      function showMaximized(on) {
        var label = on ? 'Restore' : 'Maximize';
        max.setAttribute('aria-label', label);
        max.title = label;
        max.replaceChild(svg(10, icons[label]), max.firstChild);
      }
      function refresh() {
        invoke('win_is_maximized').then(function (on) { showMaximized(on === true); }, noop);
      }
      min.addEventListener('click', function () { invoke('win_minimize').catch(noop); });
      max.addEventListener('click', function () {
        invoke('toggle_maximize').catch(noop).then(refresh);
      });
      close.addEventListener('click', function () { invoke('win_close').catch(noop); });

      var resizeTimer = null;
      window.addEventListener('resize', function () {
        clearTimeout(resizeTimer);
        resizeTimer = setTimeout(refresh, 80);
      });
      doc.documentElement.appendChild(host);
      refresh();
    });
  }

  function lockOverlay() {
    var STORE = 'velsor:locked';
    var locked = false;
    var unlocking = false;
    var host = null;
    var unlockButton = null;
    var message = null;
    var blurredByPrompt = false;
    var lastReport = null;

    function lockStyle() {
      if (!doc.head || doc.getElementById('velsor-lock-style')) return;
      doc.head.appendChild(el('style', { id: 'velsor-lock-style' }, [
        'html[data-velsor-locked] body{filter:blur(26px)!important;pointer-events:none!important;' +
        '-webkit-user-select:none!important;user-select:none!important}',
      ]));
    }

    function buildLock() {
      var h = el('div', { id: 'velsor-lock' });
      // Outside the body, so that neither its blur nor its inertness reaches the overlay.
      h.style.cssText = 'all:initial;position:fixed;inset:0;z-index:2147483646;display:block';
      var root = h.attachShadow({ mode: 'closed' });
      root.appendChild(el('style', {}, [
        '.layer{position:fixed;inset:0;display:flex;align-items:center;justify-content:center;' +
        '-webkit-backdrop-filter:blur(30px) saturate(.9);backdrop-filter:blur(30px) saturate(.9);' +
        'background:rgba(250,250,251,.55);color:#1d1d1f;' +
        'font:14px/1.4 -apple-system,BlinkMacSystemFont,system-ui,sans-serif;' +
        '-webkit-user-select:none;user-select:none}' +
        '.drag{position:fixed;top:0;left:0;width:100%;height:44px}' +
        '.card{box-sizing:border-box;width:100%;max-width:320px;padding:28px;text-align:center}' +
        '.icon{display:block;width:40px;height:40px;margin:0 auto 14px}' +
        '.title{margin:0 0 6px;font-size:17px;font-weight:600}' +
        '.hint{margin:0 0 18px;font-size:13px;opacity:.7}' +
        'button{font:inherit;font-size:13px;font-weight:600;padding:7px 18px;border:0;' +
        'border-radius:8px;background:#1d1d1f;color:#fff;outline:none}' +
        'button:disabled{opacity:.5}' +
        'button:focus{box-shadow:0 0 0 2px #3b82f6}' +
        '.message{min-height:1.4em;margin-top:12px;font-size:12px;opacity:.8}' +
        '@media (prefers-color-scheme:dark){' +
        '.layer{background:rgba(18,18,20,.6);color:#f5f5f7}' +
        'button{background:#f5f5f7;color:#1d1d1f}}',
      ]));

      var drag = el('div', { class: 'drag' });
      drag.addEventListener('mousedown', function (e) {
        if (e.button === 0) invoke('start_drag').catch(noop);
      });
      var icon = svg(24, [
        ['rect', { x: '5', y: '11', width: '14', height: '10', rx: '2', 'stroke-width': '1.6' }],
        ['path', { d: 'M8 11V7a4 4 0 0 1 8 0v4', 'stroke-width': '1.6', 'stroke-linecap': 'round' }],
      ]);
      icon.setAttribute('class', 'icon');
      var button = el('button', { type: 'button' }, ['Unlock']);
      button.disabled = unlocking;
      button.addEventListener('click', tryUnlock);
      var line = el('div', { class: 'message', role: 'status' });
      var card = el('div', { class: 'card' }, [
        icon,
        el('div', { class: 'title' }, ['Velsor Inbox is locked']),
        el('div', { class: 'hint' }, ['Unlock with your login password.']),
        button,
        line,
      ]);
      root.appendChild(el('div', {
        class: 'layer', role: 'dialog', 'aria-modal': 'true', 'aria-label': 'Velsor Inbox is locked',
      }, [drag, card]));

      host = h;
      unlockButton = button;
      message = line;
    }

    function remember(on) {
      try {
        window.sessionStorage.setItem(STORE, on ? '1' : '0');
      } catch (err) {
        // Storage disabled: the next document falls back to shell.locked.
      }
    }

    function applyLock(on) {
      locked = on;
      remember(on);
      var root = doc.documentElement;
      if (!root) return;
      if (on) {
        lockStyle();
        root.setAttribute('data-velsor-locked', '');
        if (doc.body) doc.body.inert = true;
        if (!host || !host.isConnected) {
          buildLock();
          root.appendChild(host);
        }
        message.textContent = '';
        unlockButton.focus();
      } else {
        root.removeAttribute('data-velsor-locked');
        if (doc.body) doc.body.inert = false;
        if (host) host.remove();
        host = unlockButton = message = null;
      }
    }

    function errorText(err) {
      return err && typeof err === 'object' && err.message ? String(err.message) : String(err);
    }

    function tryUnlock() {
      if (unlocking || !locked) return;
      unlocking = true;
      if (unlockButton) unlockButton.disabled = true;
      invoke('lock_unlock').then(function (ok) {
        if (ok === true) applyLock(false);
        else if (message) message.textContent = '';
      }, function (err) {
        if (message) message.textContent = errorText(err);
      }).then(function () {
        unlocking = false;
        if (unlockButton) unlockButton.disabled = false;
      });
    }

    function refreshLock(ask) {
      invoke('lock_status').then(function (status) {
        if (!status || typeof status.locked !== 'boolean') return;
        applyLock(status.locked);
        if (status.locked && ask) tryUnlock();
      }, noop);
    }

    // The overlay's button has the focus while locked, so nearly every key is aimed at the
    // overlay: those keep their default action (Return and Space press the button) but, like
    // every other key, reach no listener of the page.
    function swallowKey(e) {
      if (!locked) return;
      e.stopImmediatePropagation();
      if (e.target !== host) e.preventDefault();
    }
    ['keydown', 'keyup', 'keypress'].forEach(function (type) {
      window.addEventListener(type, swallowKey, true);
    });

    window.addEventListener('velsor:native', function (e) {
      var detail = e.detail;
      if (detail && detail.type === 'lock' && typeof detail.locked === 'boolean') {
        applyLock(detail.locked);
      }
    });

    // The prompt takes the focus from the window and gives it back when it closes; asking
    // again on that return would reopen a prompt the user has just cancelled.
    window.addEventListener('blur', function () { blurredByPrompt = unlocking; });
    window.addEventListener('focus', function () {
      var ask = !blurredByPrompt;
      blurredByPrompt = false;
      refreshLock(ask);
    });
    doc.addEventListener('visibilitychange', function () {
      if (doc.visibilityState === 'visible') refreshLock(true);
    });

    function activity() {
      if (locked) return;
      var now = Date.now();
      // A wall clock set back must not silence the reports until it catches up.
      if (lastReport !== null && now >= lastReport && now - lastReport < 5000) return;
      lastReport = now;
      invoke('lock_activity').catch(noop);
    }
    ['pointerdown', 'keydown', 'wheel', 'mousemove', 'touchstart'].forEach(function (type) {
      window.addEventListener(type, activity, { capture: true, passive: true });
    });

    var stored = null;
    try {
      stored = window.sessionStorage.getItem(STORE);
    } catch (err) {
      stored = null;
    }
    if (stored === '1' || (stored === null && shell.locked === true)) {
      applyLock(true);
      if (!doc.documentElement) whenRoot(function () { if (locked) applyLock(true); });
    }

    function start() {
      // An early lock ran before the head and the body existed: finish it now.
      if (locked) applyLock(true);
      refreshLock(false);
    }
    if (doc.readyState === 'loading') doc.addEventListener('DOMContentLoaded', start, { once: true });
    else start();
  }

  function notifications() {
    var permission = 'default';
    invoke('notification_permission').then(function (value) {
      if (typeof value === 'string') permission = value;
    }, noop);

    class NativeNotification {
      constructor(title, options) {
        var o = options || {};
        this.title = String(title);
        this.body = o.body == null ? '' : String(o.body);
        this.tag = o.tag == null ? '' : String(o.tag);
        this.onclick = null;
        this.onclose = null;
        this.onerror = null;
        this.onshow = null;
        if (permission === 'granted') {
          invoke('notify', { title: this.title, body: this.body }).catch(noop);
        }
      }

      close() {}
      addEventListener() {}
      removeEventListener() {}

      static get permission() { return permission; }
      static get maxActions() { return 0; }

      static requestPermission(callback) {
        return invoke('notification_request').then(function (value) {
          permission = value;
          if (typeof callback === 'function') callback(value);
          return value;
        });
      }
    }

    window.Notification = NativeNotification;
  }
})();
