'use strict';
// Loads the addon into an exports object that throws on every property it
// is given; prints whether the load threw that very exception, and how many
// pool threads the process then has.
// Usage: node failing_export.js
const { addonPath, poolThreadCount } = require('../helpers');

const failure = new Error('no exports here');
const target = {
  exports: new Proxy({}, {
    set() { throw failure; },
    defineProperty() { throw failure; },
  }),
};
let caught;
try { process.dlopen(target, addonPath); } catch (e) { caught = e; }
console.log(JSON.stringify({ same: caught === failure, threads: poolThreadCount() }));
