'use strict';
// Walks <root> with the addon at <addon> and prints how the call settled:
// "fulfilled <total>" or "<code>|<message>". Needs nothing beside it, so it
// can run from a staging folder as another user.
// Usage: node walk_once.js <addon> <root>
const [addon, root] = process.argv.slice(2);
const { getFolderSize } = require(addon);
getFolderSize(root).then(
  (v) => console.log(`fulfilled ${v}`),
  (e) => console.log(`${e.code}|${e.message}`));
