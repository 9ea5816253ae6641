'use strict';
// Load: many calls one after the other, many at once on a small pool, and
// worker threads loading the module all at the same moment. Each case runs
// in a child process, whose descriptors, memory and threads are its own.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { makeTempDir, removeTree, runChildAsync } = require('./helpers');

// A directory of `width` files of `size` bytes over a chain 12 levels deep,
// more than the walker keeps open, with a file of 1 byte at the bottom; its
// total.
function makeCase(dir, width, size) {
  fs.mkdirSync(dir);
  for (let f = 0; f < width; f += 1) fs.writeFileSync(path.join(dir, `f${f}`), Buffer.alloc(size, 0x61));
  let deep = dir;
  for (let level = 0; level < 12; level += 1) {
    deep = path.join(deep, `l${level}`);
    fs.mkdirSync(deep);
  }
  fs.writeFileSync(path.join(deep, 'bottom'), 'x');
  return width * size + 1;
}

let dir;
test.before(() => { dir = makeTempDir(); });
test.after(() => removeTree(dir));

test('10,000 calls in a row leave descriptors and memory where they were', async () => {
  const tree = path.join(dir, 'sequential');
  const total = makeCase(tree, 8, 3);
  // TurboFan off: its one compilation of the loop, around the 3,000th call,
  // keeps about 4 MiB resident, which would hide what this measures.
  const child = await runChildAsync('sequential_calls', [tree, total, 10_000],
    { nodeArgs: ['--expose-gc', '--no-opt'] });
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stderr, '');
  const { first, last, wrong } = JSON.parse(child.stdout);
  assert.equal(wrong, 0);
  assert.equal(last.fds, first.fds, 'descriptors left open');
  // Under a sanitizer the memory is its allocator's, whose quarantine holds
  // freed blocks back, and LeakSanitizer looks for leaks itself.
  if (process.env.SIZEWALK_SANITIZER) return;
  // A block kept per call would hold at least 9,000 x 32 bytes (the
  // allocator's smallest chunk) = 281 KiB over the 9,000 calls between the
  // samples; the host's own drift there is 20 to 40 KiB.
  assert.ok(last.malloc - first.malloc < 256 * 1024,
    `allocator in use grew from ${first.malloc} to ${last.malloc} bytes`);
  // Resident memory drifts by up to 0.9 MiB over the same calls; 2 MiB is
  // 230 bytes a call. Under qemu-user it is mostly qemu's, whose cache of
  // translated code grows as code first runs.
  if (process.env.SIZEWALK_EMULATED) return;
  assert.ok(last.rss - first.rss < 2 * 1024 * 1024,
    `resident memory grew from ${first.rss} to ${last.rss} bytes`);
});

test('many calls at once, on the machine\'s pool and on 2 workers, each settle with their own outcome', async () => {
  const many = path.join(dir, 'concurrent');
  fs.mkdirSync(many);
  const totals = Array.from({ length: 40 }, (_, i) => makeCase(path.join(many, `d${i}`), i + 1, i));
  // [workers (unset: one per processor), calls]
  for (const [workers, calls] of [[undefined, 200], ['2', 1000]]) {
    const label = `${calls} calls on ${workers ?? 'the machine\'s'} workers`;
    const child = await runChildAsync('concurrent_calls', [many, calls],
      workers === undefined ? {} : { env: { SIZEWALK_WORKER_THREADS: workers } });
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stderr, '', label);
    const { outcomes, threads } = JSON.parse(child.stdout);
    if (workers !== undefined) assert.equal(threads, Number(workers), label);
    assert.equal(outcomes.length, calls, label);
    outcomes.forEach((outcome, i) => {
      const expected = i % 50 === 49
        ? `GenericFailure: Path does not exist: ${many}/missing`
        : String(totals[i % 40]);
      assert.equal(outcome, expected, `${label}: call ${i}`);
    });
  }
});

test('8 worker threads loading at once while the main thread walks', async () => {
  const tree = path.join(dir, 'loads');
  const total = makeCase(tree, 30, 7);
  for (let run = 0; run < 5; run += 1) {
    const child = await runChildAsync('concurrent_loads', [tree, total, 8],
      { env: { SIZEWALK_WORKER_THREADS: '3' } });
    assert.equal(child.status, 0, child.stderr);
    assert.equal(child.stderr, '');
    const seen = JSON.parse(child.stdout);
    assert.deepEqual({ ...seen, calls: undefined }, {
      atLoad: 3, after: 3, workers: Array(8).fill(String(total)), calls: undefined, wrong: 0,
    });
    assert.ok(seen.calls > 0);
  }
});
