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

// Wine now and then refuses to start one more process while many start at
// once (spawn throws UNKNOWN); that says nothing of the addon, so the start
// is tried again a few times.
async function spawnUnderWine(args, options) {
  for (let attempt = 1; ; attempt += 1) {
    try {
      return spawn(process.execPath, args, options);
    } catch (error) {
      if (error.code !== 'UNKNOWN' || attempt === 5) throw error;
      await new Promise((resolve) => setTimeout(resolve, 200 * attempt));
    }
  }
}

async function runInAsync(cwd, source, { env = {}, timeout = 240_000 } = {}) {
  const child = await spawnUnderWine(['-e', source], { cwd, env: { ...process.env, ...env } });
  return new Promise((resolve) => {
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

// The lockedTree of test/js/canned_trees.js ("a", 10 bytes, beside
// "locked", holding 5 bytes), whose "locked" cannot be listed: made by the
// runner, with Unix permissions, since Windows node
// under wine cannot deny anything. Null when the runner made none.
const lockedTree = process.env.SIZEWALK_WIN32_LOCKED_TREE || null;

module.exports = { runIn, runInAsync, lockedTree };
