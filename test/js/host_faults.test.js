'use strict';
// Every Node-API failure the module can meet, made on demand by the test
// addon's stand-ins for the host's functions (test/js/addon/seams.cc): each
// gives the error, standard-error line or fatal end the module promises for
// it, and leaves nothing holding the process open unless the host kept the
// settler, nor a deferred unsettled unless the host refused to settle it.
// Each case runs in a child of its own (children/napi_fault.js): a
// fault is process-wide, and some end the process.
const test = require('node:test');
const assert = require('node:assert/strict');
const { runChildAsync } = require('./helpers');

// Node-API statuses, and the codes they become.
const InvalidArg = 1;
const ObjectExpected = 2;
const StringExpected = 3;
const GenericFailure = 9;
const PendingException = 10;
const Closing = 16;
const BigintExpected = 17;
const WouldDeadlock = 21;
const Unknown = 23;  // past the statuses the module knows

const error = (code, message, cause) => ({
  error: 'Error', message, ...(code && { code }), ...(cause && { cause }),
});
const threw = (...e) => ({ threw: error(...e) });
const rejected = (...e) => ({ rejected: error(...e) });
const returnedUndefined = { returned: 'undefined' };
const registered = (code, message) => ({
  registered: { threw: error(code, message), getFolderSize: 'undefined' },
});
const fatal = (...lines) => ({ fatal: lines.map((line) => `${line}\n`).join('') });

// [call, [function, nth, status, name?, 'after'?], outcome, options]
// The calls are those of children/napi_fault.js: walk (a folder of five
// bytes; folder: the same through startFolderSize), missing (a path that does not exist), number (42), object
// ({ a: 1 }), function (function foo), cyclic (an object that holds itself),
// throwsError / throwsObject (objects whose toJSON throws a RangeError, or a
// plain object, each with `the cause object` as its cause), register (a
// second environment loads the addon). 'after' lets the host do the work
// before it reports the failure, so the case does not itself leak.
const cases = [
  // The call handler.
  ['walk', ['napi_get_cb_info', 1, Unknown], threw('Unknown', 'Failed to initialize napi function call.')],
  ['walk', ['napi_get_value_string_utf8', 1, StringExpected],
    threw('StringExpected', 'Failed to convert JavaScript value `String` into std::string')],
  ['walk', ['napi_get_value_string_utf8', 2, GenericFailure],
    threw('GenericFailure', 'Failed to convert napi `String` into std::string')],
  ['walk', ['napi_create_promise', 1, GenericFailure], threw('GenericFailure', 'Failed to create the promise')],
  // A PendingException error throws nothing of its own.
  ['walk', ['napi_create_promise', 1, PendingException], returnedUndefined],
  // Failures after the Promise is made settle it, unseen, so that its
  // deferred is not lost.
  ['walk', ['napi_create_string_utf8', 1, Closing], threw('Closing', 'Failed to create the async resource name')],
  ['walk', ['napi_create_threadsafe_function', 1, GenericFailure],
    threw('GenericFailure', 'Failed to create the thread-safe function')],
  ['folder', ['napi_set_named_property', 1, InvalidArg, 'promise'],
    threw('InvalidArg', 'Failed to set a property of the result')],
  ['folder', ['napi_create_threadsafe_function', 1, GenericFailure],
    threw('GenericFailure', 'Failed to create the thread-safe function')],
  // A walk that cannot queue its first task lets its settler go.
  ['folder', ['try_submit_task', 1, 0], threw('GenericFailure', 'Failed to start the walk')],

  // Settling the Promise.
  ['walk', ['napi_create_bigint_uint64', 1, BigintExpected],
    rejected('BigintExpected', 'Failed to create BigInt from u64')],
  ['walk', ['napi_release_threadsafe_function', 1, Closing, '', 'after'],
    rejected('Closing', 'Failed to release the thread-safe function')],
  // The walk's own error gives way to the release failure.
  ['missing', ['napi_release_threadsafe_function', 1, InvalidArg, '', 'after'],
    rejected('InvalidArg', 'Failed to release the thread-safe function')],
  // A settler the host did not release keeps the process alive.
  ['walk', ['napi_release_threadsafe_function', 1, GenericFailure],
    rejected('GenericFailure', 'Failed to release the thread-safe function'), { held: true }],
  ['walk', ['napi_resolve_deferred', 1, GenericFailure], rejected('GenericFailure', 'Resolve deferred value failed')],
  // Unexamined: the rejection and the hand-over to the settler. A refused
  // hand-over leaves the settler unreleased, so the process stays alive.
  ['missing', ['napi_reject_deferred', 1, GenericFailure], 'pending', { deferredsLeft: 1 }],
  ['missing', ['napi_call_threadsafe_function', 1, Closing], 'pending', { held: true, deferredsLeft: 1 }],

  // The Error object: each failed step leaves its handle null.
  ['missing', ['napi_create_string_utf8', 2, GenericFailure],
    rejected(undefined, 'Path does not exist: <dir>/missing')],
  ['number', ['napi_create_string_utf8', 1, GenericFailure],
    threw(undefined, 'Failed to convert JavaScript value `Number 42 ` into std::string')],
  ['number', ['napi_create_string_utf8', 2, GenericFailure], returnedUndefined],
  ['number', ['napi_create_error', 1, GenericFailure], returnedUndefined],
  ['number', ['napi_throw', 1, GenericFailure], returnedUndefined],

  // Describing the argument.
  ['number', ['napi_typeof', 1, GenericFailure], threw('GenericFailure', '')],
  ['number', ['napi_coerce_to_string', 1, ObjectExpected], threw('ObjectExpected', '')],
  ['number', ['napi_get_value_string_utf8', 2, GenericFailure], threw('GenericFailure', '')],
  ['number', ['napi_get_value_string_utf8', 3, InvalidArg], threw('InvalidArg', '')],
  ['object', ['napi_get_global', 1, GenericFailure], threw('GenericFailure', 'Get global object from Env failed')],
  ['object', ['napi_get_named_property', 1, GenericFailure, 'JSON'],
    threw('GenericFailure', 'Get named property failed')],
  ['object', ['napi_get_named_property', 1, ObjectExpected, 'stringify'],
    threw('ObjectExpected', 'Get named property failed')],
  ['object', ['napi_get_undefined', 1, GenericFailure], threw('GenericFailure', 'Get undefined value failed')],
  ['object', ['napi_call_function', 1, GenericFailure], threw('GenericFailure', 'Call Function failed')],
  ['function', ['napi_get_named_property', 1, GenericFailure, 'name'],
    threw('GenericFailure', 'Get function name failed')],

  // Capturing what toJSON threw, and giving it back.
  ['throwsError', ['napi_create_reference', 1, InvalidArg], threw('InvalidArg', 'Create Error reference failed')],
  ['throwsError', ['napi_is_error', 1, GenericFailure],
    threw('GenericFailure', 'RangeError: from toJSON', 'the cause object')],
  ['throwsError', ['napi_get_reference_value', 1, GenericFailure],
    threw('GenericFailure', 'RangeError: from toJSON', 'the cause object')],
  // The cause's reference is released unconverted, after the RangeError's.
  ['throwsError', ['napi_reference_unref', 2, GenericFailure], { threw: 'the RangeError' },
    { stderr: 'unref error reference failed: GenericFailure\n' }],
  ['throwsError', ['napi_delete_reference', 2, Closing, '', 'after'], { threw: 'the RangeError' },
    { stderr: 'delete error reference failed: Closing\n' }],
  ['throwsObject', ['napi_coerce_to_string', 1, GenericFailure], threw('GenericFailure', '', 'the cause object')],
  ['throwsObject', ['napi_get_value_string_utf8', 2, GenericFailure],
    threw('GenericFailure', '', 'the cause object')],
  ['throwsObject', ['napi_coerce_to_object', 1, GenericFailure], threw('GenericFailure', 'thrown object')],
  ['throwsObject', ['napi_get_named_property', 1, GenericFailure, 'cause'],
    threw('GenericFailure', 'thrown object')],
  ['throwsObject', ['napi_set_named_property', 1, GenericFailure, 'cause'],
    threw('GenericFailure', 'thrown object')],

  // Registration in a second environment: the failure is thrown and the
  // export is missing. (The exports after it in the registry fail too: with
  // an exception pending, the host refuses to create functions.)
  ['register', ['napi_create_function', 1, GenericFailure, 'getFolderSize'],
    registered('GenericFailure', 'Failed to register function `get_folder_size`')],
  ['register', ['napi_set_named_property', 1, InvalidArg, 'getFolderSize'],
    registered('InvalidArg', 'Failed to register export `getFolderSize`')],

  // Fatal ends.
  ['number', ['napi_is_exception_pending', 1, GenericFailure],
    fatal('sizewalk: fatal: Check exception status failed: status 9')],
  ['cyclic', ['napi_get_and_clear_last_exception', 1, GenericFailure],
    fatal('sizewalk: fatal: Get and clear last exception failed: status 9')],
  ['throwsObject', ['napi_get_reference_value', 2, GenericFailure],
    fatal('sizewalk: fatal: Convert cause Error to napi_value should never error: '
      + 'Error { status: "GenericFailure", reason: "Get the referenced cause value failed" }')],
  ['throwsObject', ['napi_reference_unref', 2, WouldDeadlock],
    fatal('sizewalk: fatal: Convert cause Error to napi_value should never error: '
      + 'Error { status: "WouldDeadlock", reason: "Unreference the cause value failed" }')],
  // The cause is disposed with its reference still held (its count already
  // 0) before the diagnostic.
  ['throwsObject', ['napi_delete_reference', 2, GenericFailure],
    fatal('unref error reference failed: GenericFailure',
      'sizewalk: fatal: Convert cause Error to napi_value should never error: '
      + 'Error { status: "GenericFailure", reason: "Delete the cause reference failed" }')],
];

test('each injected Node-API failure gives its error, line or fatal end', { timeout: 240_000 }, async () => {
  const batch = 8;
  for (let from = 0; from < cases.length; from += batch) {
    const slice = cases.slice(from, from + batch);
    const runs = await Promise.all(slice.map(([call, fault]) => runChildAsync('napi_fault', [call, ...fault])));
    slice.forEach(([call, fault, outcome, { held = false, stderr = '', deferredsLeft = 0 } = {}], index) => {
      const run = runs[index];
      const label = `${call} with ${JSON.stringify(fault)}: ${run.stderr}`;
      if (outcome.fatal !== undefined) {
        assert.deepEqual({ signal: run.signal, stdout: run.stdout, stderr: run.stderr },
          { signal: 'SIGABRT', stdout: '', stderr: outcome.fatal }, label);
        return;
      }
      assert.equal(run.signal, null, label);
      assert.equal(run.status, 0, label);
      assert.equal(run.stderr, stderr, label);
      assert.deepEqual(JSON.parse(run.stdout), { outcome, fired: true, held, deferredsLeft }, label);
    });
  }
});
