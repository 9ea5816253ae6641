'use strict';
// Makes one failingCall per <kind>, one after the other, then one
// sleepingCall of <ms>; prints how each settled as a JSON array.
// Usage: node abnormal_ends.js <ms> <kind>...
const { testAddonPath } = require('../helpers');

const t = require(testAddonPath);
const [ms, ...kinds] = process.argv.slice(2);
(async () => {
  const out = [];
  for (const kind of kinds) {
    await t.failingCall(kind).then(
      () => out.push('fulfilled'),
      (e) => out.push(`${e.code}: ${e.message}`));
  }
  out.push(String(await t.sleepingCall(Number(ms))));
  console.log(JSON.stringify(out));
})();
