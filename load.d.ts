import type { Sizewalk } from './index.js';

/** Where `loadSizewalk` takes the addon's binary from. */
export interface LoadOptions {
  /**
   * The path of a `sizewalk.node` (a relative one is taken from the current
   * directory), for an app whose bundle does not carry the package's folder.
   */
  binary: string;
}

/**
 * The package's functions over the binary `options.binary`. Throws an Error
 * with code `ERR_SIZEWALK_NO_BINARY` when that file does not load, and a
 * `TypeError` (`ERR_INVALID_ARG_TYPE`) when no path is given. Each call for
 * one file gives the same functions.
 */
export function loadSizewalk(options: LoadOptions): Sizewalk;
