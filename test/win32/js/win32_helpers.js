'use strict';
// For the Windows JavaScript tests: child node processes with a chosen
// working directory, and the fixtures that scripts/test_win32.js makes on
// the Linux side before it starts wine.
//
// Every child has hangLimit to end: the longest takes a few seconds, and a
// process that wine leaves spinning inside ExitProcess would otherwise hold
// the suite until the runner's own limit. A child past it is killed and the
// test fails with a "hung" error that names the test and the command.
const { spawn, spawnSync } = require('node:child_process');
const path = require('node:path');
const { beforeEach } = require('node:test');

const hangLimit = 45_000;

// Tests in a file run one after another, so this names the one running.
let currentTest = '';
beforeEach((t) => { currentTest = t.name; });

function commandLine(args) {
  const shown = args.map((a) => JSON.stringify(a.replace(/\s+/g, ' ').trim()));
  return [path.win32.basename(process.execPath), ...shown].join(' ');
}

// `exits`: the child ends itself with process.exit(), so a hang is one after
// the exit began.
function hungError(args, { exits, killed }) {
  return new Error(`${exits ? 'hung after exit' : 'hung'}: a child of test "${currentTest}" ` +
    `was still running ${hangLimit / 1000} s after its start and ` +
    `${killed ? 'was killed' : 'could not be killed'}; it ran ${commandLine(args)}`);
}

function childArgs(source, args) {
  return ['-e', source, ...args];
}

function childEnv(env) {
  // An undefined value leaves the variable out.
  return { ...process.env, ...env };
}

// Runs `source` (with `args` after it) in a child node started in `cwd`;
// returns status, stdout and stderr, or throws the hung error.
function runIn(cwd, source, { env = {}, args = [], exits = false } = {}) {
  const argv = childArgs(source, args);
  const result = spawnSync(process.execPath, argv, {
    cwd, env: childEnv(env), encoding: 'utf8', timeout: hangLimit,
  });
  if (result.error?.code === 'ETIMEDOUT') {
    throw hungError(argv, { exits, killed: true });
  }
  if (result.error) throw result.error;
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

// Resolves with the child's status once it has closed, or rejects with the
// hung error once it has outlived hangLimit and been killed (given a few
// seconds to go).
function watchChild(child, argv, { exits = false } = {}) {
  return new Promise((resolve, reject) => {
    let hung = false;
    let grace;
    const timer = setTimeout(() => {
      hung = true;
      child.kill();
      grace = setTimeout(() => reject(hungError(argv, { exits, killed: false })), 10_000);
    }, hangLimit);
    child.once('close', (status) => {
      clearTimeout(timer);
      clearTimeout(grace);
      if (hung) reject(hungError(argv, { exits, killed: true }));
      else resolve(status);
    });
  });
}

// As runIn, without blocking, so that several children run at once.
async function runInAsync(cwd, source, { env = {}, args = [], exits = false } = {}) {
  const argv = childArgs(source, args);
  const child = await spawnUnderWine(argv, { cwd, env: childEnv(env) });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const status = await watchChild(child, argv, { exits });
  return { status, stdout, stderr };
}

// The lockedTree of test/js/canned_trees.js ("a", 10 bytes, beside
// "locked", holding 5 bytes), whose "locked" cannot be listed: made by the
// runner, with Unix permissions, since Windows node
// under wine cannot deny anything. Null when the runner made none.
const lockedTree = process.env.SIZEWALK_WIN32_LOCKED_TREE || null;

module.exports = { runIn, runInAsync, watchChild, lockedTree };
