'use strict';
// The Windows look-up of Node-API functions in the host, seen from a host of
// our own (test/win32/host/host_probe.cc) that exports napi_set_named_property
// and nothing else. Runs on Linux; scripts/test_win32.js starts it with the
// build directory and wine's environment.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const build = process.env.SIZEWALK_WIN32_BUILD;
const wine = JSON.parse(process.env.SIZEWALK_WINE_COMMAND || '["wine"]');

// Wine's standard streams must be files: a pipe from Linux fails in some
// Windows programs.
function runUnderWine(args) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'sizewalk-probe-'));
  const out = path.join(dir, 'out');
  const err = path.join(dir, 'err');
  const outFd = fs.openSync(out, 'w');
  const errFd = fs.openSync(err, 'w');
  const result = spawnSync(wine[0], [...wine.slice(1), ...args], { stdio: ['ignore', outFd, errFd] });
  fs.closeSync(outFd);
  fs.closeSync(errFd);
  const outcome = {
    status: result.status,
    stdout: fs.readFileSync(out, 'utf8'),
    stderr: fs.readFileSync(err, 'utf8'),
  };
  fs.rmSync(dir, { recursive: true, force: true });
  return outcome;
}

test('missing Node-API functions write their line at each call, and registration goes on',
  { skip: !build && 'run by scripts/test_win32.js' }, () => {
    const probe = runUnderWine([
      path.join(build, 'sizewalk_host_probe.exe'), path.join(build, 'sizewalk.node'), '2',
    ]);
    assert.equal(probe.status, 0, probe.stderr);
    // The function is made by a fallback that made nothing, and the export
    // step still sets what it has, through the host's own function.
    const exportNames = ['getFolderSize', 'startFolderSize', 'cancelFolderSize', 'unrefFolderSize',
      'folderSizeProgress', 'createInodeSet', 'inodeSetAdd', 'inodeSetHas', 'inodeSetSize', 'internalConstants'];
    const registration = (n) => [...exportNames.map((name) => `set ${name} on exports to nothing`),
      `registration ${n} returned exports`];
    assert.equal(probe.stdout, [...registration(1), ...registration(2), ''].join('\n'));
    // Then the environment's watch for its teardown (call_bridge.h), which
    // a missing function leaves undone.
    const missing = (name) => `Node-API symbol ${name} has not been loaded\n`;
    const lines = missing('napi_create_function').repeat(exportNames.length) +
      ['napi_get_instance_data', 'napi_set_instance_data', 'napi_add_env_cleanup_hook'].map(missing).join('');
    assert.equal(probe.stderr, lines.repeat(2));
  });
