'use strict';
// Runs, in this process's mount namespace, the commands and the folderSize
// calls of <job> (JSON: { commands: [[file, ...args]], calls: [[path,
// options]] }) and prints as JSON each command's standard output and each
// call's totals.
// Usage: node folder_size_commands.js <job>
const { spawnSync } = require('node:child_process');
const { folderSize } = require('../../..');

const { commands, calls } = JSON.parse(process.argv[2]);

(async () => {
  const outputs = commands.map(([file, ...args]) => {
    const result = spawnSync(file, args, { encoding: 'utf8' });
    if (result.status !== 0) throw new Error(`${file} ${args.join(' ')}: ${result.stderr}`);
    return result.stdout;
  });
  const totals = [];
  for (const [root, options] of calls) {
    const { bytes, files, directories } = await folderSize(root, options);
    totals.push({ bytes: String(bytes), files, directories });
  }
  console.log(JSON.stringify({ outputs, totals }));
})();
