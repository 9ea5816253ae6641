/**
 * The `code` of every error that sizewalk throws or rejects with: the name
 * of its failure class. `getFolderSize` itself throws `StringExpected` (a
 * path that is no string) and rejects with `GenericFailure`; the others name
 * failures of the host's interface.
 */
export type SizewalkErrorCode =
  | 'Ok'
  | 'InvalidArg'
  | 'ObjectExpected'
  | 'StringExpected'
  | 'NameExpected'
  | 'FunctionExpected'
  | 'NumberExpected'
  | 'BooleanExpected'
  | 'ArrayExpected'
  | 'GenericFailure'
  | 'PendingException'
  | 'Cancelled'
  | 'EscapeCalledTwice'
  | 'HandleScopeMismatch'
  | 'CallbackScopeMismatch'
  | 'QueueFull'
  | 'Closing'
  | 'BigintExpected'
  | 'DateExpected'
  | 'ArrayBufferExpected'
  | 'DetachableArraybufferExpected'
  | 'WouldDeadlock'
  | 'NoExternalBuffersAllowed'
  | 'Unknown';

/** An Error thrown or rejected by sizewalk. */
export interface SizewalkError extends Error {
  code: SizewalkErrorCode;
  /** The error that led to this one, when there is one. */
  cause?: unknown;
}

/**
 * Total length in bytes of the regular files below `path`. The walk runs on
 * the addon's own worker threads; symbolic links below the folder are not
 * followed and a file is counted once per name. Throws a `SizewalkError`
 * (`StringExpected`) synchronously when `path` is not a string; otherwise
 * rejects with a `SizewalkError` (`GenericFailure`) when the path does not
 * exist, is no directory, or a directory below it cannot be listed.
 */
export function getFolderSize(path: string): Promise<bigint>;

/** Whether `value` is an Error of sizewalk's (of any realm). */
export function isSizewalkError(value: unknown): value is SizewalkError;

/**
 * How `folderSize` rejects once its signal aborts, as Node's own
 * `fs.promises` and `timers/promises` do.
 */
export interface FolderSizeAbortError extends Error {
  name: 'AbortError';
  code: 'ABORT_ERR';
  /** The signal's `reason`. */
  cause: unknown;
}

/**
 * What `folderSize` uses of an `AbortSignal`: the DOM's and Node.js's fit,
 * and a consumer needs neither the DOM library nor Node.js's types.
 */
export interface FolderSizeSignal {
  readonly aborted: boolean;
  readonly reason: unknown;
  addEventListener(type: 'abort', listener: () => void, options?: { once?: boolean }): void;
  removeEventListener(type: 'abort', listener: () => void): void;
}

/** What `folderSize` counts and how it walks. */
export interface FolderSizeOptions {
  /**
   * Stops the walk: the Promise rejects with a `FolderSizeAbortError` whose
   * `cause` is `signal.reason`, once every descriptor of the walk is closed.
   * An already aborted signal rejects so at once, and no walk starts.
   */
  signal?: FolderSizeSignal;
  /** `'each'` (default) counts every name; `'once'` counts a file with several names once. */
  hardLinks?: 'each' | 'once';
  /**
   * `'apparent'` (default): file lengths; `'allocated'`: what the files
   * occupy on disk; `'count'`: each entry counted counts 1, so `bytes`
   * tells how many (du's `--inodes`, with `entries: 'all'`).
   */
  size?: 'apparent' | 'allocated' | 'count';
  /** `true`: directories on another file system than the folder's are neither counted nor entered. */
  oneFileSystem?: boolean;
  /**
   * Glob patterns over one entry name (`*`, `?`, `[...]`, `[!...]`); a
   * matching entry below the folder is neither counted nor entered.
   */
  exclude?: string[];
  /**
   * `'fail'` (default): a directory that cannot be listed rejects the
   * Promise as `getFolderSize` would, and an entry whose metadata cannot be
   * read is passed over as `getFolderSize` passes it over; `'collect'`: the
   * walk goes on and the failures are listed in the result, such entries
   * among them (`syscall` `'lstat'`: du's "cannot access").
   */
  errors?: 'fail' | 'collect';
  /**
   * Called on the JavaScript thread with what has been counted so far, at
   * most about ten times a second, and never after the Promise settles. A
   * throw (or a rejection of the Promise it returns) stops the walk, and
   * the Promise rejects with what was thrown.
   */
  onProgress?: (progress: { bytes: bigint; files: number; directories: number }) => void;
  /**
   * How many of the pool's workers this walk may use at once: an integer
   * of 1 or more (past `Number.MAX_SAFE_INTEGER` too), where more than the
   * pool holds means all of them; default: all of them. Anything else, `Infinity`
   * among them, is refused as Node's validators refuse it (a `RangeError`,
   * `ERR_OUT_OF_RANGE`, for a number).
   */
  threads?: number;
  /**
   * With a depth, the result also has `children`: the totals of every
   * directory down to `depth` levels below the folder (the folder's own
   * `children` are level 1; with `0` they are `[]`), from the same one
   * walk. An integer from 0 to 4096; anything else is refused as
   * `threads` is (a `TypeError` `ERR_INVALID_ARG_TYPE` for no number, a
   * `RangeError` `ERR_OUT_OF_RANGE` for a number out of range or no
   * integer). Left out: the result has no `children`.
   */
  depth?: number;
  /**
   * `true`: the result and each node of the breakdown (down to `depth`, or
   * the folder alone without one) also have `listedFiles`, their own regular
   * files (those directly in them); a number K: the largest K of them, and
   * `otherFiles` sums the rest when any were left out. From the same walk.
   * An integer from 0 to 4294967294, refused as `depth` is otherwise;
   * `false` or left out: no `listedFiles`.
   */
  listFiles?: boolean | number;
  /**
   * `true`: the result, each node and each listed file also have `mtimeMs`,
   * the newest modification time of the directory itself and of everything
   * counted or met below it (links and other entries by their own time), as
   * `fs.Stats.mtimeMs` gives it.
   */
  mtime?: boolean;
  /**
   * `true`: each listed and largest file also has `allocated`, the bytes it
   * occupies on disk, whatever `size` says (`bytes` follows `size`).
   */
  allocated?: boolean;
  /**
   * The result also has `largestFiles`: the walk's largest this many regular
   * files with their paths, from the same walk. An integer from 0 to
   * 4294967295; 0 or left out: no `largestFiles`.
   */
  largestFiles?: number;
  /**
   * Which entries count their own size: `'files'` (default) regular files
   * only, as `getFolderSize`; `'all'` every entry, directories (the folder
   * among them), symbolic links and others too, as du counts. `files`
   * still counts regular files only.
   */
  entries?: 'files' | 'all';
  /**
   * A set of `createInodeSet()`'s: every object the walk meets is recorded
   * in it (directories, and files with one name too), and one recorded
   * already, by this walk or another given the same set, is neither
   * counted nor entered; a file with several names counts once, as under
   * `hardLinks: 'once'`. Walks of several folders given one set one after
   * the other count each object in the first that holds it, as du does
   * over several paths (a folder met again counts nothing).
   */
  inodes?: InodeSet;
  /**
   * Glob patterns (as `exclude`'s, `*` matching a separator too) over an
   * entry's path: the folder's path as given joined with the names below
   * it. An entry matches when a pattern matches that whole path or its
   * part after any separator, as du's `--exclude` matches, and is then
   * neither counted nor entered.
   */
  excludePaths?: string[];
  /**
   * `true`: the result has `ncduScan`, the walk as a scan in the JSON format
   * of ncdu and gdu (the root directory's array, without the `[1,2,{...},`
   * before it and the `]` after it), made from the same walk, every
   * directory and regular file in it, names as their bytes; `children`,
   * `listedFiles` and `mtimeMs` are then left out of the result. A file
   * with several names carries its inode, and each directory's entries come
   * in the walk's order; with `entries: 'all'`, also every directory's own
   * sizes, device and time, and links and other entries (`notreg`): a
   * reader that counts every entry and each inode once (ncdu, gdu,
   * `sizewalk -f`) then finds du's totals.
   */
  ncduScan?: boolean;
  /**
   * `true`: symbolic links below the folder are followed, as `du -L`
   * follows them. A link counts as what it leads to (a link to a file as
   * that file, under `size`), and a link to a directory is walked as that
   * directory; with `oneFileSystem`, what a link leads to on another file
   * system is left out. A link that leads nowhere, or round in a circle of
   * links, counts nothing; under `errors: 'collect'` it is listed
   * (`syscall` `'stat'`, `code` `'ENOENT'` or `'ELOOP'`). A directory the
   * walk lies in already (a link to the folder or above it, or to itself) is
   * not entered again; with `inodes`, no object is counted twice anyway.
   * With `hardLinks: 'once'`, a file met by several ways (names or links)
   * counts once.
   * Refused on Windows (`ERR_FEATURE_UNAVAILABLE_ON_PLATFORM`).
   */
  followLinks?: boolean;
  /**
   * The order of each node's `children` and `listedFiles`: `'size'`
   * (default) `bytes` descending, then by name; `'listing'` the order in
   * which its directory lists them (the walk's order, du's), each node and
   * listed file then with `index`, its place among both from 0, so that
   * files and subdirectories can be interleaved as the listing has them.
   */
  order?: 'size' | 'listing';
  /**
   * `true`: as `listFiles: true`, and `listedFiles` holds every entry that
   * is not a directory (symbolic links, sockets, FIFOs, devices too), each
   * with the `bytes` it counted (0 for what counts nothing under
   * `entries: 'files'`); a file with several names is listed only under
   * the name it is counted by (its first in walk order) under
   * `hardLinks: 'once'` or `inodes`, and not at all when another walk of
   * the set counted it: the entries of `du -a`. `listFiles` as a number
   * is then refused (a `TypeError` `ERR_INCOMPATIBLE_OPTION_PAIR`).
   */
  listEntries?: boolean;
}

/**
 * A regular file of a directory (`listFiles`; any entry but a directory
 * with `listEntries`): `bytes` as the totals count it. Under
 * `hardLinks: 'once'` a file with several names is listed under each of
 * them, though counted once (but with `listEntries`).
 */
export interface FolderSizeFile {
  /** Its name (bytes that are not UTF-8 shown as U+FFFD). */
  name: string;
  /** With `order: 'listing'`: its place among its directory's listed entries. */
  index?: number;
  bytes: bigint;
  /** With `allocated`: the bytes it occupies on disk. */
  allocated?: bigint;
  /** With `mtime`: its modification time, as `fs.Stats.mtimeMs`. */
  mtimeMs?: number;
}

/** One of the walk's largest files (`largestFiles`), by its path. */
export interface FolderSizeLargestFile {
  /** Its path, the folder's path as given joined with the names below it. */
  path: string;
  bytes: bigint;
  allocated?: bigint;
  mtimeMs?: number;
}

/** The files left out of `listedFiles` past the largest K: their sum. */
export interface FolderSizeOtherFiles {
  bytes: bigint;
  files: number;
}

/**
 * File-system objects by device and inode, shared by the `folderSize`
 * walks given it as `inodes`. `add` records one by hand (a file the caller
 * counts itself) and tells whether it was new; `has` whether it is there.
 * Both take the numbers as `fs.stat(..., { bigint: true })` gives them
 * (`dev`, `ino`): BigInts from 0 to 2^64 - 1.
 */
export interface InodeSet {
  add(device: bigint, inode: bigint): boolean;
  has(device: bigint, inode: bigint): boolean;
  /** How many objects it holds. */
  readonly size: number;
}

/** A new, empty `InodeSet`. */
export function createInodeSet(): InodeSet;

/**
 * One directory of a `depth` breakdown, counted as the result is, under
 * every option. Regular files are no nodes: they are summed into their
 * directory. An excluded directory, or one on another file system under
 * `oneFileSystem`, has none; one that could not be listed (under
 * `errors: 'collect'`) has one with what was counted of it. Under
 * `hardLinks: 'once'`, a file with several names is counted in the
 * directory of its first name in walk order, whatever the threads.
 */
export interface FolderSizeNode {
  /** The directory's name (bytes that are not UTF-8 shown as U+FFFD). */
  name: string;
  /** Bytes of the regular files in it and below it. */
  bytes: bigint;
  /** Regular files in it and below it. */
  files: number;
  /** Directories in it and below it, itself among them. */
  directories: number;
  /**
   * Its subdirectories down to the breakdown's depth (`[]` at that depth),
   * by `bytes` descending, then by `name` (JavaScript's string order), or
   * in listing order with `order: 'listing'`.
   */
  children: FolderSizeNode[];
  /**
   * With `order: 'listing'`: its place among its parent's children and
   * listed files, in the listing's order, from 0.
   */
  index?: number;
  /**
   * With `listFiles`: its own regular files, by `bytes` descending, then by
   * `name`.
   */
  listedFiles?: FolderSizeFile[];
  /** With `listFiles: K`, when more than K: the rest of its own files. */
  otherFiles?: FolderSizeOtherFiles;
  /** With `mtime`: the newest modification time in it and below it. */
  mtimeMs?: number;
}

/**
 * How `folderSize` rejects when the system refused a directory, the root
 * among them: `message` as `getFolderSize`'s, and the fields of Node's own
 * fs errors, as `fs.promises.readdir` of that directory gives them. (Its
 * `code` is the system's, so `isSizewalkError` does not claim it, as it does
 * not claim an fs error.) Other failures reject with a `SizewalkError`
 * (`GenericFailure`, `Cancelled`...) or a `FolderSizeAbortError`.
 */
export interface FolderSizeSystemError extends Error {
  /**
   * The system's error as Node's own fs errors name it (libuv's names): on a
   * walk most often `'EACCES'` or `'EPERM'` (not allowed to list it),
   * `'ENOENT'` (gone, or the root does not exist), `'ENOTDIR'` (the root, or
   * a directory on its path, is no directory), `'ELOOP'` (a loop of links),
   * `'ENAMETOOLONG'`, `'EMFILE'` or `'ENFILE'` (out of descriptors), `'EIO'`;
   * `'UNKNOWN'` for a code libuv does not name.
   */
  code: string;
  /** Node's errno: negative (on Windows, libuv's number). */
  errno: number;
  /** `'scandir'`, the name Node's fs gives listing a directory. */
  syscall: string;
  /** The directory (valid UTF-8: U+FFFD for other bytes). */
  path: string;
  /** The system's own text for the failure ("Permission denied"). */
  reason: string;
}

/** A failure passed over under `errors: 'collect'`. */
export interface FolderSizeError {
  /** The directory that could not be listed (valid UTF-8: U+FFFD for other bytes). */
  path: string;
  /** The same text a `getFolderSize` rejection carries after "Failed to traverse directory: ". */
  message: string;
  /** Node's errno: negative (on Windows, libuv's number); 0 for a failure of sizewalk's own. */
  errno: number;
  /** As `FolderSizeSystemError`'s `code`; `'UNKNOWN'` for a failure of sizewalk's own. */
  code: string;
  /** `'scandir'`, the name Node's fs gives listing a directory. */
  syscall: string;
  /** The system's own text for the failure ("Permission denied"), without "(os error N)". */
  reason: string;
}

export interface FolderSizeResult {
  /** Bytes of the regular files counted. */
  bytes: bigint;
  /** Regular files counted. */
  files: number;
  /** Directories counted, the folder itself among them. */
  directories: number;
  /** Failures passed over, in walk order; empty unless `errors: 'collect'`. */
  errors: FolderSizeError[];
  /**
   * Only with `depth`: the folder's subdirectories, as `FolderSizeNode`'s
   * `children`. Their sums and the folder's own files make the totals above.
   */
  children?: FolderSizeNode[];
  /** With `listFiles`: the folder's own regular files, as a node's. */
  listedFiles?: FolderSizeFile[];
  /** As a node's. */
  otherFiles?: FolderSizeOtherFiles;
  /** With `mtime`: the newest modification time in the folder. */
  mtimeMs?: number;
  /**
   * With `largestFiles`: the largest regular files, by `bytes` descending,
   * then by `path`; every name of a file with several.
   */
  largestFiles?: FolderSizeLargestFile[];
  /** With `ncduScan`: the scan's bytes (a Buffer). */
  ncduScan?: Uint8Array;
}

/**
 * What `folderSize` reads of a `file:` URL (a WHATWG `URL`, as Node's and
 * the DOM's are), without naming either's type.
 */
export interface FileUrl {
  readonly href: string;
  readonly protocol: string;
  readonly pathname: string;
}

/** What `folderSize` gives with a `depth`: the totals and their breakdown. */
export interface FolderSizeBreakdown extends FolderSizeResult {
  /** The folder's subdirectories, as `FolderSizeNode`'s `children`. */
  children: FolderSizeNode[];
}

/** A node of a breakdown with `listFiles`. */
export interface FolderSizeListedNode extends FolderSizeNode {
  listedFiles: FolderSizeFile[];
  children: FolderSizeListedNode[];
}

/** What `folderSize` gives with `listFiles`. */
export interface FolderSizeListing extends FolderSizeResult {
  listedFiles: FolderSizeFile[];
  children?: FolderSizeListedNode[];
}

/** What `folderSize` gives with `listFiles` and a `depth`. */
export interface FolderSizeListedBreakdown extends FolderSizeListing {
  children: FolderSizeListedNode[];
}

/**
 * The totals of the folder at `path`, walked by as many of the pool's workers
 * as `threads` allows. `path` is a string, a `Buffer` (or `Uint8Array`) of
 * the path's bytes, for a name that is not valid UTF-8, or a `file:` URL, as
 * Node's `fs` takes them (`getFolderSize` takes a string only). With no options, `bytes` is what `getFolderSize`
 * gives, and a failure rejects with `getFolderSize`'s message; a failure of
 * the system on a directory (the root among them) as a
 * `FolderSizeSystemError`, with `code`, `errno`, `syscall` and `path` as
 * `fs.promises.readdir` gives them, any other as a `SizewalkError`. Bad options
 * throw at once, as Node's validators do: a `TypeError` with `code`
 * `ERR_INVALID_ARG_TYPE` (wrong type) or `ERR_INVALID_ARG_VALUE` (bad value),
 * a `RangeError` with `ERR_OUT_OF_RANGE` (a number out of range). Option
 * keys it does not know are ignored, as Node's own APIs ignore them.
 */
export function folderSize(path: string | Uint8Array | FileUrl,
  options: FolderSizeOptions & { depth: number; listFiles: true | number }): Promise<FolderSizeListedBreakdown>;
export function folderSize(path: string | Uint8Array | FileUrl,
  options: FolderSizeOptions & { listFiles: true | number }): Promise<FolderSizeListing>;
export function folderSize(path: string | Uint8Array | FileUrl,
  options: FolderSizeOptions & { depth: number }): Promise<FolderSizeBreakdown>;
export function folderSize(path: string | Uint8Array | FileUrl, options?: FolderSizeOptions): Promise<FolderSizeResult>;

/**
 * The package's functions, as `sizewalk/load`'s `loadSizewalk` gives them
 * over the binary it is told of.
 */
export interface Sizewalk {
  getFolderSize: typeof getFolderSize;
  folderSize: typeof folderSize;
  createInodeSet: typeof createInodeSet;
  isSizewalkError: typeof isSizewalkError;
}
