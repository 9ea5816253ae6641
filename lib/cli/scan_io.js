'use strict';
// The command's side of scans (scan.js has the format): -o writes the scan
// a walk made to FILE or standard output, -f reads one in place of a walk.
const fs = require('node:fs');
const { readScan, scanFile } = require('./scan');

const capital = (text) => `${text.charAt(0).toUpperCase()}${text.slice(1)}`;

// Reads the scan of -f: { entry, outcome } for run.js's loop, or { status }
// after a line on standard error when it cannot be read.
function importScan(file, { o, sep, stderr, escapeText }) {
  try {
    const { path, result } = readScan(fs.readFileSync(file === '-' ? 0 : file),
      { size: o.size, hardLinks: o.hardLinks, sep });
    return { entry: { path, root: path }, outcome: Promise.resolve({ result }) };
  } catch (error) {
    const reason = /^[A-Z]+: ([^,]+)/.exec(error.message)?.[1] ?? error.message;
    stderr.write(`sizewalk: cannot read scan ${escapeText(`'${file}'`)}: ${escapeText(capital(reason))}\n`);
    return { status: 1 };
  }
}

// Writes the scan of `result` (folderSize's ncduScan) where -o says; false
// after a line on standard error when it cannot be written.
function exportScan(result, { o, version, path, stdout, stderr, escapeText }) {
  // A PATH that is a file has no directory to be a scan's root.
  if (result.ncduScan === undefined) {
    stderr.write(`sizewalk: cannot write a scan of ${escapeText(`'${path}'`)}: Not a directory\n`);
    return false;
  }
  const parts = scanFile(result.ncduScan, { version, gzip: o.gzip });
  if (o.output === '-') {
    for (const part of parts) stdout.write(part);
    return true;
  }
  let fd = null;
  try {
    fd = fs.openSync(o.output, 'w');
    for (const part of parts) {
      for (let at = 0; at < part.length;) at += fs.writeSync(fd, part, at);
    }
    fs.closeSync(fd);
    return true;
  } catch (error) {
    if (fd !== null) try { fs.closeSync(fd); } catch {}
    const reason = /^[A-Z]+: ([^,]+)/.exec(error.message)?.[1] ?? error.message;
    stderr.write(`sizewalk: cannot write scan ${escapeText(`'${o.output}'`)}: ${escapeText(capital(reason))}\n`);
    return false;
  }
}

module.exports = { importScan, exportScan };
