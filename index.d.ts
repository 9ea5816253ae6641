/**
 * Total length in bytes of the regular files below `path`. The walk runs on
 * the addon's own worker threads; symbolic links below the folder are not
 * followed and a file is counted once per name. Throws synchronously when
 * `path` is not a string; rejects with an Error carrying `code` otherwise.
 */
export function getFolderSize(path: string): Promise<bigint>;
