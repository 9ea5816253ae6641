// An ES-module consumer: named and default import; each @ts-expect-error
// must find its error, or tsc fails.
import sizewalk, { getFolderSize, isSizewalkError } from 'sizewalk';

export const same: typeof getFolderSize = sizewalk.getFolderSize;
export const total: bigint = await getFolderSize('.');
export const guard: (value: unknown) => boolean = isSizewalkError;

// @ts-expect-error the function takes one string
await getFolderSize();
// @ts-expect-error the total is a bigint
export const text: string = await sizewalk.getFolderSize('.');
