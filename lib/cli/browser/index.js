'use strict';
// `sizewalk -i`: the browser's life. Walks the path once with its live
// counts on the screen, then lets view.js take the keys, and does what a
// key asks of the disk or the walk: list a directory first opened, walk
// again in the other measure or below the current directory, delete.
const fs = require('node:fs');
const view = require('./view');
const source = require('./source');
const { detach, replace, namesOf } = require('./model');

// Browses `path` on the terminal `terminal()` gives ({ input, output }).
// `o`: the parsed options; `report(error)` writes the walk's failure as the
// command does, once the terminal is itself again. With `loaded` (a
// breakdown of folderSize's shape, with its files listed, read from a
// file), that is browsed instead of a walk, and nothing on the disk is
// listed, walked or deleted. Resolves with the exit status: 0, 1 when the
// walk failed, 130 when `signal` stopped it.
function browse({ o, path, folderSize, terminal, stderr, report, signal, format, colour, sep = '/', loaded = null }) {
  const { input, output } = terminal();
  if (!input.isTTY || !output.isTTY) {
    stderr.write('sizewalk: --interactive needs a terminal on standard input and output\n');
    return Promise.resolve(1);
  }
  return new Promise((resolve, reject) => {
    const asked = o.size === 'allocated' ? 'disk' : 'apparent';
    // Apparent sizes first where the walk lists files and a file counts
    // under each of its names: it then gives the disk usage with them.
    const measure = source.walkFiles && o.hardLinks === 'each' ? 'apparent' : asked;
    let screen = null;
    const state = view.createState({ path, rows: 24, columns: 80, colour, measure: asked, format, sep,
      loaded: loaded !== null });
    let rootReal = null;
    // The walk running now, if any: { stop }.
    let walking = null;
    let ended = false;

    const end = (outcome) => {
      if (ended) return;
      ended = true;
      walking?.stop();
      signal?.removeEventListener('abort', onAbort);
      screen?.close();
      if (outcome instanceof Error) reject(outcome);
      else resolve(outcome);
    };
    // What escapes a handler ends the browser with the terminal restored,
    // and reaches the command as its error.
    const guarded = (fn) => (...args) => {
      try {
        fn(...args);
      } catch (error) {
        end(error);
      }
    };
    const draw = (clear = false) => {
      if (screen === null) return;
      state.rows = screen.rows;
      state.columns = screen.columns;
      screen.draw(view.screen(state), { clear });
    };
    const onAbort = () => end(130);

    // A walk after the first: one that fails says why and changes nothing.
    const walkAgain = (where, m, what) => walk(where, m, what).catch((error) => {
      backToBrowsing(null);
      state.message = `Cannot walk it: ${reasonOf(error)}`;
      return false;
    });

    // Walks `where` in `m` with its counts on the screen; `what` names it.
    const walk = (where, m, what) => new Promise((done, failed) => {
      const controller = new AbortController();
      const stopped = { value: false };
      walking = { stop: () => { stopped.value = true; controller.abort(); } };
      state.mode = 'scan';
      state.scan = { what, files: 0, directories: 0, bytes: 0n };
      draw();
      const onProgress = guarded((p) => {
        if (walking === null) return;
        state.scan = { what, ...p };
        draw();
      });
      let started;
      try {
        started = folderSize(where, source.walkOptions(o, m, { signal: controller.signal, onProgress }));
      } catch (error) {
        started = Promise.reject(error);
      }
      started.then((result) => {
        walking = null;
        done(result);
      }, (error) => {
        walking = null;
        if (stopped.value) done(null);
        else failed(error);
      });
    });

    const pathOf = (node) => source.pathOf(path, node, sep);
    // Whether `node`'s path still leads to it, through no link swapped in
    // since: nothing is listed, walked or deleted through one.
    const inside = (node) => source.stillInside(pathOf(node), rootReal, namesOf(node), sep);
    const list = (node) => {
      if (loaded !== null) {
        source.takeFiles(node);
        node.listed = true;
        return view.changed(state);
      }
      if (!inside(node)) {
        source.takeFiles(node);
        node.listed = true;
        state.message = 'It no longer lies inside the scanned folder: not listed';
        return view.changed(state);
      }
      const error = source.listEntries(node, pathOf(node), { exclude: o.exclude, sep, hardLinks: o.hardLinks });
      if (error) state.message = `Cannot list it: ${reasonOf(error)}`;
      view.changed(state);
    };

    // Walks `node` again in every measure known, and puts what it found in
    // its place.
    const rescan = async (asked) => {
      // A directory swapped for a link is walked from the nearest directory
      // above it that is still where it was.
      let node = asked;
      while (node.parent !== null && !inside(node)) node = node.parent;
      if (!inside(node)) return backToBrowsing('The scanned folder is no longer there');
      const where = pathOf(node);
      const first = state.measure;
      const other = first === 'apparent' ? 'disk' : 'apparent';
      const result = await walkAgain(where, first, where);
      if (result === false) return draw();
      if (result === null) return backToBrowsing('Scan stopped: nothing changed');
      const fresh = source.fromBreakdown(result, first, { name: node.name, hardLinks: o.hardLinks });
      let second = null;
      if (state.root[other] !== null && fresh[other] === null) {
        second = await walkAgain(where, other, `${where} (${view.measureNames[other]})`);
        if (second === false) return draw();
        if (second === null) return backToBrowsing('Scan stopped: nothing changed');
      }
      if (second) source.mergeMeasure(fresh, second, other);
      source.markUnreadable(fresh, result.errors, where, sep);
      const placed = replace(node, fresh);
      if (node === state.root) state.root = placed;
      for (let up = state.cwd; up !== null; up = up.parent) if (up === node) state.cwd = placed;
      state.selected.delete(node);
      list(placed);
      const failed = result.errors.length;
      backToBrowsing(failed > 0 ? unreadable(failed) : null);
    };

    const backToBrowsing = (message) => {
      state.mode = 'browse';
      view.changed(state);
      if (message !== null) state.message = message;
      draw();
    };

    const remove = (node) => {
      const parent = node.parent;
      const before = view.entries(state);
      const size = node[state.measure] === null ? '' : ` (${format(node[state.measure])})`;
      const outcome = source.remove(node, { path, rootReal, sep });
      if (outcome.removed) {
        detach(node);
        if (loaded === null) source.refreshOwn(parent, pathOf(parent));
        view.removed(state, node, parent, before);
        state.message = `Deleted ${node.name}${size}`;
        return draw();
      }
      const [first] = outcome.failures;
      const more = outcome.failures.length > 1 ? ` (and ${outcome.failures.length - 1} more)` : '';
      const message = `Cannot delete ${first.path}: ${reasonOf(first.error)}${more}`;
      // Some of it may be gone: what is left is walked again.
      rescan(parent).then(() => { state.message = message; draw(); }, end);
    };

    const onKeys = guarded((text) => {
      for (const key of view.decodeKeys(text)) {
        const effect = view.press(state, key);
        if (effect === null) continue;
        if (effect.do === 'quit') {
          if (walking && state.root !== null) {
            walking.stop();
            continue;
          }
          return end(0);
        }
        if (effect.do === 'redraw') draw(true);
        else if (effect.do === 'list') list(effect.node);
        else if (effect.do === 'delete') remove(effect.node);
        else if (effect.do === 'rescan') return void rescan(effect.node).catch(end);
        else if (effect.do === 'measure') return void other(effect.measure).catch(end);
      }
      draw();
    });

    // The other measure, walked once when first asked for.
    const other = async (m) => {
      const result = await walkAgain(path, m, `${path} (${view.measureNames[m]})`);
      if (result === false) return draw();
      if (result === null) return backToBrowsing(`Scan stopped: still ${view.measureNames[state.measure]}`);
      source.mergeMeasure(state.root, result, m);
      state.measure = m;
      backToBrowsing(null);
    };

    // The first screen of entries, from the first walk or the scan loaded.
    const start = (result) => {
      const root = source.fromBreakdown(result, measure, { hardLinks: o.hardLinks });
      source.markUnreadable(root, result.errors ?? [], path, sep);
      state.root = root;
      state.cwd = root;
      list(root);
      const told = result.errors?.length > 0 ? unreadable(result.errors.length) : null;
      if (root[asked] !== null || loaded !== null) {
        if (root[asked] === null) state.measure = measure;
        return backToBrowsing(told);
      }
      // The measure asked for, walked once more where the first walk could
      // not give it.
      state.measure = measure;
      return other(asked).then(() => { if (told !== null && state.message === null) state.message = told; draw(); });
    };

    if (signal?.aborted) return resolve(130);
    signal?.addEventListener('abort', onAbort, { once: true });
    if (loaded === null) {
      try {
        rootReal = fs.realpathSync(path);
      } catch (error) {
        end(1);
        return report(error);
      }
    }
    // The walk first: the terminal is made ready while it runs.
    const first = loaded === null ? walk(path, measure, path) : null;
    try {
      screen = require('./terminal').openTerminal({ input, output, onKeys, onResize: guarded(() => draw(true)) });
    } catch (error) {
      return end(error);
    }
    if (loaded !== null) return guarded(start)(loaded);
    draw();
    first.then((result) => {
      if (ended) return;
      if (result === null) return end(0);
      return start(result);
    }, (error) => {
      const status = signal?.aborted ? 130 : 1;
      end(status);
      if (status === 1) report(error);
    }).catch(end);
  });
}

const unreadable = (n) => `${n} ${n === 1 ? 'directory' : 'directories'} could not be read (!)`;

// "EACCES: permission denied, unlink '/x'" -> "Permission denied".
function reasonOf(error) {
  const match = /^[A-Z0-9_]+: ([^,]+)/.exec(error?.message ?? '');
  const text = match ? match[1] : String(error?.message ?? error);
  return text.charAt(0).toUpperCase() + text.slice(1);
}

module.exports = { browse };
