// The bridge of folderSize's native half: three functions that the package's
// JavaScript wrapper (lib/folder_size.js) calls once it has validated the
// options. Not part of the package's interface.
//
//   startFolderSize(path, flags, threads, exclude, depth, files, largest,
//                   inodes, excludePaths) -> { promise, walk }
//     path: a string, or a Uint8Array (a Buffer) of the path's bytes;
//     flags: the bits of folder_size_flag_table; threads: at most this many
//     of the pool's workers (0: all of them); exclude: the patterns joined
//     by NUL (a NUL is in no name); depth: undefined, or the breakdown's
//     depth (0 to max_breakdown_depth); files: undefined, or how many of
//     each directory's files to list (0xFFFFFFFF: all); largest: how many
//     of the walk's largest files to give (0: none); inodes: undefined, or
//     a handle of createInodeSet's; excludePaths: undefined, or the path
//     patterns joined by NUL. The promise fulfils with
//     totals_to_js's object (folder_size_results.h), or rejects as
//     getFolderSize would, with the system's fields when the system refused
//     a directory (failure_to_js); a cancelled walk rejects with code
//     "Cancelled".
//   cancelFolderSize(walk) -> undefined
//   unrefFolderSize(walk) -> whether the walk no longer keeps the event loop
//     alive: only a cancelled one with a turn still running that began
//     before the cancel (held in a file system that stopped answering) lets
//     go; its promise still settles if the loop runs when the walk ends
//   folderSizeProgress(walk) -> { bytes, files, directories } counted so
//     far (after the end: the last counts)
//   createInodeSet() -> handle of a new, empty inode_set
//   inodeSetAdd(set, device, inode) -> whether it was not in the set (now
//     recorded as added from outside any walk); device and inode BigInts
//   inodeSetHas(set, device, inode) -> whether it is in the set
//   inodeSetSize(set) -> how many objects it holds
//
// JavaScript thread only, as every Node-API callback.
#pragma once

#include <cstdint>

#include "folder_size/parallel/folder_size_walk.h"

namespace sizewalk::addon {

// One row per flag of startFolderSize, the one place where a flag is
// written: internalConstants() hands the rows to lib/folder_size.js, which
// sets `bit` when the folderSize option `option` is `value` (true when
// `value` is null: a boolean option), and read_options applies `set` for
// each bit given.
struct folder_size_flag {
  const char* name;  // its key in internalConstants().folderSizeFlags
  std::uint32_t bit;
  const char* option;
  const char* value;
  void (*set)(folder_size::folder_size_options& options);
};

inline constexpr folder_size_flag folder_size_flag_table[] = {
    {"hardLinksOnce", 1, "hardLinks", "once",
     [](folder_size::folder_size_options& o) {
       o.hard_links = folder_size::hard_link_rule::once;
     }},
    {"allocatedSize", 2, "size", "allocated",
     [](folder_size::folder_size_options& o) {
       o.size = folder_size::size_rule::allocated;
     }},
    {"oneFileSystem", 4, "oneFileSystem", nullptr,
     [](folder_size::folder_size_options& o) { o.one_file_system = true; }},
    {"collectErrors", 8, "errors", "collect",
     [](folder_size::folder_size_options& o) {
       o.errors = folder_size::error_rule::collect;
     }},
    {"modifiedTimes", 16, "mtime", nullptr,
     [](folder_size::folder_size_options& o) { o.modified_times = true; }},
    {"allocatedToo", 32, "allocated", nullptr,
     [](folder_size::folder_size_options& o) { o.allocated_too = true; }},
    {"allEntries", 64, "entries", "all",
     [](folder_size::folder_size_options& o) {
       o.entries = folder_size::entry_rule::all;
     }},
    {"countSize", 128, "size", "count",
     [](folder_size::folder_size_options& o) {
       o.size = folder_size::size_rule::count;
     }},
    {"ncduScan", 256, "ncduScan", nullptr,
     [](folder_size::folder_size_options& o) { o.ncdu_scan = true; }},
    {"followLinks", 512, "followLinks", nullptr,
     [](folder_size::folder_size_options& o) { o.follow_links = true; }},
    {"listingOrder", 1024, "order", "listing",
     [](folder_size::folder_size_options& o) { o.listing_order = true; }},
    {"listEntries", 2048, "listEntries", nullptr,
     [](folder_size::folder_size_options& o) { o.list_entries = true; }},
    // No option of folderSize sets it: the tests' way to make a walk run
    // every turn on the waiter threads, so that they are asked for.
    {"everyTurnWaits", 1u << 30, "everyTurnWaits", nullptr,
     [](folder_size::folder_size_options& o) {
       o.cold = folder_size::cold_rule::always;
     }},
};

}  // namespace sizewalk::addon
