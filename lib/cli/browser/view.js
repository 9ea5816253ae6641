'use strict';
// The browser's core, without a terminal: a state, the keys that change it
// and the lines of its screen. press() answers a key with what the terminal
// side must do (an effect: list a directory, walk, delete, quit) or null;
// screen() gives exactly `rows` lines, each `columns` wide, with the
// terminal's SGR sequences for reverse video and, when `colour`, colours
// (which take no columns). Names and messages are escaped as the tree view
// escapes them, and fitted by the columns a terminal gives each character.
const { escapeText, textWidth, cutToWidth, fit } = require('../render');
const { itemsOf, namesOf, entriesOf } = require('./model');

const sgr = {
  reverse: '\x1b[7m', noReverse: '\x1b[27m', bold: '\x1b[1m', dim: '\x1b[2m', normal: '\x1b[22m',
  cyan: '\x1b[36m', blue: '\x1b[34m', magenta: '\x1b[35m', red: '\x1b[31m', fg: '\x1b[39m',
};

const sortKeys = { s: 'size', n: 'name', c: 'count', t: 'time' };
const measureNames = { apparent: 'apparent size', disk: 'disk usage' };

// The keys a terminal sends, by name: arrows and the editing keys in both
// of xterm's cursor modes, Enter, Backspace (DEL or BS), Ctrl-C, Ctrl-L;
// any other character as itself. Splits one read into its keys.
const sequences = [
  ['\x1b[A', 'up'], ['\x1bOA', 'up'], ['\x1b[B', 'down'], ['\x1bOB', 'down'],
  ['\x1b[C', 'right'], ['\x1bOC', 'right'], ['\x1b[D', 'left'], ['\x1bOD', 'left'],
  ['\x1b[5~', 'pageup'], ['\x1b[6~', 'pagedown'],
  ['\x1b[H', 'home'], ['\x1bOH', 'home'], ['\x1b[1~', 'home'], ['\x1b[7~', 'home'],
  ['\x1b[F', 'end'], ['\x1bOF', 'end'], ['\x1b[4~', 'end'], ['\x1b[8~', 'end'],
  ['\r', 'enter'], ['\n', 'enter'], ['\x7f', 'backspace'], ['\b', 'backspace'],
  ['\x03', 'ctrl-c'], ['\x0c', 'ctrl-l'],
];

function decodeKeys(text) {
  const keys = [];
  for (let i = 0; i < text.length;) {
    const known = sequences.find(([seq]) => text.startsWith(seq, i));
    if (known) {
      keys.push(known[1]);
      i += known[0].length;
      continue;
    }
    if (text[i] === '\x1b') {
      // An escape sequence of no key here: CSI up to its final byte, else
      // the escape alone.
      const csi = /^\x1b\[[0-9;?]*[\x40-\x7e]/.exec(text.slice(i));
      keys.push(csi ? 'unknown' : 'escape');
      i += csi ? csi[0].length : 1;
      continue;
    }
    const ch = String.fromCodePoint(text.codePointAt(i));
    keys.push(ch);
    i += ch.length;
  }
  return keys;
}

// `root`: the model's root node (or null while the first walk runs);
// `path`: the root's path as given; `format(bytes)`: a size's text.
// `loaded`: the tree is a scan read from a file, not this disk's: nothing
// is deleted or walked through it.
function createState({ root = null, path, rows, columns, colour = false, measure = 'apparent', format, sep = '/',
  loaded = false }) {
  return {
    root, cwd: root, path, sep, rows, columns, colour, format, loaded,
    measure, sort: 'size', reverse: false, hidden: true, times: false,
    mode: root === null ? 'scan' : 'browse',
    scan: { what: path, files: 0, directories: 0, bytes: 0n },
    selected: new Map(),  // directory node -> its selected entry
    offset: 0,            // the first entry shown
    helpOffset: 0,
    confirm: null,        // the node a delete asks about
    message: null,        // one line for the status bar, until the next key
    generation: 0,        // bumped by whatever changes the tree
    cache: null,
  };
}

// The tree changed (listed, deleted, rescanned): the entries are read again.
function changed(state) {
  state.generation += 1;
}

function entries(state) {
  const key = [state.cwd, state.sort, state.reverse, state.measure, state.hidden, state.generation];
  if (state.cache && state.cache.key.every((v, i) => v === key[i])) return state.cache.list;
  const list = entriesOf(state.cwd, state);
  state.cache = { key, list };
  return list;
}

const listRows = (state) => Math.max(state.rows - 2, 1);

function cursorOf(state, list) {
  const at = list.indexOf(state.selected.get(state.cwd));
  return at === -1 ? 0 : at;
}

function select(state, list, index) {
  if (list.length === 0) return;
  const at = Math.min(Math.max(index, 0), list.length - 1);
  state.selected.set(state.cwd, list[at]);
}

// The effect of a key, after the state has taken it.
function press(state, key) {
  state.message = null;
  if (key === 'ctrl-l') return { do: 'redraw' };
  if (state.mode === 'scan') return key === 'q' || key === 'ctrl-c' ? { do: 'quit' } : null;
  if (state.mode === 'help') {
    if (key === 'up' || key === 'k') state.helpOffset = Math.max(state.helpOffset - 1, 0);
    else if (key === 'down' || key === 'j') state.helpOffset += 1;
    else state.mode = 'browse';
    return null;
  }
  if (state.mode === 'confirm') {
    const node = state.confirm;
    state.mode = 'browse';
    state.confirm = null;
    if (key === 'y' || key === 'Y') return { do: 'delete', node };
    state.message = 'Nothing deleted';
    return null;
  }
  const list = entries(state);
  const at = cursorOf(state, list);
  const current = list[at];
  const page = listRows(state);
  switch (key) {
    case 'up': case 'k': select(state, list, at - 1); return null;
    case 'down': case 'j': select(state, list, at + 1); return null;
    case 'pageup': select(state, list, at - page); return null;
    case 'pagedown': select(state, list, at + page); return null;
    case 'home': case 'g': select(state, list, 0); return null;
    case 'end': case 'G': select(state, list, list.length - 1); return null;
    case 'enter': case 'right': case 'l': return enter(state, current);
    case 'left': case 'backspace': case 'h': {
      if (state.cwd.parent === null) return null;
      const from = state.cwd;
      state.cwd = from.parent;
      state.selected.set(state.cwd, from);
      state.offset = 0;
      return null;
    }
    case '?': state.mode = 'help'; state.helpOffset = 0; return null;
    case 'q': case 'ctrl-c': return { do: 'quit' };
    case '.': state.hidden = !state.hidden; return null;
    case 'm': state.times = !state.times; return null;
    case 'a': {
      const other = state.measure === 'apparent' ? 'disk' : 'apparent';
      if (state.root[other] === null && state.loaded) {
        state.message = `The scan has no ${measureNames[other]}`;
        return null;
      }
      if (state.root[other] === null) return { do: 'measure', measure: other };
      state.measure = other;
      return null;
    }
    case 'd':
      if (current === undefined) return null;
      if (state.loaded) {
        state.message = 'A loaded scan: nothing is deleted';
        return null;
      }
      state.mode = 'confirm';
      state.confirm = current;
      return null;
    case 'r':
      if (!state.loaded) return { do: 'rescan', node: state.cwd };
      state.message = 'A loaded scan: nothing is walked';
      return null;
    default:
      if (sortKeys[key]) {
        const sort = sortKeys[key];
        state.reverse = state.sort === sort ? !state.reverse : false;
        state.sort = sort;
      }
      return null;
  }
}

function enter(state, node) {
  if (node === undefined) return null;
  if (node.kind === 'link') {
    state.message = 'A link: not followed';
    return null;
  }
  if (node.kind !== 'dir') return null;
  if (!node.counted) {
    state.message = 'Not counted by the scan: not opened';
    return null;
  }
  state.cwd = node;
  state.offset = 0;
  return node.listed ? null : { do: 'list', node };
}

// `node`, an entry of `parent` listed in `before`, is gone from the tree:
// the entry after it (else before it) is selected in its place.
function removed(state, node, parent, before) {
  const at = before.indexOf(node);
  const rest = before.filter((n) => n !== node);
  if (at !== -1 && rest.length > 0) state.selected.set(parent, rest[Math.min(at, rest.length - 1)]);
  changed(state);
}

// ---- the screen ----

const padTo = (text, width) => {
  const { text: cut, width: used } = cutToWidth(text, width);
  return cut + ' '.repeat(width - used);
};

// A path too wide for `width` keeps its end, after "…".
function pathFitted(text, width) {
  if (textWidth(text) <= width) return padTo(text, width);
  const chars = [...text];
  let used = 1;
  let start = chars.length;
  while (start > 0 && used + textWidth(chars[start - 1]) <= width) {
    start -= 1;
    used += textWidth(chars[start]);
  }
  return `…${chars.slice(start).join('')}${' '.repeat(width - used)}`;
}

function cwdPath(state) {
  const names = namesOf(state.cwd);
  if (names.length === 0) return state.path;
  return `${state.path}${state.path.endsWith(state.sep) ? '' : state.sep}${names.join(state.sep)}`;
}

// A row in reverse video: `left`, and `right` at its end while `left`
// keeps 12 columns; a path (`path`) too wide keeps its end, any other text
// its start.
function bar(state, left, { right = '', path = false } = {}) {
  const width = state.columns;
  const rightWidth = textWidth(right);
  const cut = path ? pathFitted : padTo;
  const body = right !== '' && width - rightWidth >= 12 ? `${cut(left, width - rightWidth)}${right}` :
    cut(left, width);
  return `${sgr.reverse}${body}${sgr.noReverse}`;
}

const count = (n) => n.toLocaleString('en-US');

function timeText(ms) {
  if (ms === null) return '';
  const d = new Date(ms);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

const flagOf = (node) => (node.unreadable ? '!' : !node.counted ? '<' : node.kind === 'link' || node.kind === 'other' ?
  '@' : ' ');

// Which columns fit `columns`: the size, the share and the name always
// (a name keeps at least `minName` columns), then, while they fit, the
// times (when asked for), the item counts and the bar.
const minName = 12;
function layout(state, sizeWidth, itemsWidth) {
  const base = sizeWidth + 1 + 6 + 1 + 1;
  let room = state.columns - base - minName;
  const take = (width) => {
    if (width > room) return false;
    room -= width;
    return true;
  };
  const times = state.times && take(17);
  const items = itemsWidth > 0 && take(itemsWidth + 1);
  const barWidth = Math.min(Math.max(Math.floor(state.columns / 8), 5), 20);
  const bars = take(barWidth + 1);
  const name = state.columns - base - (times ? 17 : 0) - (items ? itemsWidth + 1 : 0) - (bars ? barWidth + 1 : 0);
  return { times, items, bar: bars ? barWidth : 0, name: Math.max(name, 1) };
}

function entryLine(state, node, parent, cols, { sizeWidth, itemsWidth }, selected) {
  const m = state.measure;
  const c = state.colour;
  const bytes = node[m];
  let line = (bytes === null ? '?' : state.format(bytes)).padStart(sizeWidth);
  const whole = parent[m];
  const known = bytes !== null && whole !== null;
  const share = known && whole > 0n ? Number((bytes * 1000000n) / whole) / 1e6 : 0;
  // Tenths of a percent, rounded half up in integers.
  const tenths = known && whole > 0n ? (bytes * 1000n + whole / 2n) / whole : 0n;
  line += ` ${known ? `${tenths / 10n}.${tenths % 10n}%`.padStart(6) : '?'.padStart(6)}`;
  if (cols.bar > 0) {
    const filled = Math.round(share * cols.bar);
    const full = '█'.repeat(filled);
    const empty = '░'.repeat(cols.bar - filled);
    line += c ? ` ${full && sgr.cyan + full + sgr.fg}${empty && sgr.dim + empty + sgr.normal}` : ` ${full}${empty}`;
  }
  if (cols.items) line += ` ${(node.kind === 'dir' ? count(itemsOf(node)) : '').padStart(itemsWidth)}`;
  if (cols.times) line += ` ${timeText(node.mtime).padEnd(16)}`;
  const name = fit({ lead: '', name: escapeText(`${node.kind === 'dir' ? '/' : ''}${node.name}`),
    width: textWidth(escapeText(`${node.kind === 'dir' ? '/' : ''}${node.name}`)) }, cols.name);
  const flag = flagOf(node);
  let shown = `${c && flag === '!' ? sgr.red + flag + sgr.fg : flag}${name}`;
  if (c && node.kind === 'dir') shown = `${sgr.bold}${sgr.blue}${shown}${sgr.fg}${sgr.normal}`;
  else if (c && node.kind !== 'file') shown = `${sgr.magenta}${shown}${sgr.fg}`;
  line += ` ${shown}`;
  return selected ? `${sgr.reverse}${line}${sgr.noReverse}` : line;
}

const helpLines = [
  'Keys',
  '  up down j k    move',
  '  PgUp PgDn      a page',
  '  Home End g G   first, last',
  '  Enter right l  open directory',
  '  left Bksp h    up to the parent',
  '  s n c t        sort: size, name,',
  '                 items, time',
  '                 (again: reverse)',
  '  a              apparent size or',
  '                 disk usage',
  '  .              hidden entries',
  '  m              modification times',
  '  d              delete (asks first)',
  '  r              scan this again',
  '  ?              this help',
  '  q              quit',
  'Flags',
  '  /  directory',
  '  @  link or special file',
  '  !  could not be read',
  '  <  not counted (excluded,',
  '     other file system, new)',
];

function helpScreen(state) {
  const room = listRows(state);
  const most = Math.max(helpLines.length - room, 0);
  state.helpOffset = Math.min(state.helpOffset, most);
  const shown = helpLines.slice(state.helpOffset, state.helpOffset + room);
  const lines = [bar(state, ' sizewalk: help')];
  for (let i = 0; i < room; i += 1) lines.push(padTo(` ${shown[i] ?? ''}`, state.columns));
  lines.push(bar(state, ` ${most > 0 ? 'up/down: more · ' : ''}any other key: back`));
  return lines;
}

function scanScreen(state) {
  const { what, files, directories, bytes } = state.scan;
  const body = ['', `  ${count(files)} files`, `  ${count(directories)} directories`, `  ${state.format(bytes)}`, '',
    '  q: stop'];
  const lines = [bar(state, ` sizewalk: scanning ${escapeText(what)}`, { path: true })];
  for (let i = 0; i < listRows(state); i += 1) lines.push(padTo(body[i] ?? '', state.columns));
  lines.push(bar(state, ' scanning…'));
  return lines;
}

function confirmLines(state) {
  const node = state.confirm;
  const what = node.kind === 'dir' ? 'the directory and all it holds:' : node.kind === 'file' ? 'the file:' :
    node.kind === 'link' ? 'the link (not what it points to):' : 'the entry:';
  const bytes = node[state.measure];
  const size = `${bytes === null ? '?' : state.format(bytes)}${node.kind === 'dir' ?
    `, ${count(itemsOf(node))} items` : ''}`;
  const name = escapeText(node.name);
  return [`Delete ${what}`, `  ${fit({ lead: '', name, width: textWidth(name) }, Math.max(state.columns - 3, 1))}`,
    `  ${size}`, 'y: delete · any other key: keep'].map((text) => `${sgr.reverse}${padTo(text, state.columns)}` +
    `${sgr.noReverse}`);
}

// `line` cut or padded to exactly `columns`, its SGR sequences kept (they
// take no columns); for a terminal narrower than any layout.
function exactly(line, columns) {
  let out = '';
  let width = 0;
  for (let i = 0; i < line.length;) {
    const sgrAt = /^\x1b\[[0-9;]*m/.exec(line.slice(i, i + 16));
    if (sgrAt) {
      out += sgrAt[0];
      i += sgrAt[0].length;
      continue;
    }
    const ch = String.fromCodePoint(line.codePointAt(i));
    const w = textWidth(ch);
    if (width + w > columns) break;
    out += ch;
    width += w;
    i += ch.length;
  }
  return width < columns ? out + ' '.repeat(columns - width) : out;
}

function screen(state) {
  const lines = screenLines(state);
  return lines.map((line) => (textWidth(line.replace(/\x1b\[[0-9;]*m/g, '')) === state.columns ? line :
    `${exactly(line, state.columns)}${sgr.noReverse}`));
}

function screenLines(state) {
  if (state.mode === 'scan') return scanScreen(state);
  if (state.mode === 'help') return helpScreen(state);
  const list = entries(state);
  const room = listRows(state);
  const at = cursorOf(state, list);
  // Keep the cursor in view, moving the window as little as may be.
  if (at < state.offset) state.offset = at;
  if (at >= state.offset + room) state.offset = at - room + 1;
  state.offset = Math.max(Math.min(state.offset, list.length - room), 0);
  const visible = list.slice(state.offset, state.offset + room);
  const m = state.measure;
  const sizeWidth = visible.reduce((n, node) => Math.max(n, node[m] === null ? 1 : state.format(node[m]).length), 1);
  const itemsWidth = visible.reduce((n, node) => (node.kind === 'dir' ? Math.max(n, count(itemsOf(node)).length) : n),
    0);
  const cols = layout(state, sizeWidth, itemsWidth);
  const lines = [bar(state, ` ${escapeText(cwdPath(state))}`, { right: ' ? help ', path: true })];
  for (let i = 0; i < room; i += 1) {
    const node = visible[i];
    if (node) lines.push(entryLine(state, node, state.cwd, cols, { sizeWidth, itemsWidth }, node === list[at]));
    else lines.push(padTo(i === 0 && list.length === 0 ? ' (empty)' : '', state.columns));
  }
  if (state.mode === 'confirm') {
    // At the foot of the entries; on a short screen, what it asks first.
    const asked = confirmLines(state).slice(0, lines.length - 1);
    lines.splice(lines.length - asked.length, asked.length, ...asked);
  }
  lines.push(bar(state, ` ${state.message !== null ? escapeText(state.message) : footer(state)}`));
  return lines;
}

function footer(state) {
  const cwd = state.cwd;
  const bytes = cwd[state.measure];
  const sortName = { size: 'size', name: 'name', count: 'items', time: 'time' }[state.sort];
  const parts = [`${bytes === null ? '?' : state.format(bytes)} ${measureNames[state.measure]}`,
    `${count(itemsOf(cwd))} items`, `by ${sortName}${state.reverse ? ', reversed' : ''}`];
  if (!state.hidden) parts.push('hidden not shown');
  return parts.join(' · ');
}

module.exports = { decodeKeys, createState, changed, removed, press, screen, entries, helpLines, measureNames };
