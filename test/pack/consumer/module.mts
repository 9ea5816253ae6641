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

const listed = await folderSize('.', { depth: 2, listFiles: 5, mtime: true, largestFiles: 10 });
export const firstFile: string | undefined = listed.children[0]?.listedFiles[0]?.name;
export const newest: number | undefined = listed.children[0]?.mtimeMs;
export const largest: string[] = (listed.largestFiles ?? []).map((f) => `${f.path} ${f.bytes}`);
// @ts-expect-error without listFiles a result may have no listedFiles
export const unlisted: { name: string }[] = (await folderSize('.', { depth: 1 })).listedFiles;
