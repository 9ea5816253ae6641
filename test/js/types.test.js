'use strict';
// index.d.ts is written by hand, and TypeScript cannot read the addon: what
// it states that the addon or lib/folder_size.js also defines (the error
// codes, the options and their choices, the shape of results and progress)
// is compared here with what they give, so that neither drifts alone.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const ts = require('typescript');
const sizewalk = require('../..');
const { choices } = require('../../lib/folder_size');
const { addonPath, makeTempDir, removeTree, writeTree } = require('./helpers');

const addon = require(addonPath);
const declarationsPath = path.resolve(__dirname, '..', '..', 'index.d.ts');
const declarations = ts.createSourceFile(declarationsPath, fs.readFileSync(declarationsPath, 'utf8'),
  ts.ScriptTarget.Latest, true);

// The top-level declaration named `name`.
function declared(name) {
  const found = declarations.statements.find((statement) => statement.name?.text === name);
  assert.ok(found, `index.d.ts declares no ${name}`);
  return found;
}

// The texts of a union of string literals; null for any other type.
function literals(type) {
  const parts = ts.isUnionTypeNode(type) ? type.types : [type];
  const texts = parts.map((part) => (ts.isLiteralTypeNode(part) && ts.isStringLiteral(part.literal) ?
    part.literal.text : null));
  return texts.includes(null) ? null : texts;
}

// The members of an interface or a type literal, by name, with their types.
const members = (node) => new Map(node.members.map((member) => [member.name.text, member.type]));

const keywords = new Map([
  [ts.SyntaxKind.BigIntKeyword, 'bigint'], [ts.SyntaxKind.NumberKeyword, 'number'],
  [ts.SyntaxKind.StringKeyword, 'string'], [ts.SyntaxKind.ArrayType, 'array'],
  [ts.SyntaxKind.TypeReference, 'object'],
]);

// That `value` has the members of the declared `shape` (an optional one
// only when `present` names it), no other, each of its declared type.
function assertShape(value, shape, label, present = []) {
  const declaredMembers = members(shape);
  const optional = new Set(shape.members.filter((m) => m.questionToken).map((m) => m.name.text));
  const wanted = [...declaredMembers.keys()].filter((name) => !optional.has(name) || present.includes(name));
  assert.deepEqual(Object.keys(value).sort(), wanted.sort(), label);
  for (const [name, type] of declaredMembers) {
    if (!wanted.includes(name)) continue;
    const expected = keywords.get(type.kind);
    assert.ok(expected, `${label}: ${name} has a type this test does not know: ${type.getText()}`);
    const actual = Array.isArray(value[name]) ? 'array' : typeof value[name];
    assert.equal(actual, expected, `${label}: ${name}`);
  }
}

test('SizewalkErrorCode is the union of the addon\'s error codes, and isSizewalkError knows each', () => {
  const { errorCodes } = addon.internalConstants();
  assert.ok(errorCodes.includes('GenericFailure') && errorCodes.includes('Unknown'));
  assert.deepEqual(literals(declared('SizewalkErrorCode').type), errorCodes);
  for (const code of errorCodes) {
    assert.equal(sizewalk.isSizewalkError(Object.assign(new Error('x'), { code })), true, code);
  }
  for (const code of ['ABORT_ERR', 'ERR_OUT_OF_RANGE', 'ENOENT', 'ok', 'Unknown ']) {
    assert.equal(sizewalk.isSizewalkError(Object.assign(new Error('x'), { code })), false, code);
  }
});

test('FolderSizeOptions names the options folderSize reads, with the choices it takes', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { a: 5 });
  const options = members(declared('FolderSizeOptions'));
  const read = new Set();
  const spy = new Proxy({}, {
    get(target, key) {
      if (typeof key === 'string') read.add(key);
      return undefined;
    },
  });
  await sizewalk.folderSize(dir, spy);
  assert.deepEqual([...read].sort(), [...options.keys()].sort());

  const unions = [...options].filter(([, type]) => literals(type) !== null);
  assert.deepEqual(unions.map(([name]) => name).sort(), Object.keys(choices).sort());
  for (const [name, type] of unions) {
    assert.deepEqual(literals(type), choices[name], name);
    for (const choice of choices[name]) {
      assert.equal((await sizewalk.folderSize(dir, { [name]: choice })).files, 1, `${name}: ${choice}`);
    }
  }
});

test('FolderSizeResult and the progress argument have the members the addon gives', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  writeTree(dir, { a: 5, sub: { b: 6 } });
  assertShape(await sizewalk.folderSize(dir), declared('FolderSizeResult'), 'FolderSizeResult');
  const broken = await sizewalk.folderSize(dir, { depth: 1 });
  assertShape(broken, declared('FolderSizeResult'), 'FolderSizeResult with depth', ['children']);
  assert.equal(broken.children.length, 1);
  assertShape(broken.children[0], declared('FolderSizeNode'), 'FolderSizeNode');
  const detailed = await sizewalk.folderSize(dir, { depth: 1, listFiles: 0, mtime: true, largestFiles: 1 });
  assertShape(detailed, declared('FolderSizeResult'), 'FolderSizeResult with every detail',
    ['children', 'listedFiles', 'otherFiles', 'mtimeMs', 'largestFiles']);
  assertShape(detailed.children[0], declared('FolderSizeNode'), 'FolderSizeNode with every detail',
    ['listedFiles', 'otherFiles', 'mtimeMs']);
  assertShape(detailed.otherFiles, declared('FolderSizeOtherFiles'), 'FolderSizeOtherFiles');
  assertShape(await sizewalk.folderSize(dir, { ncduScan: true }), declared('FolderSizeResult'), 'FolderSizeResult scan',
    ['ncduScan']);
  const files = await sizewalk.folderSize(dir, { listFiles: true, mtime: true, allocated: true, largestFiles: 1 });
  assertShape(files.listedFiles[0], declared('FolderSizeFile'), 'FolderSizeFile', ['allocated', 'mtimeMs']);
  assertShape(files.largestFiles[0], declared('FolderSizeLargestFile'), 'FolderSizeLargestFile',
    ['allocated', 'mtimeMs']);
  const ordered = await sizewalk.folderSize(dir, { depth: 1, listEntries: true, order: 'listing' });
  assertShape(ordered.children[0], declared('FolderSizeNode'), 'FolderSizeNode in listing order',
    ['index', 'listedFiles']);
  assertShape(ordered.listedFiles[0], declared('FolderSizeFile'), 'FolderSizeFile in listing order', ['index']);

  const onProgress = members(declared('FolderSizeOptions')).get('onProgress');
  assert.ok(ts.isFunctionTypeNode(onProgress), onProgress.getText());
  const { promise, walk } = addon.startFolderSize(dir, 0, 0, '');
  await promise;
  assertShape(addon.folderSizeProgress(walk), onProgress.parameters[0].type, 'progress');

  // A refusal of the system, the root's here, and an entry of the same.
  const refused = await sizewalk.folderSize(path.join(dir, 'missing')).catch((e) => e);
  assert.ok(refused instanceof Error);
  assertShape(refused, declared('FolderSizeSystemError'), 'FolderSizeSystemError');
  assertShape({ ...refused, message: refused.message }, declared('FolderSizeError'), 'FolderSizeError');
});

// The README's examples that use the package, each as a file of its kind:
// a `ts` block as an ES module of TypeScript, a `js` block as CommonJS when
// it requires and as an ES module when it imports, checked as JavaScript.
function readmeExamples() {
  const readme = fs.readFileSync(path.resolve(__dirname, '..', '..', 'README.md'), 'utf8');
  const blocks = [...readme.matchAll(/^```(js|ts)\n([^]*?)^```$/gm)]
    .filter(([, , code]) => /(?:from |require\()'sizewalk(?:\/load)?'/.test(code));
  return blocks.map(([, language, code], i) => {
    const extension = language === 'ts' ? 'mts' : /\brequire\(/.test(code) && !/^import /m.test(code) ? 'cjs' : 'mjs';
    return { name: `example${i + 1}.${extension}`, code };
  });
}

// What the examples take from Node.js, so that they compile without its types.
const nodeShim = `
  declare var __dirname: string;
  declare module 'node:path' { export function join(...parts: string[]): string; }`;

// The three ways a consumer resolves the package's types.
const resolutions = {
  node16: { module: ts.ModuleKind.Node16, moduleResolution: ts.ModuleResolutionKind.Node16 },
  nodenext: { module: ts.ModuleKind.NodeNext, moduleResolution: ts.ModuleResolutionKind.NodeNext },
  bundler: { module: ts.ModuleKind.ESNext, moduleResolution: ts.ModuleResolutionKind.Bundler },
};

// The compiler's diagnostics for `files` of `dir`, as "file: TSnnnn text".
function compile(dir, files, resolution) {
  const program = ts.createProgram(files.map((file) => path.join(dir, file)), {
    ...resolutions[resolution], strict: true, target: ts.ScriptTarget.ES2022, lib: ['lib.es2022.d.ts', 'lib.dom.d.ts'],
    types: [], noEmit: true, allowJs: true, checkJs: true,
  });
  return ts.getPreEmitDiagnostics(program).map((d) =>
    `${d.file ? path.basename(d.file.fileName) : ''}: TS${d.code} ${ts.flattenDiagnosticMessageText(d.messageText, ' ')}`);
}

test('the README\'s examples compile under --strict in node16, nodenext and bundler resolution', async (t) => {
  const dir = makeTempDir();
  t.after(() => removeTree(dir));
  const examples = readmeExamples();
  // At least the depth breakdown, whose children need no `!`, and the
  // bundlers' loadSizewalk.
  assert.ok(examples.some(({ code }) => /depth: 1[^]*of children/.test(code)), examples.map((e) => e.code).join('\n'));
  assert.ok(examples.some(({ code }) => code.includes("require('sizewalk/load')")));
  const installed = path.join(dir, 'node_modules', 'sizewalk');
  fs.mkdirSync(installed, { recursive: true });
  for (const file of ['package.json', 'index.d.ts', 'load.d.ts']) {
    fs.copyFileSync(path.resolve(__dirname, '..', '..', file), path.join(installed, file));
  }
  fs.writeFileSync(path.join(dir, 'node-shim.d.ts'), nodeShim);
  for (const { name, code } of examples) fs.writeFileSync(path.join(dir, name), code);
  const files = ['node-shim.d.ts', ...examples.map(({ name }) => name)];
  for (const resolution of Object.keys(resolutions)) {
    await t.test(resolution, () => assert.deepEqual(compile(dir, files, resolution), []));
  }

  await t.test('without the depth overload, the depth example fails as it did', () => {
    const declarations = fs.readFileSync(path.join(installed, 'index.d.ts'), 'utf8');
    const overload = /^export function folderSize\([^;]*\{ depth: number \}\): Promise<FolderSizeBreakdown>;\n/m;
    assert.match(declarations, overload);
    fs.writeFileSync(path.join(installed, 'index.d.ts'), declarations.replace(overload, ''));
    for (const resolution of Object.keys(resolutions)) {
      const diagnostics = compile(dir, files, resolution);
      assert.ok(diagnostics.some((d) => /TS18048 'children' is possibly 'undefined'/.test(d)),
        `${resolution}: ${diagnostics.join('\n')}`);
    }
  });
});
