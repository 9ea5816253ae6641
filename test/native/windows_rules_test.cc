/*
 * Runs the Windows rules on literal inputs: attribute bits and reparse tags, split lengths and
 * times, error codes, and paths. Each test walks a table of inputs and expected results, and a
 * trace names the row when a check fails. The message tests build on each other: one pins the
 * lookup plan for a code, the next passes a lambda as the lookup and checks both the plan it
 * receives and the text made from its answer.
 */
#include "folder_size/port/windows_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/utf16.h"

namespace sizewalk::folder_size::windows {
namespace {

// Reparse tags as the system defines them.
constexpr std::uint32_t tag_symlink = 0xA000000C;
constexpr std::uint32_t tag_mount_point = 0xA0000003;  // junctions, volumes
constexpr std::uint32_t tag_lx_symlink = 0xA000001D;
// Unlike the three tags above, this one and the two below lack bit 0x20000000, which Windows sets
// when a reparse point stands for another name. The table expects such entries to keep their file
// or directory kind.
constexpr std::uint32_t tag_dedup = 0x80000013;
constexpr std::uint32_t tag_cloud = 0x9000301A;
constexpr std::uint32_t tag_app_exec_link = 0x8000001B;
// Neither this bit nor the next may sway the kind: alone, each gives regular, as no attributes at
// all do.
constexpr std::uint32_t archive = 0x20;
constexpr std::uint32_t device = 0x40;

// A link needs both the reparse attribute and a link tag, and that pair outranks the directory
// bit, so a junction is a symlink although it is also marked as a directory. Otherwise the
// directory bit decides, and what remains is regular.
TEST(WindowsRules, KindsFromAttributesAndReparseTags) {
  const struct {
    const char* what;
    std::uint32_t attributes, tag;
    entry_kind kind;
  } cases[] = {
      {"file", archive, 0, entry_kind::regular},
      {"no attributes", 0, 0, entry_kind::regular},
      {"device", device, 0, entry_kind::regular},
      {"directory", attribute_directory, 0, entry_kind::directory},
      {"file symbolic link", archive | attribute_reparse_point, tag_symlink,
       entry_kind::symlink},
      {"directory symbolic link", attribute_directory | attribute_reparse_point,
       tag_symlink, entry_kind::symlink},
      {"junction or mount point", attribute_directory | attribute_reparse_point,
       tag_mount_point, entry_kind::symlink},
      {"WSL link", attribute_reparse_point, tag_lx_symlink,
       entry_kind::symlink},
      {"deduplicated file", archive | attribute_reparse_point, tag_dedup,
       entry_kind::regular},
      {"app execution alias", attribute_reparse_point, tag_app_exec_link,
       entry_kind::regular},
      {"cloud placeholder directory",
       attribute_directory | attribute_reparse_point, tag_cloud,
       entry_kind::directory},
      // Wine's listing of a Unix link to a directory: no tag in the record.
      {"reparse directory without tag",
       attribute_directory | attribute_reparse_point, 0, entry_kind::directory},
      // The tag means nothing without the attribute.
      {"stray tag on a directory", attribute_directory, tag_mount_point,
       entry_kind::directory},
      {"stray tag on a file", archive, tag_symlink, entry_kind::regular},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(kind_from_attributes(c.attributes, c.tag), c.kind);
  }
}

// The high word counts units of 2^32, so {1, 0x40000000} is 4294967296 + 1073741824 = 5368709120.
// The rows with the top bit set fail if either word is sign-extended or the sum is kept in fewer
// than 64 bits.
TEST(WindowsRules, LengthsFromTwoWords) {
  const struct {
    std::uint32_t high, low;
    std::uint64_t length;
  } cases[] = {
      {0, 0, 0},
      {0, 5, 5},
      {0, 0xFFFFFFFF, 0xFFFFFFFFull},
      {1, 0, 0x100000000ull},
      {1, 0x40000000, 5ull << 30},  // 5 GiB
      {0x80000000, 1, 0x8000000000000001ull},
      {0xFFFFFFFF, 0xFFFFFFFF, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.length));
    EXPECT_EQ(length_from_words(c.high, c.low), c.length);
  }
}

// Ticks are 100 ns each, counted from 1601. Seconds round down, so nanoseconds stay within 0 to
// 999'999'900 even before 1970: one tick before the epoch is second -1 plus 999'999'900 ns, not
// second 0 minus 100 ns.
TEST(WindowsRules, UnixTimesFromFiletimes) {
  // 1970-01-01 in ticks: 11'644'473'600 seconds times 10'000'000.
  constexpr std::uint64_t epoch = 116'444'736'000'000'000ull;
  const struct {
    std::uint64_t ticks;
    std::int64_t seconds;
    std::uint32_t nanoseconds;
  } cases[] = {
      {epoch, 0, 0},
      {epoch + 1, 0, 100},
      {epoch - 1, -1, 999'999'900},
      {epoch - 10'000'000, -1, 0},
      {epoch + 17'000'000'000'000'000ull + 1'234'567, 1'700'000'000,
       123'456'700},
      {0, -11'644'473'600, 0},  // 1601-01-01
      {0x7FFFFFFFFFFFFFFFull, 910'692'730'085, 477'580'700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.ticks));
    const file_time t =
        time_from_filetime(static_cast<std::uint32_t>(c.ticks >> 32),
                           static_cast<std::uint32_t>(c.ticks & 0xFFFFFFFF));
    EXPECT_EQ(t.seconds, c.seconds);
    EXPECT_EQ(t.nanoseconds, c.nanoseconds);
  }
}

// Bit 0x10000000 marks an NT status wrapped in an HRESULT. With NTDLL loaded the bit is cleared,
// 0xD0000034 becoming 0xC0000034, and flag 0x800 adds the module's table to the search. Without
// NTDLL the code stays whole and only the system table is asked.
TEST(WindowsRules, MessageLookupPlans) {
  const struct {
    std::uint32_t code;
    bool ntdll_loaded;
    message_lookup plan;
  } cases[] = {
      {2, true, {0x1200, 2, false}},
      {0x80070005, true, {0x1200, 0x80070005, false}},
      {0x10000034, true, {0x1a00, 0x34, true}},
      {0xD0000034, true, {0x1a00, 0xC0000034, true}},
      {0xD0000034, false, {0x1200, 0xD0000034, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.code));
    const auto plan =
        plan_message_lookup(static_cast<std::int32_t>(c.code), c.ntdll_loaded);
    EXPECT_EQ(plan.flags, c.plan.flags);
    EXPECT_EQ(plan.code, c.plan.code);
    EXPECT_EQ(plan.in_ntdll, c.plan.in_ntdll);
  }
  // Ignoring inserts keeps placeholders such as %1 as text; FormatMessageW would otherwise want
  // arguments for them.
  EXPECT_EQ(format_from_system | format_ignore_inserts, 0x1200u);
  EXPECT_EQ(message_buffer_units, 2048u);
}

// Trailing white space goes, including U+3000 and U+00A0, while leading blanks stay. A failed
// lookup or a lone surrogate in the text yields a substitute message that still carries the code.
TEST(WindowsRules, MessagesAndTheirStandIns) {
  using outcome = std::expected<std::u16string, std::uint32_t>;
  const struct {
    std::uint32_t code;
    bool ntdll_loaded;
    outcome lookup;
    std::string_view message;
  } cases[] = {
      {2, true, u"The system cannot find the file specified.\r\n",
       "The system cannot find the file specified."},
      {5, true, u"Access is denied.\u3000\u00a0 \n", "Access is denied."},
      {5, true, u"  Leading blanks stay.", "  Leading blanks stay."},
      {2, true, std::unexpected(317u),
       "OS Error 2 (FormatMessageW() returned error 317)"},
      // The code shown is the one looked up, as a signed number.
      {0xD0000034, true, std::unexpected(317u),
       "OS Error -1073741772 (FormatMessageW() returned error 317)"},
      {0xD0000034, false, std::unexpected(0x80070057u),
       "OS Error -805306316 (FormatMessageW() returned error -2147024809)"},
      {5, true, outcome(std::u16string(u"Denied \xD800 here")),
       "OS Error 5 (FormatMessageW() returned invalid UTF-16)"},
      {0x10000034, true, u"{Object Name Not Found}\r\n",
       "{Object Name Not Found}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.message));
    // Zeroed for each row, and no row plans code 0, so a lookup that is never called fails the
    // check below.
    message_lookup seen{};
    const std::string text =
        os_message(static_cast<std::int32_t>(c.code), c.ntdll_loaded,
                   [&](const message_lookup& plan) {
                     seen = plan;
                     return c.lookup;
                   });
    EXPECT_EQ(text, c.message);
    const auto expected_plan =
        plan_message_lookup(static_cast<std::int32_t>(c.code), c.ntdll_loaded);
    EXPECT_EQ(seen.code, expected_plan.code);
    EXPECT_EQ(seen.in_ntdll, expected_plan.in_ntdll);
  }
}

// Several system codes may share one name, as 2 and 3 do, and a code without a mapping, 0
// included, gives UNKNOWN. The numbers are libuv's own negative values for Windows.
TEST(WindowsRules, ErrorCodesAreNamedAsLibuvNamesThem) {
  struct named_case {
    std::uint32_t code;
    std::int32_t errno_value;
    const char* name;
  };
  const named_case cases[] = {
      {2, -4058, "ENOENT"},          // ERROR_FILE_NOT_FOUND
      {3, -4058, "ENOENT"},          // ERROR_PATH_NOT_FOUND
      {5, -4048, "EPERM"},           // ERROR_ACCESS_DENIED
      {267, -4052, "ENOTDIR"},       // ERROR_DIRECTORY
      {1921, -4067, "ELOOP"},        // ERROR_CANT_RESOLVE_FILENAME
      {4, -4066, "EMFILE"},          // ERROR_TOO_MANY_OPEN_FILES
      {206, -4064, "ENAMETOOLONG"},  // ERROR_FILENAME_EXCED_RANGE
      {1, -4094, "UNKNOWN"},         // ERROR_INVALID_FUNCTION: not named
      {0, -4094, "UNKNOWN"},
  };
  for (const auto& [code, errno_value, name] : cases) {
    SCOPED_TRACE(name);
    const node_error_name named = node_error_of_code(code);
    EXPECT_EQ(named.errno_value, errno_value);
    EXPECT_EQ(named.code, name);
  }
}

// Only absolute drive and UNC paths gain a prefix; prefixed and device paths pass unchanged.
// Windows does not resolve relative parts behind the prefix, so "C:x", relative to the drive's
// current directory, must stay as it is.
TEST(WindowsRules, LongFormsAndTheirParents) {
  const struct {
    std::u16string_view full, long_form;
  } forms[] = {
      {u"C:\\a\\b", u"\\\\?\\C:\\a\\b"},
      {u"z:\\", u"\\\\?\\z:\\"},
      {u"\\\\server\\share\\x", u"\\\\?\\UNC\\server\\share\\x"},
      {u"\\\\?\\C:\\a", u"\\\\?\\C:\\a"},
      {u"\\\\.\\pipe\\p", u"\\\\.\\pipe\\p"},
      {u"relative\\x", u"relative\\x"},  // no absolute form: left alone
      {u"C:x", u"C:x"},
  };
  for (const auto& c : forms) {
    SCOPED_TRACE(wtf8_from_utf16(c.full));
    EXPECT_EQ(long_path_form(c.full), c.long_form);
  }
  // A trailing backslash is not a component of its own. A root is its own parent, and a child of a
  // root yields the root with its backslash, since "\\?\C:" would name the volume rather than its
  // top directory. For UNC the root is server plus share.
  const struct {
    std::u16string_view path, parent;
  } parents[] = {
      {u"\\\\?\\C:\\a\\b", u"\\\\?\\C:\\a"},
      {u"\\\\?\\C:\\a\\b\\", u"\\\\?\\C:\\a"},
      {u"\\\\?\\C:\\a", u"\\\\?\\C:\\"},
      {u"\\\\?\\C:\\", u"\\\\?\\C:\\"},
      {u"\\\\?\\UNC\\srv\\share\\x\\y", u"\\\\?\\UNC\\srv\\share\\x"},
      {u"\\\\?\\UNC\\srv\\share\\x", u"\\\\?\\UNC\\srv\\share\\"},
      {u"\\\\?\\UNC\\srv\\share", u"\\\\?\\UNC\\srv\\share"},
      {u"\\\\?\\Volume{1234}\\d", u"\\\\?\\Volume{1234}\\"},
  };
  for (const auto& c : parents) {
    SCOPED_TRACE(wtf8_from_utf16(c.path));
    EXPECT_EQ(parent_of_long_path(c.path), c.parent);
  }
}

}  // namespace
}  // namespace sizewalk::folder_size::windows
