'use strict';
// One call of getFolderSize on the 50,000-file "copy-0" fixture in the real
// Windows node.exe under wine, side by side with a plain fs.promises walk
// (opendir + lstat) in the same node.exe, alternating which goes first.
// Wine's file system is not Windows': the ratio tells how the two compare
// there, nothing about speed on Windows.
// Usage: node bench/win32_bench.js [--rounds N]   (default 3; under wine the
// plain walk takes minutes)
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { benchDir, ensureFixtures } = require('./common');
const tools = require('../scripts/win32_tools');

const roundsAt = process.argv.indexOf('--rounds');
const rounds = roundsAt >= 0 ? Number(process.argv[roundsAt + 1]) : 3;

const missing = tools.missingTools();
if (missing.length > 0) {
  console.error(`win32 bench needs: ${missing.join(', ')}`);
  process.exit(1);
}
const manifest = ensureFixtures(['copy-0']);
const build = tools.buildWin32();
const env = tools.wineEnv();
const nodeExe = tools.windowsNode();
const windowsPath = (p) => `Z:${p.replaceAll('/', '\\')}`;

const script = `
  const { performance } = require('node:perf_hooks');
  const { getFolderSize } = require(process.argv[1]);
  const tree = process.argv[2];
  const { plainWalk } = require(process.argv[4]);
  const time = async (f) => { const t = performance.now(); const v = await f(); return [performance.now() - t, v]; };
  (async () => {
    const out = { native: [], plain: [], totals: [] };
    await getFolderSize(tree); await plainWalk(tree);  // warm the caches
    for (let round = 0; round < Number(process.argv[3]); round += 1) {
      const pair = [['native', () => getFolderSize(tree)], ['plain', () => plainWalk(tree)]];
      if (round % 2) pair.reverse();
      for (const [name, f] of pair) {
        const [ms, total] = await time(f);
        out[name].push(ms);
        out.totals.push(String(total));
      }
    }
    console.log(JSON.stringify(out));
  })();
`;
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'sizewalk-win32-bench-'));
const outFile = path.join(scratch, 'out');
const errFile = path.join(scratch, 'err');
const outFd = fs.openSync(outFile, 'w');
const errFd = fs.openSync(errFile, 'w');
const result = spawnSync('wine', [nodeExe, '-e', script,
  windowsPath(path.join(build, 'sizewalk.node')), windowsPath(path.join(benchDir, 'copy-0')), String(rounds),
  windowsPath(path.join(__dirname, 'plain_walk.js'))],
{ env, stdio: ['ignore', outFd, errFd] });
fs.closeSync(outFd);
fs.closeSync(errFd);
const stdout = fs.readFileSync(outFile, 'utf8');
const stderr = fs.readFileSync(errFile, 'utf8');
fs.rmSync(scratch, { recursive: true, force: true });
if (result.status !== 0) {
  console.error(stderr);
  process.exit(1);
}
const out = JSON.parse(stdout);
const expected = String(manifest['copy-0'].files);
const wrong = out.totals.filter((t) => t !== expected);
if (wrong.length) throw new Error(`totals ${wrong.join(', ')}, expected ${expected}`);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const native = median(out.native);
const plain = median(out.plain);
console.log(`copy-0 (50,000 files) in Windows node.exe ${process.versions.node} under wine, median of ${rounds}:`);
console.log(`  getFolderSize      ${native.toFixed(0)} ms`);
console.log(`  fs.promises walk   ${plain.toFixed(0)} ms`);
console.log(`  ratio              ${(plain / native).toFixed(1)}x`);
