// An ES-module consumer: named and default import; each @ts-expect-error
// must find its error, or tsc fails.
import sizewalk, { folderSize, getFolderSize, isSizewalkError } from 'sizewalk';
import type { FolderSizeSignal } from 'sizewalk';

export const same: typeof getFolderSize = sizewalk.getFolderSize;
export const total: bigint = await getFolderSize('.');
export const guard: (value: unknown) => boolean = isSizewalkError;

// @ts-expect-error the function takes one string
await getFolderSize();
// @ts-expect-error the total is a bigint
export const text: string = await sizewalk.getFolderSize('.');

declare const signal: FolderSizeSignal;
const counted = await folderSize('.', { hardLinks: 'once', exclude: ['*.tmp'], signal, threads: 2 });
export const sizes: [bigint, number, number, string[]] = [counted.bytes, counted.files, counted.directories,
  counted.errors.map((e) => `${e.path}: ${e.message} (${e.errno})`)];
// @ts-expect-error no such choice
await folderSize('.', { size: 'blocks' });
