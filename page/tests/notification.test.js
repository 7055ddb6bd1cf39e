'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const { load, deferred, flush } = require('./fixture');

const posts = (f) => f.calls.filter((c) => c.name === 'notify').map((c) => c.args);

test('nothing is posted before the permission has been answered', async () => {
  const permission = deferred();
  const f = load({ answers: { notification_permission: () => permission.promise } });
  const N = f.window.Notification;
  assert.equal(f.count('notification_permission'), 1, 'asked at once');
  assert.equal(N.permission, 'default');
  new N('early', { body: 'lost' });
  permission.resolve('granted');
  await flush();
  assert.equal(N.permission, 'granted');
  assert.deepEqual(posts(f), []);
});

test('a notification posts a banner with its title and body', async () => {
  const f = load();
  await flush();
  const N = f.window.Notification;
  const n = new N('New mail', { body: 'From Ada', tag: 'mail-1' });
  new N('No body');
  new N(42, { body: null });
  assert.deepEqual(posts(f), [
    { title: 'New mail', body: 'From Ada' },
    { title: 'No body', body: '' },
    { title: '42', body: '' },
  ]);
  assert.deepEqual(
    [n.title, n.body, n.tag, n.onclick, n.onclose, n.onerror, n.onshow],
    ['New mail', 'From Ada', 'mail-1', null, null, null, null],
  );
  assert.equal(new N('x').tag, '');
  // A page may close its notification or listen on it: both are taken and send nothing.
  const sent = f.calls.length;
  assert.equal(n.close(), undefined);
  assert.equal(n.addEventListener('click', () => {}), undefined);
  assert.equal(n.removeEventListener('click', () => {}), undefined);
  assert.equal(f.calls.length, sent);
  assert.equal(N.maxActions, 0);
});

test('a failed permission call leaves the permission at default', async () => {
  const f = load({ answers: { notification_permission: { reject: 'refused' } } });
  await flush();
  assert.equal(f.window.Notification.permission, 'default');
  new f.window.Notification('t', { body: 'b' });
  assert.deepEqual(posts(f), []);
});

test('requestPermission answers through the callback and the promise', async () => {
  const f = load({ answers: { notification_permission: { reject: 'not yet' } } });
  await flush();
  const N = f.window.Notification;
  const seen = [];
  const answer = await N.requestPermission((value) => seen.push(value));
  assert.equal(answer, 'granted');
  assert.deepEqual(seen, ['granted']);
  assert.equal(N.permission, 'granted');
  assert.equal(await N.requestPermission('not a function'), 'granted');
  new N('after');
  assert.deepEqual(posts(f), [{ title: 'after', body: '' }]);
});

test('a failed requestPermission rejects and keeps the permission', async () => {
  const f = load({ answers: { notification_permission: { reject: 'no' }, notification_request: { reject: 'denied by table' } } });
  await flush();
  const N = f.window.Notification;
  const seen = [];
  await assert.rejects(N.requestPermission((v) => seen.push(v)), (err) => err === 'denied by table');
  assert.deepEqual(seen, []);
  assert.equal(N.permission, 'default');
});
