'use strict';
// `npm run build:win32`: cross-builds the Windows x64 addon with mingw-w64
// into build-win32/sizewalk.node. With --tests, also the Windows native
// tests, the test-only addon and the look-up probe.
const { missingTools, buildWin32 } = require('./win32_tools');

const missing = missingTools({ wine: false });
if (missing.length > 0) {
  console.error(`build:win32 needs: ${missing.join(', ')} (apt-get install ${missing.join(' ')})`);
  process.exit(1);
}
buildWin32({ tests: process.argv.includes('--tests') });
