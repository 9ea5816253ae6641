'use strict';
// npm run test:runtimes (after npm test, which builds build-test/)
//
// The JavaScript suite's files (test/js/*.test.js) that apply, run in Bun
// (`bun test`) and Deno (`deno test -A --unstable-detect-cjs`), from the
// npm packages @oven/bun-linux-x64 and @deno/linux-x64-glibc (pinned and
// cached by scripts/tools.js). Both runners take node:test files as they
// are. Every file is named below for each runtime, either run or left out
// with the reason; a file named nowhere fails the run, so a new file is
// sorted in when it is added.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { cache, tools } = require('./tools.js');

const root = path.resolve(__dirname, '..');
const testBuild = path.join(root, 'build-test', 'Release');

// Per runtime: the files it runs, and each file left out with why (what the
// runtime does otherwise, as seen when the file ran there).
const runtimes = {
  bun: {
    run: ['cli', 'cli_browser', 'cli_browser_view', 'cli_du_oracle', 'cli_files', 'cli_output', 'cli_render',
      'cli_scan', 'cli_terminal', 'descriptor_budget', 'errors', 'folder_size', 'folder_size_entries', 'folder_size_files',
      'folder_size_links', 'hostile_callers', 'hung_fs', 'load', 'loader', 'stalled_stderr', 'terminated_calls', 'thread_limits', 'types'],
    leftOut: {
      folder_size_depth: "the oracle walk's: Bun's fs.opendir over a Buffer path (for the names that " +
        'are not UTF-8) gives entries without a name',
      get_folder_size: "Bun's own texts (JSON.stringify's message for a cycle) and async_hooks, " +
        'which sees no Node-API resource',
      host_faults: 'the fatal ends are right, but Bun adds its crash report to standard error after abort()',
      hostile_fs: "Bun's process.chdir fails with ERANGE past PATH_MAX (the fixtures are made so), and " +
        'Bun raises its own descriptor limit, so the EMFILE case never runs out',
      pool_and_registration: 'Bun runs no environment cleanup hook at process.exit, which the exit case observes',
      process_life: 'Bun adds its crash report to standard error after abort()',
    },
  },
  deno: {
    run: ['cli', 'cli_du_oracle', 'cli_files', 'cli_output', 'cli_render', 'descriptor_budget', 'folder_size',
      'folder_size_entries', 'folder_size_links', 'hostile_callers', 'hung_fs', 'loader', 'pool_and_registration',
      'stalled_stderr', 'terminated_calls',
      'thread_limits'],
    leftOut: {
      cli_browser: 'the command in its terminal is a CommonJS script started under the runtime, where Deno ' +
        'has no require without --unstable-detect-cjs',
      cli_browser_view: 'its removal case starts the runtime from a shell, where Deno reads the script\'s ' +
        'arguments as its own',
      cli_scan: "its fixture's name that is not UTF-8: Deno's fs.writeFileSync over a Buffer path makes " +
        'the name U+FFFD in UTF-8, not the byte given',
      cli_terminal: 'its pseudo-terminal child runs a CommonJS script under the runtime, where Deno ' +
        'has no require without --unstable-detect-cjs',
      folder_size_files: "the oracle's times: Deno's fs.lstat gives mtimeMs in whole milliseconds, where the " +
        "addon gives Node's (and the file system's) fraction",
      folder_size_depth: "the oracle walk's: Deno's fs over Buffer paths (the names that are not " +
        'UTF-8) and as an unprivileged user answers otherwise than Node\'s',
      types: "the TypeScript compiler API that it loads fails inside Deno's own TypeScript",
      errors: "Deno's napi_create_error answers a code that is not a string with " +
        'napi_generic_failure, not napi_invalid_arg',
      get_folder_size: 'async_hooks sees no Node-API resource, and `node -e` children cannot import()',
      host_faults: 'Deno drops the exception that a failed registration throws: the module loads without it',
      hostile_fs: "Deno's fs takes no Buffer path, which the names that are not UTF-8 need",
      load: 'after 10,000 calls the Deno process holds 2 descriptors more than before (not traced further)',
      process_life: 'the exception thrown by a failing export reaches JavaScript as another object',
    },
  },
};

// How each runtime runs one file, and its own summary of the counts.
const runners = {
  bun: {
    // bun test gives a test 5 seconds unless told; node:test gives no limit.
    argv: (file) => [tools.bun(), 'test', '--timeout', '300000', `./${file}`],
    counts: (output) => ({
      pass: Number(/^\s*(\d+) pass$/m.exec(output)?.[1]),
      fail: Number(/^\s*(\d+) fail$/m.exec(output)?.[1]),
    }),
    env: {},
  },
  deno: {
    argv: (file) => [tools.deno(), 'test', '-A', '--unstable-detect-cjs', `./${file}`],
    counts: (output) => {
      const match = /^(?:ok|FAILED) \| (\d+) passed(?: \(\d+ steps?\))? \| (\d+) failed/m.exec(output);
      return { pass: Number(match?.[1]), fail: Number(match?.[2]) };
    },
    env: { DENO_DIR: path.join(cache, 'deno-dir'), DENO_NO_UPDATE_CHECK: '1' },
  },
};

function runFile(name, file) {
  const runner = runners[name];
  const [command, ...args] = runner.argv(file);
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(command, args, {
      cwd: root,
      env: { ...process.env, ...runner.env, NO_COLOR: '1', SIZEWALK_TEST_BUILD: testBuild },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (data) => { output += data; });
    child.stderr.on('data', (data) => { output += data; });
    child.on('close', (status, signal) => {
      resolve({ file, status, signal, output, seconds: (Date.now() - started) / 1000, ...runner.counts(output) });
    });
  });
}

async function runRuntime(name, files) {
  const results = [];
  // One file at a time: each runner keeps its files in one process, and the
  // files time what runs beside them.
  for (const file of files) results.push(await runFile(name, file));
  return results;
}

async function main() {
  if (!fs.existsSync(path.join(testBuild, 'sizewalk_test.node'))) {
    throw new Error('build-test/Release has no test addon: run npm test first');
  }
  const all = fs.readdirSync(path.join(root, 'test', 'js'))
    .filter((name) => name.endsWith('.test.js')).map((name) => name.slice(0, -'.test.js'.length)).sort();
  for (const [name, { run, leftOut }] of Object.entries(runtimes)) {
    const named = [...run, ...Object.keys(leftOut)];
    const unnamed = all.filter((file) => !named.includes(file));
    const unknown = named.filter((file) => !all.includes(file));
    if (unnamed.length > 0 || unknown.length > 0) {
      throw new Error(`${name}: ${unnamed.map((f) => `${f} is neither run nor left out`)
        .concat(unknown.map((f) => `${f} does not exist`)).join('; ')}`);
    }
  }
  const names = Object.keys(runtimes);
  const results = await Promise.all(names.map((name) =>
    runRuntime(name, runtimes[name].run.map((file) => path.join('test', 'js', `${file}.test.js`)))));
  const total = { pass: 0, fail: 0 };
  for (const [index, name] of names.entries()) {
    console.log(`${name}:`);
    for (const result of results[index]) {
      // A file whose summary is missing or that counted no test proves nothing.
      const ok = result.status === 0 && result.fail === 0 && result.pass > 0;
      if (!ok) console.log(`---- ${name} ${result.file}: output\n${result.output}`);
      total.pass += Number.isNaN(result.pass) ? 0 : result.pass;
      total.fail += ok ? 0 : Math.max(1, Number.isNaN(result.fail) ? 1 : result.fail);
      console.log(`  ${ok ? 'ok' : 'FAILED'}  ${result.file}: ${result.pass} passed, ${result.fail} failed ` +
        `(${result.seconds.toFixed(1)} s${result.signal ? `, ${result.signal}` : ''})`);
    }
    for (const [file, reason] of Object.entries(runtimes[name].leftOut)) {
      console.log(`  left out  ${file}: ${reason}`);
    }
  }
  console.log(`runtimes: ${total.pass} passed, ${total.fail} failed`);
  process.exitCode = total.fail === 0 ? 0 : 1;
}

main().catch((error) => {
  console.error(error.message);
  process.exitCode = 1;
});
