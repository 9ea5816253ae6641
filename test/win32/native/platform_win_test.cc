// The walk on Windows, on real trees: totals, the forms a root may take,
// entry paths and their separators, depth past MAX_PATH, and the standard
// error line. What the file system here cannot make (junctions, mount points,
// other reparse tags) is checked on synthetic records in windows_rules_test.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/utf16.h"
#include "common/write_all.h"
#include "folder_size/error_line.h"
#include "folder_size/port/platform.h"
#include "folder_size/sequential/dir_listing.h"
#include "folder_size/sequential/get_folder_size.h"
#include "folder_size/sequential/walker.h"
#include "folder_size/walk_error.h"
#include "win32/native/temp_dir_win.h"

namespace sizewalk::folder_size {
namespace {

using sizewalk::testing::temp_dir;

// Flattens a result to one string, "ok <bytes>" or "<status> <reason>", so that one comparison
// covers success and failure and a mismatch prints readably.
std::string outcome_of(const result<std::uint64_t>& outcome) {
  if (outcome) return "ok " + std::to_string(*outcome);
  return std::string(status_name(outcome.error().status())) + " " +
         outcome.error().reason();
}

// Respells a path with forward slashes, for roots given in that form.
std::string slashed(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// The current directory, restored at the end of a test.
class current_directory {
 public:
  // On success the call returns the length without the terminating null, which is just what assign
  // needs.
  current_directory() {
    wchar_t buffer[MAX_PATH + 1];
    saved_.assign(buffer, ::GetCurrentDirectoryW(MAX_PATH + 1, buffer));
  }
  // Tests declare this object after their temp_dir, so it is destroyed first and the process has
  // left the tree before the temp_dir goes. Windows does not remove a directory that is some
  // process's current one.
  ~current_directory() { ::SetCurrentDirectoryW(saved_.c_str()); }
  // Returns void because ASSERT_TRUE needs that. A failure leaves only this function: the calling
  // test is marked failed but runs on.
  void change(const std::string& path) {
    const std::u16string units = utf16_from_wtf8(path);
    ASSERT_TRUE(
        ::SetCurrentDirectoryW(reinterpret_cast<LPCWSTR>(units.c_str())));
  }

 private:
  std::wstring saved_;
};

// Collects the path of each entry the walk yields, the root included. An error ends the walk and
// is added as a line of its own, so the caller's comparison fails with the message in view.
// Sorting frees the expected lists from the order in which the file system lists names.
std::vector<std::string> entry_paths(const std::string& root) {
  std::vector<std::string> paths;
  walker walk(root);
  for (;;) {
    const auto event = walk.next();
    if (event == walker::event::end) break;
    if (event == walker::event::error) {
      paths.push_back("error " + walk_error_text(walk.error()));
      break;
    }
    paths.push_back(walk.entry_path());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

TEST(WindowsWalk, SumsTheTreeWhateverFormTheRootTakes) {
  temp_dir tree;
  tree.file("a", 10);
  tree.file("b", 0);
  tree.dir("sub");
  tree.file("sub\\c", 5);
  tree.dir("sub\\deeper");
  tree.file("sub\\deeper\\d", 1000);
  tree.dir("empty");
  tree.dir("large");
  tree.file("large\\five_gib", 5ull << 30);  // both words of the length
  tree.file("large\\three", 3);
  const std::string r = tree.root();
  current_directory cwd;
  const struct {
    std::string root;
    std::uint64_t total;
  } cases[] = {
      {r, 1015 + (5ull << 30) + 3}, {r + "\\sub", 1005},
      {r + "\\sub\\", 1005},        {r + "\\sub/", 1005},
      {slashed(r + "\\sub"), 1005}, {"\\\\?\\" + r + "\\sub", 1005},
      {r + "\\empty", 0},           {r + "\\large", (5ull << 30) + 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(outcome_of(get_folder_size(c.root)),
              "ok " + std::to_string(c.total));
  }
  // From here on roots are relative, so their totals depend on the current directory being the
  // tree's root.
  cwd.change(r);
  EXPECT_EQ(outcome_of(get_folder_size("sub")), "ok 1005");
  EXPECT_EQ(outcome_of(get_folder_size(".")),
            "ok " + std::to_string(1015 + (5ull << 30) + 3));
  // A drive letter alone names that drive's current directory.
  EXPECT_EQ(outcome_of(get_folder_size(r.substr(0, 2))),
            "ok " + std::to_string(1015 + (5ull << 30) + 3));
}

// Each refusal repeats the path exactly as the caller gave it. A file is reported as no directory,
// but the same file with a trailing backslash as missing.
TEST(WindowsWalk, RefusesWhatIsNoDirectory) {
  temp_dir tree;
  tree.file("file", 3);
  tree.dir("sub");
  const std::string r = tree.root();
  // The explicit length 3 keeps the null, the backslash and the x. Without it the literal would
  // end at the null, and the path would be the existing root.
  const std::string with_nul = r + std::string("\0\\x", 3);
  const struct {
    std::string path;
    std::string expected;
  } cases[] = {
      {"", "GenericFailure Path does not exist: "},
      {r + "\\missing",
       "GenericFailure Path does not exist: " + r + "\\missing"},
      {r + "\\missing\\deeper",
       "GenericFailure Path does not exist: " + r + "\\missing\\deeper"},
      {r + "\\file", "GenericFailure Path is not a directory: " + r + "\\file"},
      {r + "\\file\\", "GenericFailure Path does not exist: " + r + "\\file\\"},
      // A pattern is no name, even where it would match.
      {r + "\\su*", "GenericFailure Path does not exist: " + r + "\\su*"},
      {with_nul, "GenericFailure Path does not exist: " + with_nul},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome_of(get_folder_size(c.path)), c.expected);
  }
}

// The root appears as the caller spelled it, and its children follow with a separator added only
// where one is missing. Deeper levels use a backslash even below a root with forward slashes,
// hence "/sub\\c" in the last row.
TEST(WindowsWalk, EntryPathsJoinWithBackslashesAndNeverDoubleOne) {
  temp_dir tree;
  tree.dir("t");
  tree.file("t\\a", 1);
  tree.dir("t\\sub");
  tree.file("t\\sub\\c", 1);
  const std::string t = tree.path("t");
  const std::string s = slashed(t);
  current_directory cwd;
  const struct {
    std::string root;
    std::vector<std::string> paths;
  } cases[] = {
      {t, {t, t + "\\a", t + "\\sub", t + "\\sub\\c"}},
      {t + "\\", {t + "\\", t + "\\a", t + "\\sub", t + "\\sub\\c"}},
      {s + "/", {s + "/", s + "/a", s + "/sub", s + "/sub\\c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(entry_paths(c.root), c.paths);
  }
  // With the current directory at t, the drive letter and colon alone name t. Children must then
  // read like "C:a", since "C:\a" would be an entry of the drive's root.
  cwd.change(t);
  const std::string drive = t.substr(0, 2);
  EXPECT_EQ(entry_paths(drive),
            (std::vector<std::string>{drive, drive + "a", drive + "sub",
                                      drive + "sub\\c"}));
}

// Far past MAX_PATH and past the ten open listings: every level is reached
// by its parent's own long path, and the caller's long root by its long form.
TEST(WindowsWalk, TreesPastMaxPathAreWalkedWhole) {
  temp_dir tree;
  const std::string name(40, 'n');
  std::string relative;
  std::string long_root;
  // 48 names of 40 units and 47 separators make 1967 units below the temporary root.
  constexpr int depth = 48;  // about 2000 units
  for (int level = 0; level < depth; ++level) {
    relative += (level == 0 ? "" : "\\") + name;
    tree.dir(relative);
    tree.file(relative + "\\f", 1);
    // Level 8 is the ninth directory: 9 names and 8 separators are 368 units, already past
    // MAX_PATH before the temporary root is added.
    if (level == 8) long_root = tree.path(relative);
  }
  tree.file(relative + "\\bottom", 100);
  ASSERT_GT(long_root.size(), 260u);
  EXPECT_EQ(outcome_of(get_folder_size(tree.root())),
            "ok " + std::to_string(depth + 100));
  // Levels 8 to 47 hold 40 one-byte files, and the bottom file adds 100, so the total is 140.
  EXPECT_EQ(outcome_of(get_folder_size(long_root)),
            "ok " + std::to_string(depth - 8 + 100));
  // Two open listings cannot cover 48 levels, so the walk has to do without most of its ancestors'
  // listings and still reach the same total.
  walk_settings tight;
  tight.max_open_listings = 2;
  EXPECT_EQ(outcome_of(get_folder_size(tree.root(), tight)),
            "ok " + std::to_string(depth + 100));
}

// A file held open without sharing cannot be opened for its attributes; its
// length comes with its directory's listing all the same.
TEST(WindowsWalk, FilesLockedAgainstOpeningAreCounted) {
  temp_dir tree;
  tree.file("locked", 77);
  tree.file("free", 3);
  const std::u16string locked = utf16_from_wtf8(tree.path("locked"));
  // The share mode of 0 is what locks the file, and the handle has to stay open until the sum has
  // been taken.
  const HANDLE hold =
      ::CreateFileW(reinterpret_cast<LPCWSTR>(locked.c_str()), GENERIC_READ, 0,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(hold, INVALID_HANDLE_VALUE);
  EXPECT_EQ(outcome_of(get_folder_size(tree.root())), "ok 80");
  ::CloseHandle(hold);
}

// The listing record carries each entry's kind and length, so an open
// listing hands them on read: a file removed after its directory's batch was
// read still shows its length, which no query could give any more.
TEST(WindowsSeam, ListingRecordsCarryKindAndLength) {
  temp_dir tree;
  tree.file("a", 11);
  tree.file("b", 22);
  tree.dir("d");
  auto handle = open_directory_path(tree.root(), false);
  ASSERT_TRUE(handle.has_value());
  // The listing takes over the directory handle and gets a reader of its own.
  dir_listing listing(std::move(*handle), std::make_unique<listing_reader>());
  listed_entry listed;
  // This first call has to come before the deletions: it reads the batch that holds the records of
  // all three entries. Deleting earlier would leave the files out of the listing.
  ASSERT_EQ(listing.next(listed), dir_listing::status::entry);
  for (const char* name : {"a", "b"}) {
    const std::u16string units = utf16_from_wtf8(tree.path(name));
    ::DeleteFileW(reinterpret_cast<LPCWSTR>(units.c_str()));
  }
  std::vector<std::string> seen;
  // The loop tests at its end because the first entry was already fetched above.
  do {
    SCOPED_TRACE(listed.name);
    // The metadata must be marked as read, with no error, although "a" and "b" were deleted after
    // the batch was read.
    EXPECT_TRUE(listed.metadata.read);
    EXPECT_EQ(listed.metadata.error, 0);
    const std::string name = listed.name;
    seen.push_back(name + " " + std::to_string(listed.metadata.length) +
                   (listed.kind == entry_kind::directory ? " dir" : ""));
  } while (listing.next(listed) == dir_listing::status::entry);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a 11", "b 22", "d 0 dir"}));
}

// The seam's own rules: a name that is no directory, or a link not to be
// followed, is refused as no directory; ".." opens the parent; names join
// with a backslash.
TEST(WindowsSeam, OpensRefusesAndJoinsByTheWindowsRules) {
  // Opens go through the parent's handle and a single name, so "sub" is found below root and "f"
  // below sub.
  temp_dir tree;
  tree.dir("sub");
  tree.file("sub\\f", 4);
  auto root = open_directory_path(tree.root(), false);
  ASSERT_TRUE(root.has_value());
  auto sub = open_directory(root->get(), "sub", false);
  ASSERT_TRUE(sub.has_value());
  const auto file = open_directory(sub->get(), "f", false);
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(is_not_a_directory(file.error()));
  // Being missing or denied must stay distinct from being no directory, because the walk words
  // these failures differently.
  EXPECT_FALSE(is_not_a_directory(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(is_not_a_directory(ERROR_ACCESS_DENIED));

  const auto up = open_parent(sub->get());
  ASSERT_TRUE(up.has_value());
  // The parent is compared by identity, not by path, which shows that the handle opened through
  // ".." refers to the very directory the test began with.
  const auto up_identity = read_identity(up->get());
  const auto root_identity = read_identity(root->get());
  ASSERT_TRUE(up_identity.has_value());
  ASSERT_TRUE(root_identity.has_value());
  EXPECT_EQ(*up_identity, *root_identity);

  // Metadata is read by name below a directory handle; a missing name comes back as the plain
  // system error code.
  const auto own = read_metadata(sub->get(), "f", false);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->kind, entry_kind::regular);
  EXPECT_EQ(own->length, 4u);
  const auto missing = read_metadata(sub->get(), "none", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), ERROR_FILE_NOT_FOUND);

  // The length 3 keeps the null inside the name. Both calls that take a path must refuse it with
  // the same description instead of acting on the shortened name "a".
  EXPECT_EQ(
      read_path_metadata(std::string("a\0b", 3), true).error().description,
      path_with_nul.description);
  EXPECT_EQ(
      open_directory_path(std::string("a\0b", 3), true).error().description,
      path_with_nul.description);

  // A path that already ends in either kind of slash is left alone, and so is a bare drive such as
  // "C:", where a backslash would change the meaning from the drive's current directory to its
  // root. Even the empty path gains one.
  struct join_case {
    const char* dir;
    const char* joined;
  };
  for (const join_case& c : std::initializer_list<join_case>{
           {"C:\\a", "C:\\a\\"},
           {"C:\\a\\", "C:\\a\\"},
           {"C:/a/", "C:/a/"},
           {"C:", "C:"},
           {"z:", "z:"},
           {"a", "a\\"},
           {"", "\\"},
       }) {
    SCOPED_TRACE(c.dir);
    std::string path = c.dir;
    append_separator_if_needed(path);
    EXPECT_EQ(path, c.joined);
  }
}

// Standard error swapped for a test's own handle, restored at the end.
class standard_error_handle {
 public:
  // The old handle is saved in the initializer list, before the body replaces it. The change
  // applies to the whole process, so anything written to standard error through this handle lands
  // in the replacement while the object lives. The replacement is not closed here; that stays with
  // the test.
  explicit standard_error_handle(HANDLE replacement)
      : saved_(::GetStdHandle(STD_ERROR_HANDLE)) {
    ::SetStdHandle(STD_ERROR_HANDLE, replacement);
  }
  ~standard_error_handle() { ::SetStdHandle(STD_ERROR_HANDLE, saved_); }

 private:
  HANDLE saved_;
};

// Returns INVALID_HANDLE_VALUE on failure, which callers check, and they also close the handle.
HANDLE open_file(const std::string& path, DWORD access, DWORD disposition) {
  const std::u16string units = utf16_from_wtf8(path);
  return ::CreateFileW(reinterpret_cast<LPCWSTR>(units.c_str()), access,
                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(WindowsErrorLine, GoesWholeToTheProcessStandardError) {
  temp_dir tree;
  const HANDLE file =
      open_file(tree.path("stderr"), GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  {
    // The inner scope puts the real standard error back before the checks, so their own failure
    // output does not go into the file.
    const standard_error_handle swapped(file);
    write_error_line("IO error for operation on C:\\a: boom");
  }
  // Writing moved the position of this same handle to the end of the line, so it is set back to
  // the start before reading.
  char buffer[128] = {};
  DWORD read = 0;
  ::SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  ASSERT_TRUE(::ReadFile(file, buffer, sizeof buffer - 1, &read, nullptr));
  ::CloseHandle(file);
  // The "error: " prefix and a bare "\n", not "\r\n", are added to the text given.
  EXPECT_EQ(std::string(buffer, read),
            "error: IO error for operation on C:\\a: boom\n");
}

// Null and INVALID_HANDLE_VALUE both count as having no standard error: write_all reports
// ERROR_INVALID_HANDLE, and write_error_line drops the line silently. Any other failure, shown
// here by a denied write, must reach the caller as an exception.
TEST(WindowsErrorLine, DroppedWithoutAStreamThrownOnOtherFailures) {
  for (const HANDLE none :
       {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    const standard_error_handle swapped(none);
    EXPECT_EQ(write_all(standard_error, "x").error, ERROR_INVALID_HANDLE);
    EXPECT_TRUE(is_missing_stream(ERROR_INVALID_HANDLE));
    EXPECT_NO_THROW(write_error_line("dropped"));
  }
  EXPECT_FALSE(is_missing_stream(ERROR_ACCESS_DENIED));

  temp_dir tree;
  // Creates the file and closes it again, so that the next open can find it and ask for read
  // access only.
  const HANDLE file =
      open_file(tree.path("read-only"), GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ::CloseHandle(file);
  const HANDLE reader =
      open_file(tree.path("read-only"), GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  {
    // Writing through a handle opened only for reading fails with ERROR_ACCESS_DENIED, which
    // is_missing_stream does not accept.
    const standard_error_handle swapped(reader);
    // Caught by hand because the message is checked as well as the type; a normal return is
    // recorded as a failure.
    try {
      write_error_line("lost");
      ADD_FAILURE() << "expected a throw";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "failed printing to stderr: " +
                    io_failure_text(io_failure::from_os(ERROR_ACCESS_DENIED)));
    }
  }
  ::CloseHandle(reader);
}

}  // namespace
}  // namespace sizewalk::folder_size
