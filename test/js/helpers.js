'use strict';
// Shared by the JavaScript tests and their child programs (children/):
// where the addons are, temp trees, and child processes for what concerns
// the process's own life.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync, spawn } = require('node:child_process');
// A generator of numbers in [0, 1) from `seed`, deterministic, so that a
// failing tree can be made again; the benchmark fixtures use it too.
const { prng } = require('../../scripts/prng');

const root = path.resolve(__dirname, '..', '..');
const testBuild = path.resolve(root, process.env.SIZEWALK_TEST_BUILD || path.join('build-test', 'Release'));

const addonPath = path.join(testBuild, 'sizewalk.node');
const testAddonPath = path.join(testBuild, 'sizewalk_test.node');
const packagePath = root;  // require(packagePath) is require('sizewalk')

function makeTempDir(prefix = 'sizewalk-js-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.chmodSync(dir, 0o755);
  return dir;
}

function removeTree(dir) {
  // Restore modes first: a test may have locked a directory.
  const restore = (p) => {
    let st;
    try { st = fs.lstatSync(p); } catch { return; }
    if (!st.isDirectory()) return;
    try { fs.chmodSync(p, 0o755); } catch {}
    for (const name of fs.readdirSync(p)) restore(path.join(p, name));
  };
  restore(dir);
  fs.rmSync(dir, { recursive: true, force: true });
}

// layout: { a: 10, sub: {...}, l: { link: 'a' } } -> a file of 10 bytes, a
// directory, a symbolic link.
function writeTree(dir, layout) {
  for (const [name, item] of Object.entries(layout)) {
    const p = path.join(dir, name);
    if (typeof item === 'number') {
      fs.writeFileSync(p, Buffer.alloc(item, 0x61));
    } else if (item && item.link !== undefined) {
      fs.symlinkSync(item.link, p);
    } else {
      fs.mkdirSync(p);
      writeTree(p, item);
    }
  }
}


// The programs that tests run in a child process, one per kind of case.
const childDir = path.join(__dirname, 'children');
const childPath = (name) => path.join(childDir, `${name}.js`);

function spawnOptions(env) {
  return { cwd: root, env: { ...process.env, ...env } };
}

// Runs node with `argv` and waits; returns status, signal, stdout and
// stderr.
function runNodeArgv(argv, { env = {}, timeout = 60_000 } = {}) {
  const result = spawnSync(process.execPath, argv, { ...spawnOptions(env), encoding: 'utf8', timeout });
  return {
    status: result.status,
    signal: result.signal,
    stdout: result.stdout,
    stderr: result.stderr,
  };
}

// Runs `command` with `args` without blocking this process, so several
// children run at once; a child still running after `timeout` is killed.
// `env` adds to this process's environment; a variable set to undefined is
// left out. Resolves to status, signal, stdout and stderr.
// `inherited`: how many descriptors more (3 on, each open on /dev/null) the
// child starts with, as a program started by a careless parent does.
function runAsync(command, args, { env = {}, timeout = 120_000, inherited = 0 } = {}) {
  return new Promise((resolve) => {
    const options = spawnOptions(env);
    for (const [name, value] of Object.entries(options.env)) {
      if (value === undefined) delete options.env[name];
    }
    const devNull = inherited > 0 ? fs.openSync('/dev/null', 'r') : null;
    if (devNull !== null) options.stdio = ['pipe', 'pipe', 'pipe', ...Array(inherited).fill(devNull)];
    const child = spawn(command, args, options);
    if (devNull !== null) fs.closeSync(devNull);
    let stdout = '';
    let stderr = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { stdout += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
  });
}

// runNodeArgv without blocking this process.
function runNodeArgvAsync(argv, options) {
  return runAsync(process.execPath, argv, options);
}

// Runs `source` as a CommonJS script in a child node.
function runNode(source, options = {}) {
  return runNodeArgv(['-e', source], options);
}

// Runs children/<name>.js with `args`; options.nodeArgs go to node before
// the program.
function childArgv(name, args, { nodeArgs = [] }) {
  return [...nodeArgs, childPath(name), ...args.map(String)];
}

function runChild(name, args = [], options = {}) {
  return runNodeArgv(childArgv(name, args, options), options);
}

function runChildAsync(name, args = [], options = {}) {
  return runNodeArgvAsync(childArgv(name, args, options), options);
}

// Runs `sh -c script` under `prefix` (a command that runs the shell, such
// as unshare), the script then exec'ing node with `argv`. A sanitizer's
// runtime preloaded into node is kept out of the programs before it
// (ThreadSanitizer's crashes the shell) and given back to node.
function runNodeThroughShell(prefix, script, argv, { env = {}, ...options } = {}) {
  const command = [...prefix, 'sh', '-c', `${script} && LD_PRELOAD="$NODE_PRELOAD" exec "$0" "$@"`,
    process.execPath, ...argv.map(String)];
  return runAsync(command[0], command.slice(1), {
    ...options,
    env: { ...env, LD_PRELOAD: undefined, NODE_PRELOAD: process.env.LD_PRELOAD ?? '' },
  });
}

// Permission cases run in a child as the unprivileged user nobody when this
// process is root (CI runs as root, where nothing is ever denied). The child
// gets what it runs from a world-readable stage: `files` ({ name: source })
// copied into a fresh temp dir, readable and runnable by anyone, removed
// after test `t` with `remove`. Returns the stage, the staged paths by name
// and the spawnSync options that run a child in the stage as nobody.
function stageUnprivileged(t, files, { timeout = 30_000, remove = removeTree } = {}) {
  const stage = makeTempDir();
  t.after(() => remove(stage));
  const staged = {};
  for (const [name, from] of Object.entries(files)) {
    staged[name] = path.join(stage, name);
    fs.copyFileSync(from, staged[name]);
    fs.chmodSync(staged[name], 0o755);
  }
  const options = { cwd: stage, encoding: 'utf8', timeout };
  if (process.getuid() === 0) Object.assign(options, { uid: 65534, gid: 65534 });
  return { stage, staged, options };
}

// Whether this machine gives a private mount namespace in which `mount`
// with the arguments `mountArgs(dir)` works (a bind mount unless told
// otherwise), or why not.
function mountNamespaceRefusal(mountArgs = (dir) => ['--bind', dir, dir]) {
  const dir = makeTempDir();
  try {
    const probe = spawnSync('unshare', ['--mount', '--propagation', 'private', 'mount', ...mountArgs(dir)],
      { encoding: 'utf8', env: { ...process.env, LD_PRELOAD: '' } });
    if (probe.error) return `unshare: ${probe.error.message}`;
    if (probe.status !== 0) return `no private mount namespace with such mounts here: ${probe.stderr.trim()}`;
    return null;
  } finally {
    removeTree(dir);
  }
}

// Threads of this process named like the pool's workers.
function poolThreadCount(pid = process.pid) {
  let count = 0;
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      if (fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim() === 'sizewalk-worker') {
        count += 1;
      }
    } catch {}
  }
  return count;
}

// The descriptors this process has open (Linux: /proc/self/fd, whose own
// listing's descriptor is among them, the same in every count).
const openDescriptors = () => fs.readdirSync('/proc/self/fd').length;

// Opens /dev/null until the process has no descriptor left, then closes
// `spare` of them; returns the rest, for the caller to close.
function takeAllBut(spare) {
  const taken = [];
  for (;;) {
    try {
      taken.push(fs.openSync('/dev/null', 'r'));
    } catch (error) {
      if (error.code !== 'EMFILE') throw error;
      break;
    }
  }
  for (const fd of taken.splice(0, spare)) fs.closeSync(fd);
  return taken;
}

// How fs.promises.readdir of `dir` fails, in the fields of Node's fs errors
// (path, errno, code, syscall), or null when it lists. folderSize's failures
// carry Node's form in every runtime; Bun's and Deno's own fs name the call
// 'readdir' and may leave the path out, so there their answer is put in
// Node's form.
// nodeForm(fields, dir) does that to fields a child's readdir gave.
function nodeForm(fields, dir) {
  if (fields === null || !(process.versions.bun || globalThis.Deno)) return fields;
  return { ...fields, path: dir, syscall: 'scandir' };
}

async function readdirFailure(dir) {
  const error = await fs.promises.readdir(dir).then(() => null, (e) => e);
  if (error === null) return null;
  return nodeForm({ path: error.path, errno: error.errno, code: error.code, syscall: error.syscall }, dir);
}

// What du counts for each of `paths` (relative to `cwd`), and so the
// command and folderSize with `entries: 'all'`: the own size of every entry
// at and below it (its length, or st_blocks * 512 with `allocated`),
// directories and links too, never following a link (a path that is one
// counts itself, as du -P); each object once across the paths, and a file
// with several names once, unless `links` (du -l). BigInts, one per path,
// null for one met already (du shows no line for it). As root, it reads
// what an unprivileged walk could not.
function duUsage(cwd, paths, { allocated = false, links = false } = {}) {
  const seen = new Set();
  const everyObject = paths.length > 1;
  const count = (where) => {
    const st = fs.lstatSync(where, { bigint: true });
    if (!links && (everyObject || (st.nlink > 1n && !st.isDirectory()))) {
      const key = `${st.dev}:${st.ino}`;
      if (seen.has(key)) return null;
      seen.add(key);
    }
    let total = allocated ? st.blocks * 512n : st.size;
    if (st.isDirectory()) {
      for (const name of fs.readdirSync(where)) total += count(path.join(where, name)) ?? 0n;
    }
    return total;
  };
  return paths.map((p) => count(path.resolve(cwd, p)));
}

// Waits until `condition()` holds, looking each millisecond, for at most
// 60 s; then throws, naming `what`.
async function until(condition, what) {
  const deadline = Date.now() + 60_000;
  while (!condition()) {
    if (Date.now() > deadline) throw new Error(`waited 60 s for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 1));
  }
}

module.exports = {
  until,
  duUsage,
  readdirFailure,
  nodeForm,
  addonPath,
  testAddonPath,
  packagePath,
  makeTempDir,
  removeTree,
  writeTree,
  prng,
  stageUnprivileged,
  childPath,
  runNode,
  runChild,
  runChildAsync,
  runAsync,
  runNodeThroughShell,
  mountNamespaceRefusal,
  poolThreadCount,
  openDescriptors,
  takeAllBut,
};
