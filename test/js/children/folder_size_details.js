'use strict';
// Walks <tree> with folderSize under each of <calls> (JSON: [options...])
// and prints the results as JSON: BigInts as strings, a scan (ncduScan) as
// its bytes read as latin1, a failure as { error: { code, message } }.
// Needs nothing beside it, so it can run from a staging folder as another
// user.
// Usage: node folder_size_details.js <addon> <lib/folder_size.js> <tree> <calls>
const [addonFile, libFile, tree, callsText] = process.argv.slice(2);
const folderSize = require(libFile).makeFolderSize(require(addonFile));

const plain = (key, value) => (typeof value === 'bigint' ? String(value) : value);

(async () => {
  const results = [];
  for (const options of JSON.parse(callsText)) {
    try {
      const result = await folderSize(tree, options);
      if (result.ncduScan) result.ncduScan = Buffer.from(result.ncduScan).toString('latin1');
      results.push(result);
    } catch (error) {
      results.push({ error: { code: error.code, message: error.message } });
    }
  }
  process.stdout.write(JSON.stringify(results, plain));
})();
