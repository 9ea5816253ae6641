'use strict';
// The sizewalk command's process (lib/cli/main.js) over a stand-in walk that
// counts on until its signal aborts it: Ctrl-C in a terminal, whatever the
// size of the trees at hand.
const path = require('node:path');
const { main } = require(path.join(__dirname, '..', '..', '..', 'lib', 'cli', 'main.js'));

main(() => (dir, options) => new Promise((resolve, reject) => {
  let files = 0;
  const timer = setInterval(() => {
    files += 1234;
    options.onProgress?.({ bytes: BigInt(files) * 1000n, files, directories: 1 });
  }, 50);
  options.signal.addEventListener('abort', () => {
    clearInterval(timer);
    reject(options.signal.reason);
  }, { once: true });
}));
