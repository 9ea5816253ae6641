'use strict';
// The Windows suite, run on Linux: cross-builds the addon, the test-only
// addon and the native tests into build-win32/, runs the native tests under
// wine (CTest), the JavaScript tests that apply in the real Windows node.exe
// under wine (among them the package's index.js with the prebuilt
// binary alone), and the look-up probe. Skips with a notice when the
// cross-compiler or wine is missing, unless --require is given (CI).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const tools = require('./win32_tools');
const { lockedTree } = require('../test/js/canned_trees');

const missing = tools.missingTools();
if (missing.length > 0) {
  const notice = `Windows suite skipped: missing ${missing.join(', ')}`;
  if (process.argv.includes('--require')) {
    console.error(notice);
    process.exit(1);
  }
  console.log(notice);
  process.exit(0);
}

const started = Date.now();
const elapsed = () => `${((Date.now() - started) / 1000).toFixed(1)} s`;

// As root, every wine process (and so the wineserver, which opens files) runs
// without the capabilities that override file permissions, so a directory
// of mode 0 cannot be listed, as on Windows without rights.
const asRoot = process.getuid() === 0;
const wine = asRoot
  ? ['setpriv', '--bounding-set=-dac_override,-dac_read_search', 'wine']
  : ['wine'];
const env = tools.wineEnv();
const nodeExe = tools.windowsNode();

// The pids and command lines (wine shows a Windows process's own) of what
// runs in process group `group`.
function groupMembers(group) {
  const members = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      // pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses.
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) !== group || fields[0] === 'Z') continue;
      const args = fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').filter(Boolean);
      members.push(`${name}: ${args.join(' ')}`);
    } catch {}  // ended meanwhile
  }
  return members;
}

function killGroup(group) {
  try {
    process.kill(-group, 'SIGKILL');
  } catch (error) {
    if (error.code !== 'ESRCH') throw error;
  }
}

// The groups of the runs under way: outside the terminal's foreground group,
// they would outlive an interrupted suite.
const running = new Set();
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    for (const group of running) killGroup(group);
    process.exit(1);
  });
}

// Runs a command that starts wine processes, in a process group of its own:
// every Windows process it starts, down to the children of node.exe, stays
// in that group, while the wineserver and wine's own services have sessions
// of their own (and may serve other runs on this prefix, so `wineserver -k`
// is no way to stop one run). The run counts as hung, and the group is
// killed, once it has gone `quietFor` ms without writing to any of
// `outputs` (files; for a run that only reports at its end: none, and the
// limit is from the start). A Windows process left in the group after the
// run has ended is killed too, and counts as a hang. Resolves with its exit
// status and `hangs`, the report of each hang (the caller prints them after
// the run's own output).
function runWine(label, command, args, { outputs = [], quietFor, ...options }) {
  console.log(`> ${command} ${args.join(' ')}`);
  const child = spawn(command, args, { cwd: tools.root, ...options, detached: true });
  const group = child.pid;
  running.add(group);
  const sizes = () => outputs.map((file) => fs.statSync(file).size).join(' ');
  let seen = sizes();
  let quietSince = Date.now();
  const hangs = [];
  const kill = (what, members) => {
    hangs.push(`Windows suite: ${label} ${what}; killed its process group, which held:\n` +
      members.map((m) => `  ${m}`).join('\n'));
    killGroup(group);
  };
  const watch = setInterval(() => {
    const now = sizes();
    if (now !== seen) {
      seen = now;
      quietSince = Date.now();
    } else if (hangs.length === 0 && Date.now() - quietSince >= quietFor) {
      kill(`hung: nothing written for ${quietFor / 1000} s`, groupMembers(group));
    }
  }, 1000);
  return new Promise((resolve, reject) => {
    const end = () => {
      clearInterval(watch);
      running.delete(group);
    };
    child.once('error', (error) => {
      end();
      reject(error);
    });
    child.once('exit', (code, signal) => {
      // A moment for what was ending with it.
      const settle = groupMembers(group).length > 0 ? 2000 : 0;
      setTimeout(() => {
        const left = groupMembers(group);
        if (left.length > 0) kill('left processes running after its end', left);
        end();
        resolve({ status: code ?? signal, hangs });
      }, settle);
    });
  });
}

function failedRun(run) {
  for (const hang of run.hangs) console.error(hang);
  return run.status !== 0 || run.hangs.length > 0;
}

async function main() {
  const build = tools.buildWin32({ tests: true, emulator: wine });
  // The shipped binary too, so that the package is tried as it is packed.
  tools.run(process.execPath, [path.join(__dirname, 'prebuild.js'), '--target', 'win32-x64']);
  console.log(`Windows build ready after ${elapsed()}`);
  // A native test has its own limit; the longest takes a few seconds. A
  // test is run once more when it fails: on a loaded machine wine now and
  // then kills a test process at its exit, after every assertion passed
  // ("Subprocess killed"), which a second run does not repeat; a real
  // failure fails both.
  const native = await runWine('the native tests',
    'ctest', ['--test-dir', build, '--output-on-failure', '--parallel', '8', '--timeout', '60',
      '--repeat', 'until-pass:2'],
    { env, stdio: 'inherit', quietFor: 300_000 });
  if (failedRun(native)) throw new Error(`the native tests failed (ctest: ${native.status})`);
  console.log(`Windows native tests done after ${elapsed()}`);

  // Wine maps the Linux root to drive Z:.
  const windowsPath = (p) => `Z:${p.replaceAll('/', '\\')}`;

  const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'sizewalk-win32-'));
  fs.chmodSync(scratch, 0o755);
  const locked = path.join(scratch, 'tree');
  fs.mkdirSync(locked);
  lockedTree(locked);
  // The package with the prebuilt binary and no build/Release: only what
  // require('sizewalk') reads.
  const staged = path.join(scratch, 'package');
  fs.mkdirSync(path.join(staged, 'prebuilds', 'win32-x64'), { recursive: true });
  fs.copyFileSync(path.join(tools.root, 'index.js'), path.join(staged, 'index.js'));
  fs.cpSync(path.join(tools.root, 'lib'), path.join(staged, 'lib'), { recursive: true });
  fs.copyFileSync(path.join(tools.root, 'prebuilds', 'win32-x64', 'sizewalk.node'),
    path.join(staged, 'prebuilds', 'win32-x64', 'sizewalk.node'));

  let failed = false;
  try {
    // Windows node's standard streams go to files: a pipe from Linux gives it
    // EBADF.
    const out = path.join(scratch, 'node.out');
    const err = path.join(scratch, 'node.err');
    const outFd = fs.openSync(out, 'w');
    const errFd = fs.openSync(err, 'w');
    const files = ['test\\win32\\js\\', 'test\\js\\errors.test.js'];
    // Each child of a test has a limit of its own (test/win32/js); a test
    // writes its result within seconds, so a minute of silence is a hang of
    // the runner or of a test file's process, which the listing then names.
    const windowsRun = await runWine('the JavaScript tests in node.exe',
      wine[0], [...wine.slice(1), nodeExe, '--test', '--test-concurrency=4', ...files], {
        env: {
          ...env,
          SIZEWALK_TEST_BUILD: windowsPath(build),
          SIZEWALK_WIN32_LOCKED_TREE: windowsPath(locked),
          SIZEWALK_WIN32_PACKAGE: windowsPath(staged),
        },
        stdio: ['ignore', outFd, errFd],
        outputs: [out, err],
        quietFor: 60_000,
      });
    fs.closeSync(outFd);
    fs.closeSync(errFd);
    process.stdout.write(fs.readFileSync(out, 'utf8'));
    process.stderr.write(fs.readFileSync(err, 'utf8'));
    if (failedRun(windowsRun)) failed = true;
    console.log(`Windows JavaScript tests done after ${elapsed()}`);

    const lookup = await runWine('the look-up probe',
      process.execPath, ['--test', path.join('test', 'win32', 'lookup.test.js')], {
        env: { ...env, SIZEWALK_WIN32_BUILD: build, SIZEWALK_WINE_COMMAND: JSON.stringify(wine) },
        stdio: 'inherit',
        quietFor: 60_000,
      });
    if (failedRun(lookup)) failed = true;
  } finally {
    fs.chmodSync(path.join(locked, 'locked'), 0o755);
    fs.rmSync(scratch, { recursive: true, force: true });
  }
  console.log(`Windows suite ${failed ? 'FAILED' : 'passed'} in ${elapsed()}`);
  process.exit(failed ? 1 : 0);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
