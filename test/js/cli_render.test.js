'use strict';
// What the sizewalk command prints, from literal result trees: du's lines,
// the drawn tree, the JSON breakdown, sizes and escaped names. These need
// no walk, so they hold whether or not folderSize breaks totals down yet.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const render = require(path.join(__dirname, '..', '..', 'lib', 'cli', 'render.js'));

const node = (name, bytes, files, directories, children) =>
  ({ name, bytes: BigInt(bytes), files, directories, ...(children ? { children } : {}) });

// proj (10 KiB): src (6: lib 4, bin 2), docs (3), tmp (1); two levels, as
// folderSize gives it with depth 2: each children array largest first.
const proj = {
  bytes: 10240n, files: 10, directories: 6, errors: [],
  children: [
    node('src', 6144, 6, 3, [node('lib', 4096, 4, 1), node('bin', 2048, 2, 1)]),
    node('docs', 3072, 3, 1, []),
    node('tmp', 1024, 1, 1, []),
  ],
};
const iec = render.sizeFormatter('iec', { aligned: true });

// A root with a chain of `levels` directories below it.
function deepChain(levels) {
  let chain = node('leaf', 1, 1, 1);
  for (let i = 1; i < levels; i += 1) chain = node('d', 1, 1, 1, [chain]);
  return { bytes: 1n, files: 1, directories: 1, errors: [], children: [chain] };
}
const bytes = render.sizeFormatter({ block: 1n, suffix: '' });

test('sizes in the drawn tree: IEC and SI units rounded to a tenth in integer arithmetic, or exact bytes', () => {
  const KiB = 1024n;
  const cases = [
    ['iec', 0n, '0 B'], ['iec', 1023n, '1023 B'], ['iec', KiB, '1.0 KiB'], ['iec', 1536n, '1.5 KiB'],
    ['iec', KiB + 51n, '1.0 KiB'], ['iec', KiB + 52n, '1.1 KiB'],  // 1.0498 and 1.0508
    ['iec', KiB * KiB - 1n, '1.0 MiB'],  // 1023.999 KiB rounds up a unit
    ['iec', 3n * KiB ** 3n / 2n, '1.5 GiB'], ['iec', KiB ** 5n, '1.0 PiB'], ['iec', 2n ** 64n - 1n, '16.0 EiB'],
    ['si', 999n, '999 B'], ['si', 1000n, '1.0 kB'], ['si', 1949n, '1.9 kB'], ['si', 1950n, '2.0 kB'],
    ['si', 999_950n, '1.0 MB'], ['si', 10n ** 18n * 18n, '18.0 EB'],
  ];
  for (const [units, value, text] of cases) {
    assert.equal(render.sizeFormatter(units, { aligned: true })(value), text, `${units} ${value}`);
  }
  assert.equal(bytes(2n ** 64n - 1n), '18446744073709551615');
  assert.equal(render.formatSize(1536n), '1.5 KiB');
});

test("sizes in du's lines: -h and --si as du prints them, rounded up; blocks of -k, -m and -B, rounded up", () => {
  // Each as GNU du 9 prints the apparent size of a file of that length.
  const block = (size, suffix = '') => ({ block: size, suffix });
  const cases = [
    [0n, '0', '0', '0', '0'], [1n, '1', '1', '1', '1'], [512n, '512', '512', '1', '1'],
    [1000n, '1000', '1.0k', '1', '1'], [1023n, '1023', '1.1k', '1', '1'], [1024n, '1.0K', '1.1k', '1', '1'],
    [1025n, '1.1K', '1.1k', '2', '1'], [1536n, '1.5K', '1.6k', '2', '1'], [9215n, '9.0K', '9.3k', '9', '1'],
    [10239n, '10K', '11k', '10', '1'], [10241n, '11K', '11k', '11', '1'], [102400n, '100K', '103k', '100', '1'],
    [1047552n, '1023K', '1.1M', '1023', '1'], [1048064n, '1.0M', '1.1M', '1024', '1'],
    [1048577n, '1.1M', '1.1M', '1025', '2'], [999999n, '977K', '1.0M', '977', '1'],
    [9999999n, '9.6M', '10M', '9766', '10'], [99999n, '98K', '100k', '98', '1'],
    [5000000000n, '4.7G', '5.0G', '4882813', '4769'],
  ];
  const [h, si, k, m] = [render.sizeFormatter('iec'), render.sizeFormatter('si'),
    render.sizeFormatter(block(1024n)), render.sizeFormatter(block(1024n ** 2n))];
  for (const [value, ...texts] of cases) {
    assert.deepEqual([h(value), si(value), k(value), m(value)], texts, String(value));
  }
  assert.equal(render.sizeFormatter(block(1024n ** 2n, 'M'))(1048577n), '2M');
  assert.equal(render.sizeFormatter(block(1000n, 'kB'))(1048577n), '1049kB');
});

test('control characters in names are escaped; the rest of the text is kept', () => {
  const cases = [
    ['plain/ä/日本', 'plain/ä/日本'],
    ['a\nb\rc\td', 'a\\nb\\rc\\td'],
    ['\x1b[31mred\x07', '\\x1b[31mred\\x07'],
    ['\x00\x7f', '\\x00\\x7f'],
    ['c1\u009bx\u0085', 'c1\\u{9b}x\\u{85}'],
    ['back\\slash', 'back\\slash'],  // nothing to escape: as it is
    // Escaped, a backslash is doubled: "\\n" then differs from a line feed.
    ['a\\nb\n', 'a\\\\nb\\n'], ['a\nb', 'a\\nb'], ['C:\\x\t', 'C:\\\\x\\t'],
    // What reorders or breaks a line on a terminal without being a control.
    ['txt.\u202eexe', 'txt.\\u{202e}exe'], ['ls\u2028ps\u2029', 'ls\\u{2028}ps\\u{2029}'],
    ['\u202a\u202b\u202c\u202d', '\\u{202a}\\u{202b}\\u{202c}\\u{202d}'],
    ['\u2066\u2067\u2068\u2069', '\\u{2066}\\u{2067}\\u{2068}\\u{2069}'],
    ['nul\u0000', 'nul\\x00'],
    // Their neighbours are kept, the left-to-right and right-to-left marks too.
    ['\u200e\u200f\u2027\u202f\u2065\u206a', '\u200e\u200f\u2027\u202f\u2065\u206a'],
  ];
  for (const [text, shown] of cases) assert.equal(render.escapeText(text), shown, JSON.stringify(text));
  // JSON escapes what JSON.stringify leaves raw, and stays JSON.
  const raw = 'del\x7f c1\u009b ls\u2028 nl\n rlo\u202e fsi\u2068 nul\0';
  const json = render.jsonText(raw);
  assert.equal(json, '"del\\u007f c1\\u009b ls\\u2028 nl\\n rlo\\u202e fsi\\u2068 nul\\u0000"');
  assert.equal(JSON.parse(json), raw);
});

test('du lines: each directory after what it holds, largest first or by name, to the depth asked', () => {
  const cases = [
    { options: { depth: 0 }, lines: ['10240\tproj'] },
    { options: { depth: 1 }, lines: ['6144\tproj/src', '3072\tproj/docs', '1024\tproj/tmp', '10240\tproj'] },
    {
      options: { depth: 2 },
      lines: ['4096\tproj/src/lib', '2048\tproj/src/bin', '6144\tproj/src', '3072\tproj/docs', '1024\tproj/tmp',
        '10240\tproj'],
    },
    {
      options: { depth: 2, sort: 'name' },
      lines: ['3072\tproj/docs', '2048\tproj/src/bin', '4096\tproj/src/lib', '6144\tproj/src', '1024\tproj/tmp',
        '10240\tproj'],
    },
    // A breakdown deeper than the depth asked is cut at the depth.
    { options: { depth: 1, count: true }, lines: ['6144\t6\tproj/src', '3072\t3\tproj/docs', '1024\t1\tproj/tmp',
      '10240\t10\tproj'] },
    // No doubled separator after a path that ends in one.
    { options: { depth: 1, path: 'proj/' }, lines: ['6144\tproj/src', '3072\tproj/docs', '1024\tproj/tmp',
      '10240\tproj/'] },
  ];
  for (const { options, lines } of cases) {
    assert.deepEqual(render.duLines(proj, { path: 'proj', size: bytes, ...options }), lines, JSON.stringify(options));
  }
  // Unsorted children (as from another engine) still come largest first, ties by name.
  const ties = { bytes: 3n, files: 3, directories: 4, children: [node('b', 1, 1, 1), node('c', 2, 1, 1), node('a', 1, 1, 1)] };
  assert.deepEqual(render.duLines(ties, { path: '.', depth: 1, size: bytes }), ['2\t./c', '1\t./a', '1\t./b', '3\t.']);
  // A chain deeper than the JavaScript stack lets a recursion go.
  const chain = deepChain(12_000);
  const deep = render.duLines(chain, { path: 'r', depth: 20_000, size: bytes });
  assert.equal(deep.length, 12_001);
  assert.equal(deep[deep.length - 1], '1\tr');
  assert.equal(deep[0], `1\tr${'/d'.repeat(11_999)}/leaf`);
  const drawn = render.treeLines(chain, { path: 'r', depth: 20_000, size: bytes, columns: 40 });
  assert.equal(drawn.length, 12_001);
  // Depth gives way first: the leaf keeps its name, after the branches nearest it.
  assert.equal(drawn[12_000], `1 …${' '.repeat(14)}└─ leaf ${'█'.repeat(10)} 100%`);
});

test('the tree: size, branch and name, bar and share of the total, fitted to the width', () => {
  const draw = (options) => render.treeLines(proj, { path: 'proj', size: iec, columns: 60, ...options });
  assert.deepEqual(draw({ depth: 2 }), [
    '10.0 KiB proj      ████████████████████████████████████ 100%',
    ' 6.0 KiB ├─ src    ██████████████████████░░░░░░░░░░░░░░  60%',
    ' 4.0 KiB │  ├─ lib ██████████████░░░░░░░░░░░░░░░░░░░░░░  40%',
    ' 2.0 KiB │  └─ bin ███████░░░░░░░░░░░░░░░░░░░░░░░░░░░░░  20%',
    ' 3.0 KiB ├─ docs   ███████████░░░░░░░░░░░░░░░░░░░░░░░░░  30%',
    ' 1.0 KiB └─ tmp    ████░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░░  10%',
  ]);
  // --top 1: the largest of each directory, the rest summed in one line.
  assert.deepEqual(draw({ depth: 2, top: 1, count: true }), [
    '10.0 KiB 10 proj            ███████████████████████████ 100%',
    ' 6.0 KiB  6 ├─ src          ████████████████░░░░░░░░░░░  60%',
    ' 4.0 KiB  4 │  ├─ lib       ███████████░░░░░░░░░░░░░░░░  40%',
    ' 2.0 KiB  2 │  └─ (1 other) █████░░░░░░░░░░░░░░░░░░░░░░  20%',
    ' 4.0 KiB  4 └─ (2 others)   ███████████░░░░░░░░░░░░░░░░  40%',
  ]);
  // --top with --sort name: the largest kept, then shown by name.
  assert.deepEqual(draw({ depth: 1, top: 2, sort: 'name', columns: 40 }), [
    '10.0 KiB proj         █████████████ 100%',
    ' 3.0 KiB ├─ docs      ████░░░░░░░░░  30%',
    ' 6.0 KiB ├─ src       ████████░░░░░  60%',
    ' 1.0 KiB └─ (1 other) █░░░░░░░░░░░░  10%',
  ]);
  // Too narrow for a bar: the bar goes, the names stay.
  assert.deepEqual(draw({ depth: 1, columns: 24 }), [
    '10.0 KiB proj       100%',
    ' 6.0 KiB ├─ src      60%',
    ' 3.0 KiB ├─ docs     30%',
    ' 1.0 KiB └─ tmp      10%',
  ]);
});

test('the tree never passes the width: long names are cut, colour takes no columns', () => {
  const long = {
    bytes: 3n * 1024n ** 3n, files: 3, directories: 3,
    children: [node(`${'long-name-'.repeat(12)}end`, 2 * 1024 ** 3, 2, 1, [node('x\x1b[2Jy', 1024 ** 3, 1, 1)]),
      node('日本語', 1024 ** 3, 1, 1)],
  };
  for (let columns = 20; columns <= 140; columns += 7) {
    for (const colour of [false, true]) {
      const lines = render.treeLines(long, { path: '/some/root', depth: 2, size: iec, columns, colour });
      assert.equal(lines.length, 4);
      for (const line of lines) {
        const visible = line.replace(/\x1b\[[0-9]*m/g, '');
        assert.ok([...visible].length <= columns, `${columns}: ${visible}`);
        if (colour) assert.equal(/\x1b\[(?!36m|2m|0m)/.test(line), false, line);
      }
      if (columns >= 60) {
        // Too long even alone: cut in its middle, its start and end kept.
        assert.match(lines[1], /├─ long-name-.*….*name-end /);
        assert.match(lines[2], /x\\x1b\[2Jy/);
      }
      assert.equal(lines.some((line) => line.includes('\x1b')), colour && lines[0].includes('█'));
    }
  }
  // Every share of an empty folder is nothing; its own line is whole.
  const empty = { bytes: 0n, files: 0, directories: 2, children: [node('e', 0, 0, 1)] };
  assert.deepEqual(render.treeLines(empty, { path: 'e0', size: bytes, columns: 30 }),
    [`0 e0   ${'█'.repeat(18)} 100%`, `0 └─ e ${'░'.repeat(18)}   0%`]);
});

test('the tree counts terminal columns: wide characters take two, combining marks none', () => {
  // The columns of the characters below, as a terminal draws them.
  const width = (text) => [...text].reduce((n, c) =>
    n + (/[\u3040-\u9fff\uac00-\ud7a3\u{1f300}-\u{1f6ff}]/u.test(c) ? 2 : /\p{Mn}/u.test(c) ? 0 : 1), 0);
  const names = ['日本語のフォルダ', 'cafe\u0301', '📁 photos', '한국어', 'plain'];
  const tree = {
    bytes: 5n * 1024n, files: 5, directories: 6,
    children: names.map((name, i) => node(name, (5 - i) * 1024, 1, 1)),
  };
  for (const columns of [24, 30, 41, 60, 80]) {
    const lines = render.treeLines(tree, { path: 'p', depth: 1, size: iec, columns });
    for (const line of lines) assert.ok(width(line) <= columns, `${columns}: ${line}`);
    // The bars line up: every line ends on the same column.
    assert.deepEqual(new Set(lines.map(width)), new Set([width(lines[0])]), `${columns}:\n${lines.join('\n')}`);
  }
  // Cut in the middle of a wide character, the name leaves that column blank.
  const cut = render.treeLines({ bytes: 1n, files: 1, directories: 2, children: [node('日本語日本語日本語', 1, 1, 1)] },
    { path: 'p', depth: 1, size: bytes, columns: 20 });
  assert.deepEqual(new Set(cut.map(width)), new Set([20]));
});

test('JSON: the nested breakdown, bytes as strings, children above the last level only', () => {
  const line = render.jsonLine(proj, { path: 'proj', depth: 2, errors: [] });
  assert.equal(line.includes('\n'), false);
  const leaf = (name, b, files, directories) => ({ name, bytes: String(b), files, directories });
  assert.deepEqual(JSON.parse(line), {
    path: 'proj', bytes: '10240', files: 10, directories: 6, errors: [],
    children: [
      { ...leaf('src', 6144, 6, 3), children: [leaf('lib', 4096, 4, 1), leaf('bin', 2048, 2, 1)] },
      { ...leaf('docs', 3072, 3, 1), children: [] },
      { ...leaf('tmp', 1024, 1, 1), children: [] },
    ],
  });
  const one = JSON.parse(render.jsonLine(proj, { path: 'proj', depth: 1, sort: 'name' }));
  assert.deepEqual(one.children, [leaf('docs', 3072, 3, 1), leaf('src', 6144, 6, 3), leaf('tmp', 1024, 1, 1)]);
  // Without a depth, no children at all; bytes past 2^53 stay exact.
  const huge = { bytes: 2n ** 64n - 1n, files: 1, directories: 1 };
  // A folderSize errors[] entry; the line keeps the path, the message and
  // the system's number, positive.
  const errors = [{ path: 'p\x1b', message: 'm', errno: -13, code: 'EACCES', syscall: 'scandir', reason: 'r' }];
  const text = render.jsonLine(huge, { path: 'h\u009b', errors });
  assert.equal(text, '{"path":"h\\u009b","bytes":"18446744073709551615","files":1,"directories":1,' +
    '"errors":[{"path":"p\\u001b","message":"m","errno":13}]}');
  // A chain deeper than the JavaScript stack lets a recursion go.
  const deep = JSON.parse(render.jsonLine(deepChain(12_000), { path: 'r', depth: 20_000 }));
  let level = 0;
  for (let n = deep; n.children.length > 0; n = n.children[0]) level += 1;
  assert.equal(level, 12_000);
});
