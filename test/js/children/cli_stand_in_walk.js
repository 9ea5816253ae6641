'use strict';
// The sizewalk command's process (lib/cli/main.js) over a stand-in walk
// chosen by SIZEWALK_STAND_IN:
// - 'no-descriptor-left': takes every descriptor the process has left as
//   it starts, then gives a two-level breakdown of the path (one node "a",
//   holding "b"): whatever the command reads after the walks started fails;
// - 'null-result': resolves with null for a result,
//   which the command does not expect;
// - 'timer-throws': throws from a timer while it runs, then never settles;
// - 'wide': gives a breakdown of 40 directories in each, three levels deep
//   (65,640 of them): megabytes of lines.
const path = require('node:path');
const { takeAllBut } = require(path.join(__dirname, '..', 'helpers.js'));
const { main } = require(path.join(__dirname, '..', '..', '..', 'lib', 'cli', 'main.js'));

const node = (name, bytes, children) => ({ name, bytes, files: 1, directories: 1 + children.length, children });
// `fan` directories in each, `levels` deep.
function wide(fan, levels, level = 1) {
  return Array.from({ length: fan }, (_, i) => node(`d${level}-${i}`, 1n, level < levels ? wide(fan, levels, level + 1) : []));
}
const walks = {
  wide: () => Promise.resolve({ bytes: 1n, files: 1, directories: 1, errors: [], children: wide(40, 3) }),
  'no-descriptor-left': () => {
    takeAllBut(0);
    return new Promise((resolve) => setImmediate(() => resolve({
      bytes: 30n, files: 3, directories: 3, errors: [], children: [node('a', 20n, [node('b', 10n, [])])],
    })));
  },
  'null-result': () => Promise.resolve(null),
  'timer-throws': () => new Promise(() => {
    setTimeout(() => { throw new Error('a fault\nof its own'); }, 1);
  }),
};
main(() => walks[process.env.SIZEWALK_STAND_IN]);
