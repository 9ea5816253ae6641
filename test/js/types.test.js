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
