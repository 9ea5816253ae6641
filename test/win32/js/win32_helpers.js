'use strict';
// For the Windows JavaScript tests: child node processes with a chosen
// working directory, and the fixtures that scripts/test-win32.js makes on
// the Linux side before it starts wine.
const { spawn, spawnSync } = require('node:child_process');

// Runs `source` in a child node started in `cwd`; returns status, stdout and
// stderr.
function runIn(cwd, source, { env = {}, timeout = 120_000 } = {}) {
  const result = spawnSync(process.execPath, ['-e', source], {
    cwd, env: { ...process.env, ...env }, encoding: 'utf8', timeout,
  });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

function runInAsync(cwd, source, { env = {}, timeout = 240_000 } = {}) {
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', source], { cwd, env: { ...process.env, ...env } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill(), timeout);
    child.on('close', (status) => {
      clearTimeout(timer);
      resolve({ status, stdout, stderr });
    });
  });
}

// A tree { a: 10 bytes, locked: { hidden: 5 bytes } } whose "locked" cannot
// be listed: made by the runner, with Unix permissions, since Windows node
// under wine cannot deny anything. Null when the runner made none.
const lockedTree = process.env.SIZEWALK_WIN32_LOCKED_TREE || null;

module.exports = { runIn, runInAsync, lockedTree };
