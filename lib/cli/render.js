'use strict';
// What the command prints, as pure functions: a folderSize result (with its
// `children` breakdown when one was asked for) in, lines out. Nothing here
// writes or looks at the process, so the tests feed it literal trees.
//
// A result is { bytes, files, directories, children? }; a node of the
// breakdown { name, bytes, files, directories, children? }, bytes a BigInt.

// Control characters (C0 with NUL, DEL, C1) shown escaped as the addon's own
// error line shows them: \n, \r, \t, else \x1b for C0 and DEL and \u{9b}
// for C1; and so the characters that move text on a terminal without being
// controls: the bidirectional embeddings, overrides and isolates
// (U+202A-U+202E, U+2066-U+2069; U+202E shows as \u{202e}) and the line and
// paragraph separators (U+2028, U+2029). So a crafted name can neither
// split a line, nor reorder what follows it, nor reach the terminal raw.
// In a text that needs that, a backslash is shown doubled too, so that a
// name holding a backslash and an "n" is not taken for one holding a line
// feed; a text with no such character is kept as it is (as du prints it,
// and Windows paths stay readable).
const controls = /[\u0000-\u001f\u007f-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]/gu;
const hasControl = /[\u0000-\u001f\u007f-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]/u;
const named = { '\n': '\\n', '\r': '\\r', '\t': '\\t' };

function escapeText(text) {
  if (!hasControl.test(text)) return text;
  return text.replace(/\\/g, '\\\\').replace(controls, (c) => {
    if (named[c]) return named[c];
    const code = c.charCodeAt(0);
    return code >= 0x80 ? `\\u{${code.toString(16)}}` : `\\x${code.toString(16).padStart(2, '0')}`;
  });
}

// JSON.stringify leaves DEL, C1, the line separators U+2028/U+2029 and the
// bidirectional controls raw; they are escaped here too, which keeps the
// text valid JSON.
function jsonText(value) {
  return JSON.stringify(value).replace(/[\u007f-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]/gu,
    (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
}

const scales = {
  iec: { base: 1024n, units: ['KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'] },
  si: { base: 1000n, units: ['kB', 'MB', 'GB', 'TB', 'PB', 'EB'] },
};

// A byte count (BigInt) with one decimal in the units of `scale`, rounded
// half up in integer arithmetic, so that no total loses precision.
function formatScaled(bytes, { base, units }) {
  if (bytes < base) return `${bytes} B`;
  let unit = 0;
  let scale = base;
  while (unit < units.length - 1 && bytes >= scale * base) {
    unit += 1;
    scale *= base;
  }
  let tenths = (bytes * 10n + scale / 2n) / scale;
  if (tenths >= base * 10n && unit < units.length - 1) {  // 1023.95 KiB is 1.0 MiB
    unit += 1;
    scale *= base;
    tenths = (bytes * 10n + scale / 2n) / scale;
  }
  return `${tenths / 10n}.${tenths % 10n} ${units[unit]}`;
}

function formatSize(bytes) {
  return formatScaled(bytes, scales.iec);
}

const ceilDiv = (a, b) => (a + b - 1n) / b;

// du's -h and --si: a byte count in powers of 1024 (K, M, G...) or 1000
// (k, M, G...) with no space and no "B", rounded up, with one decimal
// below 10 ("4.0K", "9.1K", "10K", "11G"); under one unit, the bytes
// ("512"). So `sort -h` orders it and `cut -f1` takes it.
const duLetters = { iec: ['K', 'M', 'G', 'T', 'P', 'E', 'Z', 'Y'], si: ['k', 'M', 'G', 'T', 'P', 'E', 'Z', 'Y'] };
function formatDu(bytes, units) {
  const base = units === 'si' ? 1000n : 1024n;
  const letters = duLetters[units];
  if (bytes < base) return String(bytes);
  let unit = 0;
  let scale = base;
  while (unit < letters.length - 1 && bytes >= scale * base) {
    unit += 1;
    scale *= base;
  }
  const tenths = ceilDiv(bytes * 10n, scale);
  if (tenths < 100n) return `${tenths / 10n}.${tenths % 10n}${letters[unit]}`;
  const whole = ceilDiv(bytes, scale);
  // 1023.5K rounds up to 1.0M.
  if (whole >= base && unit < letters.length - 1) return `1.0${letters[unit + 1]}`;
  return `${whole}${letters[unit]}`;
}

// The size text for the unit option: 'iec', 'si', or { block, suffix }
// (-b, -k, -m, -B): the number of blocks, rounded up, and the suffix.
// `aligned` asks for the drawn tree's form of 'iec' and 'si' ("2.5 KiB").
function sizeFormatter(units, { aligned = false } = {}) {
  if (typeof units === 'object') {
    const { block, suffix } = units;
    return block === 1n ? (bytes) => `${bytes}${suffix}` : (bytes) => `${ceilDiv(bytes, block)}${suffix}`;
  }
  if (!aligned) return (bytes) => formatDu(bytes, units);
  const scale = scales[units];
  return (bytes) => formatScaled(bytes, scale);
}

const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
const bySize = (a, b) => (a.bytes > b.bytes ? -1 : a.bytes < b.bytes ? 1 : byName(a, b));

// A directory's children in the order asked for ('size': largest first, ties
// by name; 'name'), the `top` largest only when `top` is a number, the rest
// summed in `others` ({ count, bytes, files, directories }) or null; with
// `reverse`, those kept in the opposite order.
function arrange(children, { sort = 'size', top = null, reverse = false } = {}) {
  if (reverse) {
    const arranged = arrange(children, { sort, top });
    arranged.kept.reverse();
    return arranged;
  }
  let kept = [...(children ?? [])];
  // 'none': in the order given (du's, when the caller put them so).
  if (sort === 'none' && top === null) return { kept, others: null };
  kept.sort(bySize);
  let others = null;
  if (top !== null && kept.length > top) {
    const rest = kept.slice(top);
    kept = kept.slice(0, top);
    others = { count: rest.length, bytes: 0n, files: 0, directories: 0 };
    for (const node of rest) {
      others.bytes += node.bytes;
      others.files += node.files;
      others.directories += node.directories;
    }
  }
  if (sort === 'name') kept.sort(byName);
  return { kept, others };
}

function joinPath(parent, name, sep) {
  return parent.endsWith('/') || parent.endsWith(sep) ? `${parent}${name}` : `${parent}${sep}${name}`;
}

// du's --time: a node's newest modification time in local time, in the
// form of --time-style ('long-iso': 2027-01-04 09:30; 'iso': 2027-01-04).
function timeFormatter(style) {
  const two = (n) => String(n).padStart(2, '0');
  return (mtimeMs) => {
    const t = new Date(Math.floor(mtimeMs));
    const day = `${t.getFullYear()}-${two(t.getMonth() + 1)}-${two(t.getDate())}`;
    return style === 'iso' ? day : `${day} ${two(t.getHours())}:${two(t.getMinutes())}`;
  };
}

// du's lines for one path: "SIZE<TAB>PATH" (with --count "SIZE<TAB>FILES<TAB>
// PATH") for every directory down to `depth` levels below it, each after
// the lines of what it holds (post-order, as du prints), so the path's own
// total comes last; with a `threshold` (du's -t), only those of at least
// that many bytes, or of at most -threshold when it is negative.
// Iterative: a breakdown may be deeper than the stack. eachDuLine gives
// them one at a time, as they are made, holding only the path from the
// root down to the line's directory and the siblings still to come.
// `time`: with --time, the formatter of a node's mtimeMs, shown after the
// size as du shows it.
function duLines(result, options) {
  return [...eachDuLine(result, options)];
}

// With `all` (-a), a directory's listed entries (listedFiles) have lines
// too, among its subdirectories': in listing order under 'none' (by the
// index each has), else sorted with them.
// A node's subdirectories, and with `all` its listed entries (leaves: they
// have no `children`), under 'none' in listing order: both come so from
// the walk, each with its index, and are merged.
function entriesOf(node, all, sort) {
  const children = node.children ?? [];
  const files = all ? node.listedFiles ?? [] : [];
  if (files.length === 0) return children;
  if (sort !== 'none') return [...children, ...files];
  const both = [];
  let c = 0;
  let f = 0;
  while (c < children.length || f < files.length) {
    both.push(f === files.length || (c < children.length && children[c].index < files[f].index) ?
      children[c++] : files[f++]);
  }
  return both;
}

function* eachDuLine(result, { path, depth = 0, sort = 'size', size, count = false, sep = '/', threshold = null,
  time = null, reverse = false, all = false }) {
  const shown = (bytes) => threshold === null || (threshold >= 0n ? bytes >= threshold : bytes <= -threshold);
  const when = (node) => (time === null ? '' : `${time(node.mtimeMs ?? 0)}\t`);
  // A listed entry (-a) counts as one file.
  const line = (node, p) => (count ? `${size(node.bytes)}\t${node.files ?? 1}\t${when(node)}${escapeText(p)}` :
    `${size(node.bytes)}\t${when(node)}${escapeText(p)}`);
  // Each frame: a node, its path, its level and its children still to visit.
  const stack = [{ node: result, path, level: 0, pending: null }];
  while (stack.length > 0) {
    const frame = stack[stack.length - 1];
    if (frame.pending === null) {
      frame.pending = frame.level < depth ? arrange(entriesOf(frame.node, all, sort), { sort, reverse }).kept.reverse() :
        [];
    }
    const child = frame.pending.pop();
    if (child === undefined) {
      if (shown(frame.node.bytes)) yield line(frame.node, frame.path);
      stack.pop();
    } else if (child.children === undefined) {
      if (shown(child.bytes)) yield line(child, joinPath(frame.path, child.name, sep));
    } else {
      stack.push({ node: child, path: joinPath(frame.path, child.name, sep), level: frame.level + 1, pending: null });
    }
  }
}

// The rows of a drawn tree in pre-order, one at a time: { lead, leadEnd,
// name, width, bytes, files } where lead is the branch lines and leadEnd their last
// characters (each kept to at most `columns`: what lies past them is cut
// anyway, and a deep tree's leads would otherwise grow with the square of
// its depth), name the escaped name and width the columns of lead and
// name.
function* eachTreeRow(result, { path, depth, sort, top, columns, reverse = false }) {
  const rootName = escapeText(path);
  yield { lead: '', leadEnd: '', name: rootName, width: textWidth(rootName), bytes: result.bytes, files: result.files };
  if (depth <= 0) return;
  // A frame per directory on the way down, with its children to draw (the
  // "(N others)" line last) and the branch lines above them: a row and its
  // strings are made as it is drawn, so none outlives its line.
  const frameOf = (node, inner, innerEnd, level) => {
    const { kept, others } = arrange(node.children, { sort, top, reverse });
    return { kept, others, next: 0, inner, innerEnd, level };
  };
  const stack = [frameOf(result, '', '', 1)];
  while (stack.length > 0) {
    const frame = stack[stack.length - 1];
    const { kept, others, inner, innerEnd, level } = frame;
    const count = kept.length + (others ? 1 : 0);
    if (frame.next === count) {
      stack.pop();
      continue;
    }
    const i = frame.next;
    frame.next += 1;
    const last = i === count - 1;
    const node = i < kept.length ? kept[i] : null;
    const name = node ? escapeText(node.name) : `(${others.count} ${others.count === 1 ? 'other' : 'others'})`;
    const counts = node ?? others;
    yield {
      lead: `${inner}${last ? '└─ ' : '├─ '}`.slice(0, columns),
      leadEnd: `${innerEnd}${last ? '└─ ' : '├─ '}`.slice(-columns),
      name,
      width: 3 * level + textWidth(name),
      bytes: counts.bytes,
      files: counts.files,
    };
    if (node && level < depth) {
      stack.push(frameOf(node, `${inner}${last ? '   ' : '│  '}`.slice(0, columns),
        `${innerEnd}${last ? '   ' : '│  '}`.slice(-columns), level + 1));
    }
  }
}

// The columns a terminal gives a code point: none for combining marks and
// format characters (joiners, variation selectors), two for the East Asian
// wide and fullwidth ranges and the emoji drawn double, else one.
const zeroWidth = /^[\p{Mn}\p{Me}\p{Cf}]$/u;
const wideRanges = [
  [0x1100, 0x115f], [0x231a, 0x231b], [0x2329, 0x232a], [0x23e9, 0x23ec],
  [0x2e80, 0x303e], [0x3041, 0x33ff], [0x3400, 0x4dbf], [0x4e00, 0x9fff],
  [0xa000, 0xa4cf], [0xa960, 0xa97f], [0xac00, 0xd7a3], [0xf900, 0xfaff],
  [0xfe10, 0xfe19], [0xfe30, 0xfe6f], [0xff00, 0xff60], [0xffe0, 0xffe6],
  [0x1f300, 0x1f64f], [0x1f680, 0x1f6ff], [0x1f900, 0x1f9ff],
  [0x20000, 0x2fffd], [0x30000, 0x3fffd],
];
function charWidth(ch) {
  const code = ch.codePointAt(0);
  if (code < 0x300) return 1;
  if (zeroWidth.test(ch)) return 0;
  for (const [from, to] of wideRanges) {
    if (code < from) break;
    if (code <= to) return 2;
  }
  return 1;
}

function textWidth(text) {
  let n = 0;
  for (const ch of text) n += charWidth(ch);
  return n;
}

// The longest start of `text` that takes at most `columns` columns, and its
// width.
function cutToWidth(text, columns) {
  let width = 0;
  let end = 0;
  for (const ch of text) {
    const w = charWidth(ch);
    if (width + w > columns) break;
    width += w;
    end += ch.length;
  }
  return { text: text.slice(0, end), width };
}

// The end of `text` that takes at most `columns` columns, and its width.
function cutEndToWidth(text, columns) {
  const chars = [...text];
  let width = 0;
  let start = chars.length;
  while (start > 0 && width + charWidth(chars[start - 1]) <= columns) {
    start -= 1;
    width += charWidth(chars[start]);
  }
  return { text: chars.slice(start).join(''), width };
}

// A row's branch and name padded or cut to exactly `columns`. The branch
// characters are one code unit and one column each. The name is kept
// whole while it can be: the branch gives up its start first ("…" and the
// branches nearest the name, as a deep tree drops depth first); a name
// wider than the room left is cut in its middle ("…"), keeping its start
// and its end.
function fit({ lead, leadEnd = lead, name, width }, columns) {
  if (width <= columns) return lead + name + ' '.repeat(columns - width);
  const nameWidth = textWidth(name);
  if (nameWidth <= columns) {
    const room = columns - nameWidth;
    const branch = room === 0 ? '' : `…${leadEnd.slice(leadEnd.length - (room - 1))}`;
    return `${room === 1 ? '…' : branch}${name}`;
  }
  // Half of the columns at most to the branch, the rest to the name.
  const leadWidth = width - nameWidth;
  const kept = Math.min(leadWidth, Math.floor(columns / 2));
  const branch = kept === leadWidth ? lead : kept === 1 ? '…' : `…${leadEnd.slice(leadEnd.length - (kept - 1))}`;
  const room = columns - kept - 1;
  // A wide character that would straddle a cut leaves a column, filled.
  const head = cutToWidth(name, Math.ceil(room / 2));
  const tail = cutEndToWidth(name, room - head.width);
  return `${branch}${head.text}…${tail.text}${' '.repeat(room - head.width - tail.width)}`;
}

const colours = { bar: '\x1b[36m', rest: '\x1b[2m', reset: '\x1b[0m' };
const minBar = 10;

// One path's breakdown, top down: per line the size (and
// with --count the files), the branch and name, a bar of the line's share
// of the path's total and that share in percent, fitted to `columns`
// characters (the branches give way before a name, and a name too long is
// cut in its middle with "…"; on a very narrow terminal the bar goes). `top` keeps the largest directories of each directory and sums
// the rest in one "(N others)" line. `colour` colours the bar with ANSI
// sequences, which take no columns.
function treeLines(result, options) {
  return [...eachTreeLine(result, options)];
}

// The lines one at a time: a first pass over the rows finds the widths of
// the columns, a second makes the lines; neither keeps a row.
function* eachTreeLine(result, { path, depth = 1, sort = 'size', top = null, size, count = false,
  columns = 80, colour = false, reverse = false }) {
  const shape = { path, depth, sort, top, columns, reverse };
  const total = result.bytes;
  let sizeWidth = 0;
  let filesWidth = 0;
  let labelWidth = 0;
  for (const row of eachTreeRow(result, shape)) {
    sizeWidth = Math.max(sizeWidth, size(row.bytes).length);
    if (count) filesWidth = Math.max(filesWidth, String(row.files).length);
    labelWidth = Math.max(labelWidth, row.width);
  }
  const left = sizeWidth + 1 + (count ? filesWidth + 1 : 0);
  // The columns for name and bar, past the separating spaces and "100%".
  const room = columns - left - 6;
  // Long names give up columns before the bar shrinks under a third.
  let nameWidth = Math.min(labelWidth, Math.max(room - Math.max(minBar, Math.floor(room / 3)), 12));
  let barWidth = room - nameWidth;
  if (barWidth < 3) {
    barWidth = 0;
    nameWidth = Math.max(columns - left - 5, 1);
  }
  let first = true;
  for (const row of eachTreeRow(result, shape)) {
    const share = total > 0n ? Number((row.bytes * 1000000n) / total) / 1e6 : (first ? 1 : 0);
    const percent = total > 0n ? (row.bytes * 100n + total / 2n) / total : (first ? 100n : 0n);
    first = false;
    let line = size(row.bytes).padStart(sizeWidth);
    if (count) line += ` ${String(row.files).padStart(filesWidth)}`;
    line += ` ${fit(row, nameWidth)}`;
    if (barWidth > 0) {
      const filled = Math.round(share * barWidth);
      const full = '█'.repeat(filled);
      const empty = '░'.repeat(barWidth - filled);
      line += colour ?
        ` ${full && colours.bar + full + colours.reset}${empty && colours.rest + empty + colours.reset}` :
        ` ${full}${empty}`;
    }
    yield `${line} ${`${percent}%`.padStart(4)}`;
  }
}

// One path's JSON line: path, bytes (a string: it may pass 2^53), files,
// directories, the failures passed over, and with a depth the nested
// breakdown: every node down to `depth` levels, `children` on those above
// the last level. Built without recursion, like the lines.
function jsonLine(result, options) {
  return [...eachJsonPart(result, options)].join('');
}

// The line in parts, one at a time, as they are made; joined, they are the
// line.
function* eachJsonPart(result, { path, depth = null, sort = 'size', errors = [], reverse = false }) {
  // Each failure as the command has always shown it: its path, message and
  // the system's error number, positive.
  const shown = errors.map((e) => ({ path: e.path, message: e.message, errno: -e.errno }));
  const head = `{"path":${jsonText(path)},"bytes":"${result.bytes}","files":${result.files},` +
    `"directories":${result.directories},"errors":${jsonText(shown)}`;
  if (depth === null) {
    yield `${head}}`;
    return;
  }
  yield `${head},"children":[`;
  const stack = [{ nodes: arrange(result.children, { sort, reverse }).kept, next: 0, level: 1 }];
  while (stack.length > 0) {
    const frame = stack[stack.length - 1];
    if (frame.next === frame.nodes.length) {
      yield ']}';
      stack.pop();
      continue;
    }
    const node = frame.nodes[frame.next];
    frame.next += 1;
    yield `${frame.next > 1 ? ',' : ''}{"name":${jsonText(node.name)},"bytes":"${node.bytes}",` +
      `"files":${node.files},"directories":${node.directories}`;
    if (frame.level < depth) {
      yield ',"children":[';
      stack.push({ nodes: arrange(node.children, { sort, reverse }).kept, next: 0, level: frame.level + 1 });
    } else {
      yield '}';
    }
  }
}

// The JSON line of a path that failed entirely (nothing there, no listing
// of it, --strict): its path and its error in the form of an `errors`
// entry, { path, message, errno }: the message is standard error's line
// without "sizewalk: ", errno the system's error number, positive, or null
// for a failure that is no system's.
function jsonFailureLine({ path, message, errno }) {
  const shown = { path, message, errno: typeof errno === 'number' ? Math.abs(errno) : null };
  return `{"path":${jsonText(path)},"error":${jsonText(shown)}}`;
}

// The line of -c: the sum of every path's totals ({ bytes, files,
// directories }), in the form of the lines above it.
function totalLine(sum, { json = false, tree = false, count = false, size, time = null }) {
  if (json) return `{"total":{"bytes":"${sum.bytes}","files":${sum.files},"directories":${sum.directories}}}`;
  const gap = tree ? ' ' : '\t';
  const when = time === null ? '' : `${time(sum.mtimeMs ?? 0)}${gap}`;
  return `${size(sum.bytes)}${count ? `${gap}${sum.files}` : ''}${gap}${when}total`;
}

module.exports = {
  escapeText, jsonText, formatSize, sizeFormatter, timeFormatter, arrange, duLines, treeLines, jsonLine, totalLine,
  jsonFailureLine, eachDuLine, eachTreeLine, eachJsonPart,
  textWidth, cutToWidth, fit,
};
