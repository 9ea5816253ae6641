'use strict';
// What the command says on standard error, in du's words: a usage error,
// and the lines for what could not be read, written from the fields of
// folderSize's failures (`path`, `code`, `reason`), never from their
// messages, with the path quoted as du quotes it. `escapeText` shows
// control characters escaped (render.js).

// A file name as du quotes it in its messages (gnulib's quotearg in its
// shell-escape-always style, in a UTF-8 locale): between single quotes;
// a single quote as '\'' (the whole name between double quotes instead
// when nothing else in it needs the shell's care); what cannot be printed
// as $'\n' or $'\ooo' per byte, outside the quotes. `name` is a string or
// the bytes (a Buffer) of a name that is not UTF-8. So the line can be
// pasted into a shell and names that file, and nothing raw reaches the
// terminal.
const namedEscapes = { 7: 'a', 8: 'b', 9: 't', 10: 'n', 11: 'v', 12: 'f', 13: 'r' };
// Characters that need no quoting in either style.
const plain = /^[%+,\-./0-9:A-Z\]_a-z]$/;
const shellSpecial = new Set([...'!"$&()*;<=>[^`|?\\']);
// And the bidirectional controls, which du would print raw: they reorder
// what follows them on a terminal.
const unprintable = /^[\p{Cc}\p{Cn}\p{Cs}\p{Zl}\p{Zp}\u202a-\u202e\u2066-\u2069]$/u;

// The name cut into units: { text, bytes, printable, compat } for a
// character, each byte apart for one that is not UTF-8.
function unitsOf(bytes) {
  const units = [];
  const decoder = new TextDecoder('utf-8', { fatal: true });
  for (let i = 0; i < bytes.length;) {
    const lead = bytes[i];
    const length = lead < 0x80 ? 1 : lead >= 0xc2 && lead < 0xe0 ? 2 : lead >= 0xe0 && lead < 0xf0 ? 3 :
      lead >= 0xf0 && lead < 0xf5 ? 4 : 0;
    let text = null;
    if (length > 0 && i + length <= bytes.length) {
      try {
        text = decoder.decode(bytes.subarray(i, i + length));
      } catch {
        text = null;
      }
    }
    if (text === null) {
      units.push({ bytes: bytes.subarray(i, i + 1), text: null });
      i += 1;
    } else {
      units.push({ bytes: bytes.subarray(i, i + length), text });
      i += length;
    }
  }
  return units;
}

function quoteName(name) {
  const bytes = typeof name === 'string' ? Buffer.from(name, 'utf8') : Buffer.from(name);
  const units = unitsOf(bytes);
  let singleQuote = false;
  let allCompat = true;
  // One pass of gnulib's loop; `pendingAtStart` is the state the second
  // pass inherits from the first (whence its odd leading '' when the name
  // ends in an escape).
  const pass = (pendingAtStart) => {
    let out = "'";
    let pending = pendingAtStart;
    const startEscape = () => {
      if (!pending) {
        out += "'$'";
        pending = true;
      }
      out += '\\';
    };
    const endEscape = () => {
      if (pending) {
        out += "''";
        pending = false;
      }
    };
    units.forEach((unit, i) => {
      const { text } = unit;
      if (text === "'") {
        singleQuote = true;
        out += "'\\''";
        pending = false;
        return;
      }
      const code = unit.bytes[0];
      if (text !== null && text.length === 1 && namedEscapes[code] !== undefined) {
        allCompat = false;
        startEscape();
        out += namedEscapes[code];
        return;
      }
      if (text === null || unprintable.test(text)) {
        allCompat = false;
        for (const byte of unit.bytes) {
          startEscape();
          out += byte.toString(8).padStart(3, '0');
        }
        return;
      }
      let compat;
      if (plain.test(text)) compat = true;
      else if (text === '{' || text === '}') compat = units.length === 1;
      else if (text === '#' || text === '~') compat = i === 0;
      else if (text === ' ') compat = true;
      else compat = !shellSpecial.has(text);
      if (!compat) allCompat = false;
      endEscape();
      out += text;
    });
    return { out: `${out}'`, pending };
  };
  const first = pass(false);
  if (!singleQuote) return first.out;
  if (allCompat) return `"${units.map((u) => u.text).join('')}"`;
  return pass(first.pending).out;
}

// `more`: a line of du's that follows, as it is.
function usageError(stderr, text, escapeText, more = '') {
  stderr.write(`sizewalk: ${escapeText(text)}\n${more ? `${more}\n` : ''}Try 'sizewalk --help' for more information.\n`);
  return 2;
}

// What du says of a failure below a root (an errors[] entry, or the
// failure of a walk that stopped at it), without "sizewalk: " and the line
// feed: a directory that could not be listed, or, when it was gone by then
// (removed while the walk ran) or its metadata could not be read (its
// directory is readable but not searchable), that it could not be reached.
function unreadableText({ path, code, reason, syscall }) {
  // A link below a root that leads nowhere (-L): du tells no reason.
  if (syscall === 'stat' && code === 'ENOENT') return `cannot access ${quoteName(path)}`;
  const what = code === 'ENOENT' || syscall === 'lstat' || syscall === 'stat' ? 'cannot access' : 'cannot read directory';
  return `${what} ${quoteName(path)}: ${reason}`;
}

function unreadableLine(failure) {
  return `sizewalk: ${unreadableText(failure)}\n`;
}

// The failures of a walk of `root` (whose look-up gave `stats`) that du
// would tell: all but the listing of a root that was removed (a working
// directory deleted under the shell), which du shows as empty.
function toldFailures(errors, { root, stats }) {
  const removed = stats?.isDirectory() && stats.nlink === 0n;
  return removed ? errors.filter((e) => !(e.code === 'ENOENT' && e.path === root)) : errors;
}

// The line for a walk of `root` that failed with `error`. `stats` and
// `lookup` are the root's look-up before the walk (roots.js): nothing
// there, or a look-up that failed, is du's "cannot access"; a failure of the
// system otherwise names the directory it could not read; any other failure
// is its message. `shown` is the path as given (`root` may be its bytes);
// `label`, where an empty name came from (--files0-from); `dangling`, a link
// followed (-H, -L) to nothing, where du tells no reason.
function failureLine(error, escapeText, { root, shown, label, stats, lookup, dangling = false }) {
  if (shown === '') return `sizewalk: ${label ? `${escapeText(label)}: ` : ''}invalid zero-length file name\n`;
  const message = error instanceof Error ? error.message : String(error);
  const system = error instanceof Error && typeof error.reason === 'string' && typeof error.path === 'string';
  if (system && lookup) return `sizewalk: cannot access ${quoteName(root)}: ${error.reason}\n`;
  if (!stats && !lookup) {
    return `sizewalk: cannot access ${quoteName(root)}${dangling ? '' : ': No such file or directory'}\n`;
  }
  if (system) return unreadableLine(error);
  return `sizewalk: ${escapeText(message)}\n`;
}

module.exports = { usageError, quoteName, unreadableText, unreadableLine, toldFailures, failureLine };
