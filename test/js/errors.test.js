'use strict';
// The JavaScript form of native errors and the argument conversion, through
// the test-only addon.
const test = require('node:test');
const assert = require('node:assert/strict');
const { testAddonPath, runNode } = require('./helpers');

const t_ = require(testAddonPath);

test('error_to_js: message, code and nested causes', () => {
  const cases = [
    { chain: [[9, 'abc']], shape: [{ code: 'GenericFailure', message: 'abc' }] },
    { chain: [[9, '']], shape: [{ code: 'GenericFailure', message: '' }] },
    { chain: [[23, 'late status']], shape: [{ code: 'Unknown', message: 'late status' }] },
    { chain: [[10, 'p']], shape: [{ code: 'PendingException', message: 'p' }] },
    { chain: [[9, 'a\0b']], shape: [{ code: 'GenericFailure', message: 'a\0b' }] },
    {
      chain: [[9, 'outer'], [1, 'middle'], [17, 'inner']],
      shape: [
        { code: 'GenericFailure', message: 'outer' },
        { code: 'InvalidArg', message: 'middle' },
        { code: 'BigintExpected', message: 'inner' },
      ],
    },
  ];
  for (const { chain, shape } of cases) {
    let error = t_.makeError(chain);
    for (const [index, expected] of shape.entries()) {
      assert.ok(error instanceof Error);
      assert.equal(error.code, expected.code);
      assert.equal(error.message, expected.message);
      if (index === shape.length - 1) assert.equal('cause' in error, false);
      error = error.cause;
    }
  }
});

test('internalConstants lists the code of every status, in the statuses\' order', () => {
  const { errorCodes } = t_.internalConstants();
  assert.equal(errorCodes.at(-1), 'Unknown');
  // Status n carries errorCodes[n]; every later number, Unknown.
  for (const [status, code] of [...errorCodes.entries(), [1023, 'Unknown'], [2 ** 32 - 1, 'Unknown']]) {
    assert.equal(t_.makeError([[status, 'm']]).code, code, `status ${status}`);
  }
  assert.equal(new Set(errorCodes).size, errorCodes.length);
  // Made anew at each call: what one caller changes, no other sees.
  t_.internalConstants().folderSizeFlags.hardLinksOnce = 0;
  assert.notEqual(t_.internalConstants().folderSizeFlags.hardLinksOnce, 0);
});

test('throw_error: thrown Error, and PendingException throws nothing itself', () => {
  assert.throws(() => t_.throwChain([[3, 'thrown']]), { code: 'StringExpected', message: 'thrown' });
  // PendingException with nothing pending: the call simply returns undefined.
  assert.equal(t_.throwPending(undefined, 10), undefined);
  // PendingException with a pending exception: that exception propagates.
  const first = new Error('first');
  assert.throws(() => t_.throwPending(() => { throw first; }, 10), (e) => e === first);
  // Another status while an exception is pending: the pending one wins.
  assert.throws(() => t_.throwPending(() => { throw first; }, 9), (e) => e === first);
  assert.throws(() => t_.throwPending(undefined, 9), { code: 'GenericFailure', message: 'native error' });
});

test('a captured Error object comes back as that very object', () => {
  const original = new TypeError('original');
  original.extra = 1;
  const converted = t_.captureAndConvert(() => { throw original; });
  assert.equal(converted, original);
  assert.equal(converted.code, undefined);
  assert.equal(converted.extra, 1);
  assert.throws(() => t_.captureAndThrow(() => { throw original; }), (e) => e === original && e.code === undefined);
});

test('a captured non-Error becomes a new Error with its string form and cause', () => {
  const inner = new Error('inner');
  const value = { toString() { return 'custom text'; }, cause: inner };
  const converted = t_.captureAndConvert(() => { throw value; });
  assert.ok(converted instanceof Error);
  assert.notEqual(converted, value);
  assert.equal(converted.code, 'GenericFailure');
  assert.equal(converted.message, 'custom text');
  assert.equal(converted.cause, inner);  // a captured cause is returned unchanged

  // A thrown primitive cannot be referenced on this host (Node-API 8): the
  // capture is then the failed reference creation itself.
  const fromString = t_.captureAndConvert(() => { throw 'plain'; });
  assert.equal(fromString.code, 'InvalidArg');
  assert.equal(fromString.message, 'Create Error reference failed');
  assert.equal('cause' in fromString, false);
});

test('a cause chain that leads back to itself ends', () => {
  const selfish = { toString: () => 'loop' };
  selfish.cause = selfish;
  assert.equal(t_.captureDepth(() => { throw selfish; }), 32);
  const a = new Error('a');
  const b = new Error('b', { cause: a });
  a.cause = b;
  assert.equal(t_.captureAndConvert(() => { throw a; }), a);
  const converted = t_.captureAndConvert(() => { throw selfish; });
  assert.equal(converted.message, 'loop');
  assert.equal(converted.cause, selfish);
});

test('string_from_js keeps every byte, NUL included', () => {
  for (const text of ['', 'plain', 'a\0b', 'caf\u00e9 \u{1F600}', 'x'.repeat(100000)]) {
    assert.equal(t_.stringFromJs(text), text);
  }
  assert.equal(Buffer.byteLength(t_.stringFromJs('a\0b')), 3);
});

test('description chains that would recurse without end stop', () => {
  const selfNamed = function () {};
  Object.defineProperty(selfNamed, 'name', { value: selfNamed });
  assert.throws(() => t_.stringFromJs(selfNamed), {
    code: 'StringExpected',
    message: 'Failed to convert JavaScript value `Function` into std::string',
  });
  const saved = JSON.stringify;
  JSON.stringify = (v) => v;
  try {
    assert.throws(() => t_.stringFromJs({}), {
      code: 'StringExpected',
      message: 'Failed to convert JavaScript value `Object` into std::string',
    });
  } finally {
    JSON.stringify = saved;
  }
});

test('converting an error releases its reference: nothing is written on disposal', () => {
  const child = runNode(`
    const t = require(${JSON.stringify(testAddonPath)});
    for (let i = 0; i < 1000; i += 1) {
      t.captureAndConvert(() => { throw new Error('e' + i, { cause: { n: i } }); });
      t.captureAndDrop(() => { throw { cause: new Error('c') }; });
    }
    console.log('done');
  `);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout, 'done\n');
  assert.equal(child.stderr, '');
});
