'use strict';
// A small seeded generator (mulberry32): the same sequence on every machine,
// so that the trees the tests and the benchmarks make from a seed are the
// same everywhere. `prng(seed)` returns a function that gives the next
// number in [0, 1).

function prng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

module.exports = { prng };
