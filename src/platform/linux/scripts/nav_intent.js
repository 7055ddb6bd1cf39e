// Tells the window what a person did in the top frame just before it navigates: the link they
// followed (its address), or that they clicked there at all (an empty text).
// WebKitGTK does not say which frame a navigation belongs to; with this, a link of the top
// frame that leaves the application is turned down before the page loses anything to it, and
// a navigation that leaves the application by another scheme is let through only after a
// person acted in the top frame, never in a frame inside it. Runs in a world of its own that
// can post nothing but this.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers['velsor-nav'];
  if (!handler || window.top !== window) return;
  function link(e) {
    var node = e.target;
    var a = node && node.closest ? node.closest('a[href], area[href]') : null;
    if (!a || a.hasAttribute('download') || typeof a.href !== 'string') return null;
    var target = (a.getAttribute('target') || '').toLowerCase();
    if (target && target !== '_self' && target !== '_top') return null;
    return a.href;
  }
  // A key that activates something (Return on a button or a link) arrives as a click too.
  window.addEventListener('click', function (e) {
    var href = link(e);
    if (href) handler.postMessage(href);
    else if (e.isTrusted) handler.postMessage('');
  }, true);
})();
