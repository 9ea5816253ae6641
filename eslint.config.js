'use strict';
// The JavaScript lint of `npm test` (scripts/lint.js): ESLint's recommended
// rules over every JavaScript file of the repository, as CommonJS for Node
// (an .mjs file as an ES module), plus the few habits the code keeps.
const js = require('@eslint/js');
const globals = require('globals');

module.exports = [
  { ignores: ['node_modules/', 'build/', 'build-*/', 'prebuilds/', 'bench/fixtures/'] },
  js.configs.recommended,
  {
    files: ['**/*.js'],
    languageOptions: { ecmaVersion: 2024, sourceType: 'commonjs', globals: { ...globals.node } },
  },
  {
    files: ['**/*.mjs'],
    languageOptions: { ecmaVersion: 2024, sourceType: 'module', globals: { ...globals.node } },
  },
  {
    rules: {
      'no-unused-vars': ['error', { args: 'none', caughtErrors: 'none', ignoreRestSiblings: true }],
      // `catch {}`: a failure that changes nothing, said so beside it.
      'no-empty': ['error', { allowEmptyCatch: true }],
      // The command finds control characters on purpose, to escape them.
      'no-control-regex': 'off',
      'prefer-const': 'error',
      'no-var': 'error',
      eqeqeq: ['error', 'always', { null: 'ignore' }],
      strict: ['error', 'global'],
    },
  },
];
