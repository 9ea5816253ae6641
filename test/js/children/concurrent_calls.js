'use strict';
// Starts <calls> calls at once, walking <dir>/d<i % 40> in turn, with every
// fiftieth call asking for a missing path; prints, as a JSON array in call
// order, each total or the rejection's message, and then how many pool
// threads the process had.
// Usage: node concurrent_calls.js <dir> <calls>
const { addonPath, poolThreadCount } = require('../helpers');

const { getFolderSize } = require(addonPath);
const [dir, calls] = process.argv.slice(2);
const pending = [];
for (let i = 0; i < Number(calls); i += 1) {
  const root = i % 50 === 49 ? `${dir}/missing` : `${dir}/d${i % 40}`;
  pending.push(getFolderSize(root).then(String, (e) => `${e.code}: ${e.message}`));
}
Promise.all(pending).then((outcomes) => {
  console.log(JSON.stringify({ outcomes, threads: poolThreadCount() }));
});
