'use strict';
// Makes the benchmark fixtures and their manifest of expected totals.
// Usage: node bench/generate.js [DIR] [fixture ...]
//   DIR defaults to $SIZEWALK_BENCH_DIR or <tmp>/sizewalk-bench (bench/run.js
//   uses the same default).
// Files are sparse (a length, next to no blocks), so the trees are cheap on
// disk. The manifest holds, per fixture, `files`: the sum of regular-file
// lengths counted once per name (what getFolderSize, find and the floor
// walker print), and `du`: that plus the lengths of the directories and
// symbolic links, which `du -sbl` adds.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
// Deterministic: the same fixture every time.
const { prng } = require('../scripts/prng');

const benchDir = path.resolve((require.main === module && process.argv[2]) ||
  process.env.SIZEWALK_BENCH_DIR || path.join(os.tmpdir(), 'sizewalk-bench'));

function sparseFile(p, length) {
  const fd = fs.openSync(p, 'w');
  if (length > 0) fs.ftruncateSync(fd, length);
  fs.closeSync(fd);
}

function lstatSize(p) {
  return fs.lstatSync(p).size;
}

function wide(root) {
  const random = prng(1);
  fs.mkdirSync(root);
  let files = 0;
  for (let i = 0; i < 200_000; i += 1) {
    const length = Math.floor(random() * 4096);
    sparseFile(path.join(root, `file-${i}`), length);
    files += length;
  }
  return { files, du: files + lstatSize(root) };
}

function tree(root) {
  const random = prng(2);
  let files = 0;
  const dirs = [];
  const links = [];
  const regular = [];
  const mkdir = (p) => { fs.mkdirSync(p); dirs.push(p); };
  mkdir(root);
  // 10 x 8 x 6 x 5 = 2,400 directories at depth 4, each the top of a chain
  // of 0 to 3 more levels: files sit 4 to 7 levels down.
  const fan = [10, 8, 6, 5];
  let level = [root];
  for (const width of fan) {
    const next = [];
    for (const parent of level) {
      for (let i = 0; i < width; i += 1) {
        const p = path.join(parent, `dir-${i}`);
        mkdir(p);
        next.push(p);
      }
    }
    level = next;
  }
  const perTop = 125;  // 2,400 x 125 = 300,000 files
  for (const top of level) {
    const chain = [top];
    const extra = Math.floor(random() * 4);
    for (let i = 0; i < extra; i += 1) {
      const p = path.join(chain[chain.length - 1], `sub-${i}`);
      mkdir(p);
      chain.push(p);
    }
    for (let i = 0; i < perTop; i += 1) {
      const dir = chain[Math.floor(random() * chain.length)];
      const p = path.join(dir, `file-${i}.dat`);
      const length = Math.floor(random() * 65536);
      sparseFile(p, length);
      files += length;
      regular.push([p, length]);
    }
    // A symbolic link to a file, one to a directory and a dangling one.
    const [target] = regular[regular.length - 1];
    const l1 = path.join(top, 'link-file');
    fs.symlinkSync(target, l1);
    const l2 = path.join(top, 'link-dir');
    fs.symlinkSync(root, l2);
    const l3 = path.join(top, 'link-dangling');
    fs.symlinkSync('nowhere', l3);
    links.push(l1, l2, l3);
    // A hard link: counted again under its second name.
    const [source, length] = regular[regular.length - 1 - Math.floor(random() * perTop)];
    fs.linkSync(source, path.join(top, 'hard-link.dat'));
    files += length;
  }
  let du = files;
  for (const p of dirs) du += lstatSize(p);
  for (const p of links) du += lstatSize(p);
  return { files, du };
}

// A chain of 2,000 directories named `name`, made with relative names so
// that paths past PATH_MAX are no obstacle. fillLevel(i) fills level i (the
// current directory) and returns the { files, du } it adds.
function chain(root, name, fillLevel) {
  fs.mkdirSync(root);
  const saved = process.cwd();
  let files = 0;
  let du = 0;
  try {
    process.chdir(root);
    for (let i = 0; i < 2000; i += 1) {
      const added = fillLevel(i);
      files += added.files;
      du += added.du + lstatSize('.');
      fs.mkdirSync(name);
      process.chdir(name);
    }
    du += lstatSize('.');
  } finally {
    process.chdir(saved);
  }
  return { files, du: du + files };
}

// Each level holds one file.
function fileChain(root, name) {
  const random = prng(3);
  return chain(root, name, () => {
    const length = Math.floor(random() * 100000);
    sparseFile('f', length);
    return { files: length, du: 0 };
  });
}

// 50,000 files in 500 directories, three levels down: one of the copies that
// concurrent calls walk side by side.
function small(root) {
  const random = prng(4);
  let files = 0;
  fs.mkdirSync(root);
  for (let a = 0; a < 10; a += 1) {
    for (let b = 0; b < 10; b += 1) {
      for (let c = 0; c < 5; c += 1) {
        const dir = path.join(root, `a${a}`, `b${b}`, `c${c}`);
        fs.mkdirSync(dir, { recursive: true });
        for (let f = 0; f < 100; f += 1) {
          const length = Math.floor(random() * 16384);
          sparseFile(path.join(dir, `f${f}`), length);
          files += length;
        }
      }
    }
  }
  return { files, du: null };
}

// A 2,000-level chain whose every level also holds three directories beside
// the one that leads down: a drained level must still reach them cheaply.
function deepSides(root) {
  return chain(root, 'c', (i) => {
    const added = { files: 0, du: 0 };
    for (const side of ['s1', 's2', 's3']) {
      fs.mkdirSync(side);
      added.du += lstatSize(side);
      sparseFile(path.join(side, 'f'), 1000 + i);
      added.files += 1000 + i;
    }
    return added;
  });
}

// 1,000,000 files in 100,000 directories five levels down (10 each),
// 111,111 directories in all: a tree too large for a walk to be done
// before the reads it keeps in flight matter. Made only when named.
function million(root) {
  const random = prng(5);
  let files = 0;
  let du = 0;
  const fill = (dir, level) => {
    fs.mkdirSync(dir);
    du += lstatSize(dir);
    if (level === 5) {
      for (let f = 0; f < 10; f += 1) {
        const length = Math.floor(random() * 16384);
        sparseFile(path.join(dir, `f${f}`), length);
        files += length;
      }
      return;
    }
    for (let i = 0; i < 10; i += 1) fill(path.join(dir, `d${i}`), level + 1);
  };
  fill(root, 0);
  return { files, du: du + files };
}

const fixtures = {
  wide,
  tree,
  'deep-short': (root) => fileChain(root, 'd'),
  'deep-long': (root) => fileChain(root, 'directory-with-a-long-name'),
  'deep-sides': deepSides,
};
for (let i = 0; i < 8; i += 1) fixtures[`copy-${i}`] = small;
// Generated only when named: a minute and a million inodes.
const onRequest = { million };

function removeFixture(root) {
  // rm -r copes with paths past PATH_MAX.
  require('node:child_process').spawnSync('rm', ['-rf', root], { stdio: 'inherit' });
}

function main() {
  const wanted = process.argv.slice(3);
  const names = wanted.length ? wanted : Object.keys(fixtures);
  Object.assign(fixtures, onRequest);
  fs.mkdirSync(benchDir, { recursive: true });
  const manifestPath = path.join(benchDir, 'manifest.json');
  const manifest = fs.existsSync(manifestPath) ? JSON.parse(fs.readFileSync(manifestPath, 'utf8')) : {};
  for (const name of names) {
    if (!fixtures[name]) throw new Error(`unknown fixture ${name}`);
    const root = path.join(benchDir, name);
    removeFixture(root);
    const started = Date.now();
    manifest[name] = fixtures[name](root);
    console.log(`${name}: ${JSON.stringify(manifest[name])} (${Date.now() - started} ms)`);
    fs.writeFileSync(manifestPath, JSON.stringify(manifest, null, 2) + '\n');
  }
  if (rootPrefixTooLong(path.join(benchDir, 'deep-short'))) {
    console.warn('warning: deep-short paths pass PATH_MAX under this directory; use a shorter DIR');
  }
}

function rootPrefixTooLong(root) {
  return root.length + 1 + 2000 * 2 >= 4096;
}

module.exports = { benchDir };
if (require.main === module) main();
