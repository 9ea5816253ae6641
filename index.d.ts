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
