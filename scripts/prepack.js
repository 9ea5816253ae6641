'use strict';
// npm's prepack step (npm pack, npm publish): a package without the three
// prebuilt binaries would install everywhere and load nowhere, so packing
// stops unless prebuilds/ holds each of them (`npm run prebuild -- --target
// linux-x64,linux-arm64,win32-x64` makes them; prepublishOnly does so
// before npm publish packs). A tarball made by `npm pack` is what
// `npm publish <file>.tgz` publishes, without running any script.
//
// SIZEWALK_PACK_CHECKOUT=1 packs a checkout's own build for its tests:
// whichever of the binaries `npm run prebuild` made here, which must include
// the one of the platform that packs. Such a tarball is never for
// publishing. Everything this script says goes to standard error, so that
// `npm pack --json` stays JSON.
const fs = require('node:fs');
const path = require('node:path');
const { targets } = require('./prebuild.js');

const root = path.resolve(__dirname, '..');
const binary = (name) => path.join('prebuilds', name, 'sizewalk.node');
const missing = Object.keys(targets).filter((name) => !fs.existsSync(path.join(root, binary(name))));
const own = `${process.platform}-${process.arch}`;

if (missing.length > 0) {
  const list = missing.map(binary).join(', ');
  if (process.env.SIZEWALK_PACK_CHECKOUT === '1' && !missing.includes(own) && own in targets) {
    console.error(`sizewalk: packing this checkout's build for its tests, without ${list}: not for publishing`);
  } else {
    console.error(`sizewalk: npm pack needs the prebuilt binaries of ${Object.keys(targets).join(', ')}; ` +
      `missing: ${list}. Build them with \`npm run prebuild -- --target ${Object.keys(targets).join(',')}\` ` +
      '(docs/prebuilt-binaries.md).');
    process.exitCode = 1;
  }
}
