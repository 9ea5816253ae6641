'use strict';
// Starts one sleepingCall of <ms> and holds no other reference to the loop;
// prints what it settled with.
// Usage: node pending_call.js <ms>
const { testAddonPath } = require('../helpers');

const t = require(testAddonPath);
t.sleepingCall(Number(process.argv[2])).then((v) => console.log('settled', v));
