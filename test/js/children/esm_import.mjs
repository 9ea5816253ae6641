// Imports the package by its name, as an ES module (this file lies inside
// the package, so the name resolves to it), and prints what one call of each
// export gives for <dir>.
// Usage: node esm_import.mjs <dir>
import { folderSize, getFolderSize } from 'sizewalk';
import sizewalk from 'sizewalk';

const dir = process.argv[2];
const totals = await folderSize(dir);
console.log(JSON.stringify({
  bytes: String(totals.bytes),
  files: totals.files,
  reference: String(await getFolderSize(dir)),
  sameAsDefault: sizewalk.folderSize === folderSize,
}));
