// The bridge of folderSize's native half: three functions that the package's
// JavaScript wrapper (lib/folder_size.js) calls once it has validated the
// options. Not part of the package's interface.
//
//   startFolderSize(path, flags, threads, exclude, depth) -> { promise, walk }
//     path: a string, or a Uint8Array (a Buffer) of the path's bytes;
//     flags: folder_size_flags bits; threads: at most this many of the
//     pool's workers (0: all of them); exclude: the patterns joined by NUL
//     (a NUL is in no name); depth: undefined, or the breakdown's depth (0
//     to max_breakdown_depth). The promise fulfils with { bytes, files,
//     directories, errors }, and with a depth `children` too (the root's
//     folder_size_node children, each { name, bytes, files, directories,
//     children }), or rejects as getFolderSize would; a cancelled walk
//     rejects with code "Cancelled".
//   cancelFolderSize(walk) -> undefined
//   folderSizeProgress(walk) -> { bytes, files, directories } counted so
//     far (after the end: the last counts)
//
// JavaScript thread only, as every Node-API callback.
#pragma once

#include <cstdint>

namespace sizewalk::addon {

enum folder_size_flags : std::uint32_t {
  hard_links_once = 1,
  allocated_size = 2,
  one_file_system = 4,
  collect_errors = 8,
};

}  // namespace sizewalk::addon
