'use strict';
// What the command says on standard error: a usage error, and du's lines
// for what could not be read, written from the fields of folderSize's
// failures (`path`, `code`, `reason`), never from their messages.
// `escapeText` shows control characters escaped (render.js).

function usageError(stderr, text, escapeText) {
  stderr.write(`sizewalk: ${escapeText(text)}\nTry 'sizewalk --help' for more information.\n`);
  return 2;
}

// A directory that could not be listed: an errors[] entry, or the failure
// of a walk that stopped at it.
function unreadableLine({ path, reason }, escapeText) {
  return `sizewalk: cannot read directory '${escapeText(path)}': ${escapeText(reason)}\n`;
}

// The line for a walk of `root` that failed with `error`. `stats` and
// `lookup` are the root's look-up before the walk (roots.js): when nothing
// was there, the walk's own words ("Path does not exist"); when the look-up
// failed for another reason, du's "cannot access". A failure of the system
// otherwise names the directory it could not read; any other failure is its
// message.
function failureLine(error, escapeText, { root, stats, lookup }) {
  const message = error instanceof Error ? error.message : String(error);
  const system = error instanceof Error && typeof error.reason === 'string' && typeof error.path === 'string';
  if (system && lookup) return `sizewalk: cannot access '${escapeText(root)}': ${escapeText(error.reason)}\n`;
  if (system && stats) return unreadableLine(error, escapeText);
  return `sizewalk: ${escapeText(message)}\n`;
}

module.exports = { usageError, unreadableLine, failureLine };
