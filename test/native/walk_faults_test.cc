// The walk under failures of the operating system, injected below the
// platform seam (see seam_faults.h): each gives the outcome a caller must
// see, and leaves no descriptor open.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "folder_size/parallel/folder_size_walk.h"
#include "folder_size/sequential/get_folder_size.h"
#include "folder_size/sequential/walker.h"
#include "folder_size/walk_error.h"
#include "pool_spawner.h"
#include "runtime/background_runtime.h"
#include "seam_faults.h"
#include "temp_tree.h"

namespace sizewalk::folder_size {
namespace {

using sizewalk::testing::open_fd_count;
using sizewalk::testing::scoped_seam_fault;
using sizewalk::testing::scratch_base;
using sizewalk::testing::seam_call;
using sizewalk::testing::seam_fault;
using sizewalk::testing::temp_tree;

struct walk_item {
  std::string path;  // empty for an error
  std::string text;  // "<depth> <kind> <path>" or "error <text>"
};

struct walk_record {
  std::vector<walk_item> items;
  std::uint64_t total = 0;
};

char kind_letter(entry_kind kind) {
  switch (kind) {
    case entry_kind::directory:
      return 'd';
    case entry_kind::symlink:
      return 'l';
    case entry_kind::regular:
      return 'f';
    case entry_kind::other:
      return 'o';
    case entry_kind::unknown:
      break;
  }
  return '?';
}

// Every item of a walk to its end, errors included, and the regular files'
// total.
walk_record walk_all(const std::string& root, walk_settings settings) {
  walk_record record;
  walker walk(root, settings);
  for (auto event = walk.next(); event != walker::event::end;
       event = walk.next()) {
    if (event == walker::event::error) {
      record.items.push_back({"", "error " + walk_error_text(walk.error())});
      continue;
    }
    const std::string path = walk.entry_path();
    record.items.push_back({path, std::to_string(walk.entry().depth) + " " +
                                      kind_letter(walk.entry().kind) + " " +
                                      path});
    if (const auto length = walk.regular_file_length()) record.total += *length;
  }
  return record;
}

std::vector<std::string> texts(const std::vector<walk_item>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.text);
  return out;
}

// The items of a fault-free walk as a failure that ends the listing of `dir`
// leaves them: its first `kept` entries (which hold nothing) are reported,
// the error takes the place of the rest of what it holds, and the walk goes
// on above it.
std::vector<std::string> cut_walk(const std::vector<walk_item>& items,
                                  const std::string& dir, std::size_t kept,
                                  const std::string& error) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < items.size()) {
    out.push_back(items[i].text);
    if (items[i++].path == dir) break;
  }
  for (std::size_t k = 0; k < kept && i < items.size(); ++k) {
    out.push_back(items[i++].text);
  }
  out.push_back("error " + error);
  const std::string inside = dir + "/";
  while (i < items.size() && items[i].path.starts_with(inside)) ++i;
  for (; i < items.size(); ++i) out.push_back(items[i].text);
  return out;
}

std::string outcome_of(const result<std::uint64_t>& outcome) {
  if (outcome) return "ok " + std::to_string(*outcome);
  return std::string(status_name(outcome.error().status())) + " " +
         outcome.error().reason();
}

// Sends standard error to a memory file for its lifetime.
class stderr_capture {
 public:
  stderr_capture()
      : file_(::memfd_create("stderr", MFD_CLOEXEC)), saved_(::dup(2)) {
    if (file_ < 0 || saved_ < 0 || ::dup2(file_, 2) < 0) {
      throw std::runtime_error("cannot capture standard error");
    }
  }
  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;
  ~stderr_capture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(file_);
  }

  [[nodiscard]] std::string text() const {
    std::string text;
    char buffer[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(file_, buffer, sizeof buffer, at);
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
      at += n;
    }
  }

 private:
  int file_;
  int saved_;
};

// Which of `names` the directory `dir` lists second.
std::string listed_second(const std::string& dir,
                          const std::vector<std::string>& names) {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()),
                                                    ::closedir);
  if (listing == nullptr) throw std::runtime_error("cannot list " + dir);
  int seen = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (std::ranges::find(names, entry->d_name) != names.end() && ++seen == 2) {
      return entry->d_name;
    }
  }
  throw std::runtime_error("fewer than two of the names in " + dir);
}

// The first regular file that `dir` lists after a directory (entries named
// "v..." are files, "d..." directories).
std::string first_file_after_a_directory(const std::string& dir) {
  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()),
                                                    ::closedir);
  if (listing == nullptr) throw std::runtime_error("cannot list " + dir);
  bool after_directory = false;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (entry->d_name[0] == 'd') after_directory = true;
    if (entry->d_name[0] == 'v' && after_directory) return entry->d_name;
  }
  throw std::runtime_error("no file listed after a directory in " + dir);
}

// What a fault does to the walk of the tree it was planned on.
struct planned_fault {
  seam_fault fault;
  // A walk that fails: the directory (relative to the root, "" for the root)
  // whose listing the failure ends, and the walk error's exact text.
  std::string cut{};
  std::string error{};
  // A walk that does not fail: the bytes its total lacks.
  std::uint64_t missing = 0;
  // An open that failed for want of descriptors, once: the walker reports
  // it, but get_folder_size tries it again and counts everything.
  bool tried_again = false;
};

struct fault_case {
  const char* name;
  std::size_t max_open_listings;
  // Makes the tree and plans the fault on it.
  std::function<planned_fault(temp_tree&)> build;
};

constexpr const char* io_error = "Input/output error (os error 5)";

// Ten levels of a chain named "c": the eleventh listing of its walk.
constexpr const char* tenth_level = "c/c/c/c/c/c/c/c/c/c";

TEST(WalkFaults, EachFailureGivesItsOutcomeAndClosesEveryDescriptor) {
  // A file beside others whose own metadata cannot be read, with `error`.
  const auto unreadable_file = [](int error) {
    return [error](temp_tree& t) {
      t.file("keep", 10);
      t.file("victim", 1000);
      t.dir("d");
      t.file("d/y", 7);
      return planned_fault{.fault = {.call = seam_call::metadata,
                                     .name = "victim",
                                     .error = error},
                           .missing = 1000};
    };
  };
  const fault_case cases[] = {
      {"a listing read fails in the middle of an open listing", 10,
       [](temp_tree& t) {
         t.dir("a");
         t.file("a/x", 1);
         t.dir("big");
         // Several batches of records.
         for (int i = 0; i < 1500; ++i) {
           t.file("big/entry-with-a-longish-name-" + std::to_string(i), 1);
         }
         t.dir("z");
         t.file("z/y", 2);
         return planned_fault{.fault = {.call = seam_call::listing,
                                        .directory = t.path("big"),
                                        .nth = 2,
                                        .error = EIO},
                              .cut = "big",
                              .error = io_error};
       }},
      // One listing at a time and only directories in the root: entering
      // the first drains the root before its second batch is read.
      {"a listing read fails inside a listing drained into memory", 1,
       [](temp_tree& t) {
         for (int i = 0; i < 1000; ++i) {
           t.dir("directory-with-a-longish-name-" + std::to_string(i));
         }
         return planned_fault{.fault = {.call = seam_call::listing,
                                        .directory = t.root(),
                                        .nth = 2,
                                        .error = EIO},
                              .cut = "",
                              .error = io_error};
       }},
      // The root's listing is drained to make room for this one.
      {"the eleventh open fails", 10,
       [](temp_tree& t) {
         t.chain(12, "c", 1);
         return planned_fault{
             .fault = {.call = seam_call::open, .nth = 11, .error = EACCES},
             .cut = tenth_level,
             .error = "IO error for operation on " + t.path(tenth_level) +
                      ": Permission denied (os error 13)"};
       }},
      {"the first read of the eleventh listing fails", 10,
       [](temp_tree& t) {
         t.chain(12, "c", 1);
         return planned_fault{.fault = {.call = seam_call::listing,
                                        .directory = t.path(tenth_level),
                                        .nth = 1,
                                        .error = EIO},
                              .cut = tenth_level,
                              .error = io_error};
       }},
      {"opening the root fails with EMFILE", 10,
       [](temp_tree& t) {
         t.file("f", 3);
         t.dir("d");
         t.file("d/g", 4);
         return planned_fault{.fault = {.call = seam_call::open,
                                        .name = t.root(),
                                        .error = EMFILE},
                              .cut = "",
                              .error = "IO error for operation on " + t.root() +
                                       ": Too many open files (os error 24)",
                              .tried_again = true};
       }},
      {"opening a subdirectory fails with ENFILE", 10,
       [](temp_tree& t) {
         t.file("a", 1);
         t.dir("sub");
         t.file("sub/x", 2);
         t.dir("sub/deeper");
         t.file("sub/deeper/y", 3);
         t.dir("z");
         t.file("z/w", 4);
         return planned_fault{
             .fault = {.call = seam_call::open, .name = "sub", .error = ENFILE},
             .cut = "sub",
             .error = "IO error for operation on " + t.path("sub") +
                      ": Too many open files in system (os error 23)",
             .tried_again = true};
       }},
      // No descriptor ever comes for it, and nothing holds any to wait for.
      {"every open of a subdirectory fails with EMFILE", 10,
       [](temp_tree& t) {
         t.file("a", 1);
         t.dir("sub");
         t.file("sub/x", 2);
         t.dir("z");
         t.file("z/w", 4);
         return planned_fault{.fault = {.call = seam_call::open,
                                        .name = "sub",
                                        .error = EMFILE,
                                        .and_later = true},
                              .cut = "sub",
                              .error = "IO error for operation on " +
                                       t.path("sub") +
                                       ": Too many open files (os error 24)"};
       }},
      // Two listings at a time: entering the x of the first of b and c
      // drains a, which is opened again by name to enter the second.
      {"reopening a drained ancestor fails with EMFILE", 2,
       [](temp_tree& t) {
         for (const char* d : {"a", "a/b", "a/b/x", "a/c", "a/c/x"}) t.dir(d);
         t.file("a/b/x/f", 5);
         t.file("a/c/x/f", 6);
         const std::string second = listed_second(t.path("a"), {"b", "c"});
         return planned_fault{.fault = {.call = seam_call::open,
                                        .name = "a",
                                        .nth = 2,
                                        .error = EMFILE},
                              .cut = "a/" + second,
                              .error = "IO error for operation on " +
                                       t.path("a") +
                                       ": Too many open files (os error 24)",
                              .tried_again = true};
       }},
      {"an entry's metadata cannot be read: EACCES", 10,
       unreadable_file(EACCES)},
      {"an entry's metadata cannot be read: ENOENT", 10,
       unreadable_file(ENOENT)},
      {"an entry's metadata cannot be read: EIO", 10, unreadable_file(EIO)},
      // One listing at a time: a file listed after the first directory has
      // its metadata read as the root is drained.
      {"an entry's metadata cannot be read inside a drained listing", 1,
       [](temp_tree& t) {
         for (int i = 0; i < 5; ++i) {
           t.dir("d" + std::to_string(i));
           t.file("d" + std::to_string(i) + "/x", 1);
           t.file("v" + std::to_string(2 * i), 100);
           t.file("v" + std::to_string(2 * i + 1), 100);
         }
         return planned_fault{
             .fault = {.call = seam_call::metadata,
                       .name = first_file_after_a_directory(t.root()),
                       .error = EIO},
             .missing = 100};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    temp_tree tree(scratch_base());
    const planned_fault plan = c.build(tree);
    const walk_settings settings{true, c.max_open_listings};
    const walk_record unfaulted = walk_all(tree.root(), settings);
    const int before = open_fd_count();

    walk_record faulted;
    std::size_t kept = 0;
    {
      const scoped_seam_fault armed(plan.fault);
      faulted = walk_all(tree.root(), settings);
      ASSERT_TRUE(armed.fired());
      kept = armed.records_before();
    }
    EXPECT_EQ(open_fd_count(), before);
    if (plan.error.empty()) {
      // Passed over: reported as before, adding nothing.
      EXPECT_EQ(texts(faulted.items), texts(unfaulted.items));
      EXPECT_EQ(faulted.total, unfaulted.total - plan.missing);
    } else {
      // A read that fails after the first comes after records the walk got.
      if (plan.fault.call == seam_call::listing && plan.fault.nth > 1) {
        EXPECT_GT(kept, 0u);
      }
      const std::string cut =
          plan.cut.empty() ? tree.root() : tree.path(plan.cut);
      EXPECT_EQ(texts(faulted.items),
                cut_walk(unfaulted.items, cut, kept, plan.error));
    }

    // What a caller sees.
    std::string outcome;
    std::string standard_error;
    {
      const scoped_seam_fault armed(plan.fault);
      const stderr_capture capture;
      outcome = outcome_of(get_folder_size(tree.root(), settings));
      standard_error = capture.text();
      EXPECT_TRUE(armed.fired());
    }
    EXPECT_EQ(open_fd_count(), before);
    if (plan.tried_again) {
      EXPECT_EQ(outcome, "ok " + std::to_string(unfaulted.total));
      EXPECT_EQ(standard_error, "");
    } else if (plan.error.empty()) {
      EXPECT_EQ(outcome,
                "ok " + std::to_string(unfaulted.total - plan.missing));
      EXPECT_EQ(standard_error, "");
    } else {
      EXPECT_EQ(outcome,
                "GenericFailure Failed to traverse directory: " + plan.error);
      EXPECT_EQ(standard_error, "error: " + plan.error + "\n");
    }
  }
}

// The split walk under the same failures, one task at a time (the injected
// faults count calls from one thread at a time): its outcome and line are
// get_folder_size's, and under collect it lists what the walker reports.
// (Not EMFILE or ENFILE, which both walks try again: walk_bounds_test.cc.)
TEST(WalkFaults, FolderSizeWalkFailsAndCollectsAsTheWalker) {
  const std::function<seam_fault(temp_tree&)> cases[] = {
      [](temp_tree& t) {
        t.dir("a");
        t.file("a/x", 1);
        t.dir("big");
        for (int i = 0; i < 1500; ++i) {
          t.file("big/entry-with-a-longish-name-" + std::to_string(i), 1);
        }
        t.dir("big/inner");
        t.file("big/inner/y", 2);
        t.dir("z");
        t.file("z/y", 4);
        return seam_fault{.call = seam_call::listing,
                          .directory = t.path("big"),
                          .nth = 2,
                          .error = EIO};
      },
      [](temp_tree& t) {
        t.file("a", 1);
        t.dir("sub");
        t.file("sub/x", 2);
        t.dir("z");
        t.file("z/w", 4);
        return seam_fault{
            .call = seam_call::open, .name = "sub", .error = ENOMEM};
      },
      [](temp_tree& t) {
        t.file("f", 3);
        t.dir("d");
        return seam_fault{
            .call = seam_call::open, .name = t.root(), .error = EACCES};
      },
      [](temp_tree& t) {
        t.file("keep", 10);
        t.file("victim", 1000);
        return seam_fault{
            .call = seam_call::metadata, .name = "victim", .error = EIO};
      },
  };
  runtime::background_runtime pool(2);
  int round = 0;
  for (const auto& build : cases) {
    SCOPED_TRACE("case " + std::to_string(round++));
    temp_tree tree(scratch_base());
    const seam_fault fault = build(tree);
    const int before = open_fd_count();
    const auto run_once = [&](const std::function<std::string()>& walk) {
      const scoped_seam_fault armed(fault);
      const stderr_capture captured;
      std::string out = walk();
      return out + "|" + captured.text();
    };
    const std::string expected =
        run_once([&] { return outcome_of(get_folder_size(tree.root())); });
    const std::string counted = run_once([&] {
      const auto outcome =
          testing::walk_folder(pool, tree.root(), folder_size_options{});
      if (!outcome) {
        return std::string(status_name(outcome.error().error.status())) + " " +
               outcome.error().error.reason();
      }
      return "ok " + std::to_string(outcome->bytes);
    });
    EXPECT_EQ(counted, expected);

    const std::string walked = run_once([&] {
      std::string out;
      std::uint64_t bytes = 0;
      walker walk(tree.root());
      for (auto e = walk.next(); e != walker::event::end; e = walk.next()) {
        if (e == walker::event::error) {
          out += walk_error_text(walk.error()) + "\n";
        } else if (const auto length = walk.regular_file_length()) {
          bytes += *length;
        }
      }
      return std::to_string(bytes) + "\n" + out;
    });
    const std::string collected = run_once([&] {
      folder_size_options options;
      options.errors = error_rule::collect;
      const auto outcome = testing::walk_folder(pool, tree.root(), options);
      if (!outcome) return outcome.error().error.reason();
      std::string out = std::to_string(outcome->bytes) + "\n";
      for (const collected_error& e : outcome->errors) {
        out += e.message + "\n";
        EXPECT_EQ(e.failure.errno_value, -fault.error);
        EXPECT_EQ(e.failure.code, node_error_of(fault.error).code);
        EXPECT_EQ(e.failure.syscall, fault.call == seam_call::metadata
                                         ? metadata_syscall
                                         : listing_syscall);
      }
      return out;
    });
    // Under collect an entry whose metadata cannot be read is listed too,
    // where the walker passes it over in silence.
    std::string listed = walked;
    if (fault.call == seam_call::metadata) {
      listed.insert(
          listed.find('\n') + 1,
          walk_error_text(walk_error{tree.root() + "/" + fault.name,
                                     io_failure::from_os(fault.error)}) +
              "\n");
    }
    EXPECT_EQ(collected, listed);
    EXPECT_EQ(open_fd_count(), before);
  }
}

}  // namespace
}  // namespace sizewalk::folder_size
