'use strict';
// Scans in the JSON format of ncdu (1.9 and later) and gdu, which both read
// and write it: `[1, MINOR, {metadata}, ROOT]`, a directory an array of its
// info object and its entries, a file a bare info object. `sizewalk -o`
// writes one from a walk (folderSize's ncduScan, made in the addon), `-f`
// reads one into the shape folderSize gives with listFiles and allocated
// (and mtime where the scan has times), so that every output, the browser's
// among them, reads either alike.

const gzipMagic = [0x1f, 0x8b];

// The scan's first bytes, before the root directory that folderSize writes.
function scanHead(version, now = Date.now()) {
  const meta = { progname: 'sizewalk', progver: version, timestamp: Math.floor(now / 1000) };
  return `[1,2,${JSON.stringify(meta)},\n`;
}

// The whole scan of `root` (folderSize's ncduScan bytes) in its parts,
// gzipped into one when asked.
function scanFile(rootBytes, { version, gzip = false, now }) {
  const parts = [Buffer.from(scanHead(version, now)), rootBytes, Buffer.from(']\n')];
  return gzip ? [require('node:zlib').gzipSync(Buffer.concat(parts))] : parts;
}

class ScanError extends Error {}

// A name as the scan's bytes give it: the file is read as latin1, so each of
// its bytes is one char of the parsed strings, but for \u escapes past
// 0xFF, which stand for their code points. Gives the name shown (UTF-8,
// U+FFFD for bytes that are not) and, when that lost bytes, the bytes.
const asciiOnly = /^[\x00-\x7f]*$/;
function nameOf(parsed) {
  if (asciiOnly.test(parsed)) return { name: parsed, raw: null };
  const bytes = [];
  for (const ch of parsed) {
    const point = ch.codePointAt(0);
    if (point <= 0xff) bytes.push(point);
    else bytes.push(...Buffer.from(ch, 'utf8'));
  }
  const raw = Buffer.from(bytes);
  const name = raw.toString('utf8');
  return { name, raw: Buffer.from(name, 'utf8').equals(raw) ? null : raw };
}

const bySizeThenName = (a, b) => (a.bytes !== b.bytes ? (a.bytes > b.bytes ? -1 : 1) :
  a.name < b.name ? -1 : a.name > b.name ? 1 : 0);

const number = (value) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);

// Reads a scan (its bytes, gzipped or not) into { path, result }: path, the
// root's name as the scan gives it; result, { bytes, files, directories,
// errors, children, listedFiles, mtimeMs? } as folderSize gives them with
// a depth, listFiles and allocated, every directory a node, and each node's
// disk usage as `allocated` whatever `size` says. Every entry
// counts, as du counts it: `size` picks asize ('apparent') or dsize
// ('allocated') for `bytes`, or 1 for each entry ('count'); a directory
// counts its own size, and so does a link or another entry (`notreg`),
// which is no file and lies in its directory's `otherEntries` (never in
// listedFiles); under hardLinks 'once', entries with `hlnkc` count once per
// (dev, ino), where the scan has them first; excluded ones count nothing.
// `mtimeMs` (with times in the scan) is the newest of a directory's own and
// its entries'. A directory marked `read_error` gives an errors entry, as
// an unreadable one of a walk.
function readScan(bytes, { size = 'apparent', hardLinks = 'each', sep = '/' } = {}) {
  let data = bytes;
  if (data.length >= 2 && data[0] === gzipMagic[0] && data[1] === gzipMagic[1]) {
    try {
      data = require('node:zlib').gunzipSync(data);
    } catch (error) {
      throw new ScanError(`not a gzip file: ${error.message}`);
    }
  }
  let value;
  try {
    value = JSON.parse(data.toString('latin1'));
  } catch (error) {
    throw new ScanError(`not a JSON scan: ${error.message}`);
  }
  if (!Array.isArray(value) || value.length < 4 || !Array.isArray(value[3])) {
    throw new ScanError('not an ncdu JSON scan: expected [1, minor, {metadata}, [root, ...]]');
  }
  if (value[0] !== 1) throw new ScanError(`unsupported scan version ${JSON.stringify(value[0])} (1 is read)`);
  const sizeKey = size === 'allocated' ? 'dsize' : 'asize';
  const sizeOf = size === 'count' ? () => 1n : (entry) => BigInt(number(entry[sizeKey]));
  const seen = hardLinks === 'once' ? new Set() : null;
  let timed = false;
  const errors = [];

  const info = (entry) => {
    if (entry === null || typeof entry !== 'object' || typeof entry.name !== 'string') {
      throw new ScanError('not an ncdu JSON scan: an entry without a name');
    }
    return entry;
  };
  const makeNode = (head, path, dev) => {
    const { name, raw } = nameOf(head.name);
    const node = { name, bytes: sizeOf(head), allocated: BigInt(number(head.dsize)), files: 0, directories: 1,
      children: [], listedFiles: [] };
    if (raw) node.rawName = raw;
    if (typeof head.mtime === 'number') {
      timed = true;
      node.mtimeMs = head.mtime * 1000;
    }
    if (head.read_error === true) {
      errors.push({ path, code: 'UNKNOWN', errno: 0, syscall: 'scandir', reason: 'read error in the scan',
        message: `IO error for operation on ${path}: read error in the scan` });
    }
    return { node, path, dev: head.dev ?? dev };
  };

  const rootHead = info(value[3][0]);
  const top = makeNode(rootHead, nameOf(rootHead.name).name, rootHead.dev ?? 0);
  // Depth first without recursion: a scan may nest as deep as it likes.
  const stack = [{ ...top, entries: value[3], next: 1 }];
  const join = (dir, name) => `${dir}${dir.endsWith(sep) ? '' : sep}${name}`;
  while (stack.length > 0) {
    const frame = stack[stack.length - 1];
    if (frame.next >= frame.entries.length) {
      stack.pop();
      const { node } = frame;
      node.children.sort(bySizeThenName);
      node.listedFiles.sort(bySizeThenName);
      node.otherEntries?.sort(bySizeThenName);
      if (stack.length > 0) {
        const parent = stack[stack.length - 1].node;
        parent.bytes += node.bytes;
        parent.allocated += node.allocated;
        parent.files += node.files;
        parent.directories += node.directories;
        if (node.mtimeMs !== undefined && !(parent.mtimeMs >= node.mtimeMs)) parent.mtimeMs = node.mtimeMs;
        parent.children.push(node);
      }
      continue;
    }
    const entry = frame.entries[frame.next];
    frame.next += 1;
    if (Array.isArray(entry)) {
      const head = info(entry[0]);
      if (head.excluded) continue;
      const made = makeNode(head, join(frame.path, nameOf(head.name).name), frame.dev);
      stack.push({ ...made, entries: entry, next: 1 });
      continue;
    }
    const file = info(entry);
    if (file.excluded) continue;
    if (seen && file.hlnkc === true && file.ino !== undefined) {
      const key = `${file.dev ?? frame.dev}:${file.ino}`;
      if (seen.has(key)) continue;
      seen.add(key);
    }
    const { name, raw } = nameOf(file.name);
    const listed = { name, bytes: sizeOf(file), allocated: BigInt(number(file.dsize)) };
    if (raw) listed.rawName = raw;
    if (typeof file.mtime === 'number') {
      timed = true;
      listed.mtimeMs = file.mtime * 1000;
      if (!(frame.node.mtimeMs >= listed.mtimeMs)) frame.node.mtimeMs = listed.mtimeMs;
    }
    frame.node.bytes += listed.bytes;
    frame.node.allocated += listed.allocated;
    if (file.notreg === true) {
      frame.node.otherEntries ??= [];
      frame.node.otherEntries.push(listed);
      continue;
    }
    frame.node.files += 1;
    frame.node.listedFiles.push(listed);
  }
  const { node } = top;
  const result = { bytes: node.bytes, allocated: node.allocated, files: node.files, directories: node.directories, errors,
    children: node.children, listedFiles: node.listedFiles };
  if (node.otherEntries) result.otherEntries = node.otherEntries;
  if (timed && node.mtimeMs !== undefined) result.mtimeMs = node.mtimeMs;
  return { path: top.path, result };
}

module.exports = { scanHead, scanFile, readScan, ScanError, nameOf };
