'use strict';
// The command's outputs of files rather than directories: --top-files (the
// largest files below a PATH, with their paths), --by-type (bytes and counts
// by extension), and --min-size, which leaves what is smaller out of every
// output. They read folderSize's largestFiles and listedFiles, or an
// imported scan's listedFiles (scan.js), which is the same shape.
const { escapeText, jsonText } = require('./render');

const byBytes = (key) => (a, b) => (a.bytes !== b.bytes ? (a.bytes > b.bytes ? -1 : 1) :
  a[key] < b[key] ? -1 : a[key] > b[key] ? 1 : 0);

function joinPath(parent, name, sep) {
  return parent.endsWith('/') || parent.endsWith(sep) ? `${parent}${name}` : `${parent}${sep}${name}`;
}

// Every listed file of `result` with its path below `path`, in no order. A
// PATH that is a file (a result with no directory) is its own one file.
function listedFiles(result, path, sep) {
  if (result.directories === 0) return result.files === 1 ? [{ path, bytes: result.bytes }] : [];
  const files = [];
  const stack = [{ node: result, where: path }];
  while (stack.length > 0) {
    const { node, where } = stack.pop();
    for (const file of node.listedFiles ?? []) files.push({ path: joinPath(where, file.name, sep), bytes: file.bytes });
    for (const child of node.children ?? []) stack.push({ node: child, where: joinPath(where, child.name, sep) });
  }
  return files;
}

// The `count` largest files of `result`: its largestFiles (a walk's), else
// those of its listed files (a scan's), largest first, then by path.
function largestOf(result, { path, sep, count }) {
  const all = result.largestFiles ?? listedFiles(result, path, sep).sort(byBytes('path'));
  return all.slice(0, count);
}

// "SIZE\tPATH" for each of the largest files (smallest first with
// `reverse`), those under `minSize` left out; with --json one object.
function topFilesLines(result, { path, sep, count, size, reverse = false, minSize = null, json = false }) {
  let files = largestOf(result, { path, sep, count }).filter((f) => minSize === null || f.bytes >= minSize);
  if (reverse) files = files.reverse();
  if (json) {
    const listed = files.map((f) => `{"path":${jsonText(f.path)},"bytes":"${f.bytes}"}`).join(',');
    return [`{"path":${jsonText(path)},"bytes":"${result.bytes}","files":${result.files},` +
      `"directories":${result.directories},"largestFiles":[${listed}]}`];
  }
  return files.map((f) => `${size(f.bytes)}\t${escapeText(f.path)}`);
}

// A file's type: its extension, from the last dot of its name on (".gz" of
// "a.tar.gz"), in lower case; none for a name without one, or whose only
// dot leads it (".bashrc").
function typeOf(name) {
  const dot = name.lastIndexOf('.');
  return dot <= 0 || dot === name.length - 1 ? '(none)' : name.slice(dot).toLowerCase();
}

// { type, bytes, files } of every type among the listed files of `result`,
// largest first, then by type.
function typesOf(result, path = '') {
  const types = new Map();
  // A PATH that is a file: its own type.
  const cut = Math.max(path.lastIndexOf('/'), process.platform === 'win32' ? path.lastIndexOf('\\') : -1);
  const stack = result.directories === 0 && result.files === 1 ?
    [{ listedFiles: [{ name: path.slice(cut + 1), bytes: result.bytes }] }] : [result];
  while (stack.length > 0) {
    const node = stack.pop();
    for (const file of node.listedFiles ?? []) {
      const type = typeOf(file.name);
      const entry = types.get(type) ?? { type, bytes: 0n, files: 0 };
      entry.bytes += file.bytes;
      entry.files += 1;
      types.set(type, entry);
    }
    for (const child of node.children ?? []) stack.push(child);
  }
  return [...types.values()].sort(byBytes('type'));
}

// "SIZE\tFILES\tTYPE" for each type (smallest first with `reverse`), those
// under `minSize` left out; with --json one object.
function byTypeLines(result, { path, size, reverse = false, minSize = null, json = false }) {
  let types = typesOf(result, path).filter((t) => minSize === null || t.bytes >= minSize);
  if (reverse) types = types.reverse();
  if (json) {
    const listed = types.map((t) => `{"type":${jsonText(t.type)},"bytes":"${t.bytes}","files":${t.files}}`).join(',');
    return [`{"path":${jsonText(path)},"bytes":"${result.bytes}","files":${result.files},` +
      `"directories":${result.directories},"types":[${listed}]}`];
  }
  return types.map((t) => `${size(t.bytes)}\t${t.files}\t${escapeText(t.type)}`);
}

// `result` with every directory (and listed file) of fewer than `minSize`
// bytes left out, below the root; a copy, the result itself untouched.
function withoutSmall(result, minSize) {
  // Without recursion: a chain of large directories may be as deep as the
  // breakdown.
  const top = { ...result };
  const stack = [top];
  while (stack.length > 0) {
    const node = stack.pop();
    if (node.listedFiles) node.listedFiles = node.listedFiles.filter((f) => f.bytes >= minSize);
    if (node.children) {
      node.children = node.children.filter((c) => c.bytes >= minSize).map((c) => ({ ...c }));
      stack.push(...node.children);
    }
  }
  return top;
}

module.exports = { topFilesLines, byTypeLines, withoutSmall, typeOf, typesOf, largestOf };
