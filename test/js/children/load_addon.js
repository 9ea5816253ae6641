'use strict';
// Loads the addon and prints how many pool threads the process then has.
// Usage: node load_addon.js
const { addonPath, poolThreadCount } = require('../helpers');

require(addonPath);
console.log(poolThreadCount());
