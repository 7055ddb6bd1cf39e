// Tells the window, before a link of the top frame is followed, where it leads. WebKitGTK does
// not say which frame a navigation belongs to; with this, a link of the top frame that leaves
// the application is turned down before the page loses anything to it. Runs in a world of its
// own that can post nothing but this.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers['velsor-nav'];
  if (!handler || window.top !== window) return;
  window.addEventListener('click', function (e) {
    var node = e.target;
    var link = node && node.closest ? node.closest('a[href], area[href]') : null;
    if (!link || link.hasAttribute('download') || typeof link.href !== 'string') return;
    var target = (link.getAttribute('target') || '').toLowerCase();
    if (target && target !== '_self' && target !== '_top') return;
    handler.postMessage(link.href);
  }, true);
})();
