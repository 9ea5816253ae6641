// A CommonJS consumer of the package's types; each @ts-expect-error must
// find its error, or tsc fails.
import sizewalk = require('sizewalk');
import { getFolderSize, isSizewalkError } from 'sizewalk';
import type { SizewalkError, SizewalkErrorCode } from 'sizewalk';

export async function twice(path: string): Promise<bigint> {
  const bytes: bigint = await sizewalk.getFolderSize(path);
  // @ts-expect-error the total is a bigint
  const asNumber: number = await getFolderSize(path);
  return bytes + BigInt(asNumber);
}

export function codeOf(error: unknown): SizewalkErrorCode | undefined {
  if (isSizewalkError(error)) {
    const narrowed: SizewalkError = error;
    return narrowed.code;
  }
  // @ts-expect-error not narrowed outside the guard
  return error.code;
}

// @ts-expect-error a path is a string
getFolderSize(42);
// @ts-expect-error no such failure class
export const notACode: SizewalkErrorCode = 'ENOENT';
export const aCode: SizewalkErrorCode = 'GenericFailure';
