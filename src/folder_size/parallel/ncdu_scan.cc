#include "folder_size/parallel/ncdu_scan.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "folder_size/port/path_rules.h"

namespace sizewalk::folder_size {
namespace {

void append_number(std::string& out, std::int64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_unsigned(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

void append_file(std::string& out, const folder_size_file& file,
                 const scanned_entry* scanned) {
  out += ",\n{\"name\":";
  append_json_string(out, file.name);
  out += ",\"asize\":";
  append_unsigned(out, file.bytes);
  out += ",\"dsize\":";
  append_unsigned(out, file.allocated);
  if (scanned != nullptr && scanned->links > 1) {
    // Its readers count an inode with several names once.
    out += ",\"ino\":";
    append_unsigned(out, scanned->inode);
    out += ",\"hlnkc\":true,\"nlink\":";
    append_unsigned(out, scanned->links);
  }
  if (scanned != nullptr && scanned->kind != entry_kind::regular) {
    out += ",\"notreg\":true";
  }
  out += ",\"mtime\":";
  append_number(out, file.modified.seconds);
  out += '}';
}

// A directory's info object but its closing brace: its name and, where the
// walk kept it, its own entry (its device where it differs from its
// parent's, and always for the root).
void append_directory(std::string& out, std::string_view name,
                      const directory_entry* own,
                      std::optional<std::uint64_t> parent_device) {
  out += "[{\"name\":";
  append_json_string(out, name);
  if (own == nullptr) return;
  out += ",\"asize\":";
  append_unsigned(out, own->length);
  out += ",\"dsize\":";
  append_unsigned(out, own->allocated);
  if (parent_device != own->device) {
    out += ",\"dev\":";
    append_unsigned(out, own->device);
  }
  out += ",\"mtime\":";
  append_number(out, own->modified.seconds);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  const auto plain = [](char c) {
    return static_cast<unsigned char>(c) >= 0x20 && c != '"' && c != '\\';
  };
  // Most names need no escape: appended whole.
  if (std::ranges::all_of(text, plain)) {
    out += text;
    out += '"';
    return;
  }
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += hex[byte >> 4];
          out += hex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string ncdu_scan(const folder_size_node& root, std::string_view root_path,
                      const std::unordered_set<std::string>& unreadable) {
  std::string out;
  // About what a file's line takes, and a directory's: one allocation.
  out.reserve(root.files * 80 + root.directories * 72 + root_path.size() + 16);
  // Depth first without recursion: a chain may be max_breakdown_depth long.
  // Each frame: a node, its path (only while some directory is unreadable),
  // its device (where known), its entries in the walk's order and the next
  // of them to write. In that order, a reader that counts each inode once
  // counts it where the walk did, under the name met first.
  struct entry {
    std::uint64_t ordinal;
    const folder_size_file* file;   // with
    const scanned_entry* scanned;   // (if kept), or
    const folder_size_node* child;  // a subdirectory
  };
  struct frame {
    const folder_size_node* node;
    std::string path;
    std::optional<std::uint64_t> device;
    std::vector<entry> entries;
    std::size_t next = 0;
  };
  std::vector<frame> stack;
  const auto open = [&](const folder_size_node& node, std::string_view name,
                        std::string path,
                        std::optional<std::uint64_t> parent_device) {
    const directory_entry* own =
        node.details && node.details->own ? &*node.details->own : nullptr;
    append_directory(out, name, own, parent_device);
    if (!unreadable.empty() && unreadable.contains(path)) {
      out += ",\"read_error\":true";
    }
    out += '}';
    frame f{&node,
            unreadable.empty() ? std::string() : std::move(path),
            own ? std::optional(own->device) : parent_device,
            {},
            0};
    f.entries.reserve((node.details ? node.details->files.size() : 0) +
                      node.children.size());
    if (node.details) {
      const auto& files = node.details->files;
      const auto& scanned = node.details->scanned;
      for (std::size_t i = 0; i < files.size(); ++i) {
        const scanned_entry* more = i < scanned.size() ? &scanned[i] : nullptr;
        f.entries.push_back(
            {more ? more->ordinal : 0, &files[i], more, nullptr});
      }
    }
    for (const folder_size_node& child : node.children) {
      const std::uint64_t at =
          child.details && child.details->own ? child.details->own->ordinal : 0;
      f.entries.push_back({at, nullptr, nullptr, &child});
    }
    // A directory without subdirectories is mostly in order already: its
    // files come as the listing gave them. Ordinals are unique in a
    // listing, so no sort needs to be stable.
    if (!std::ranges::is_sorted(f.entries, {}, &entry::ordinal)) {
      std::ranges::sort(f.entries, {}, &entry::ordinal);
    }
    stack.push_back(std::move(f));
  };
  open(root, root_path, std::string(root_path), std::nullopt);
  while (!stack.empty()) {
    frame& top = stack.back();
    if (top.next == top.entries.size()) {
      out += ']';
      stack.pop_back();
      continue;
    }
    const entry next = top.entries[top.next++];
    if (next.file != nullptr) {
      append_file(out, *next.file, next.scanned);
      continue;
    }
    out += ",\n";
    std::string path;
    if (!unreadable.empty()) path = entry_path(top.path, next.child->name);
    const std::optional<std::uint64_t> device = top.device;
    // `top` is not to be used past here: the stack may grow.
    open(*next.child, next.child->name, std::move(path), device);
  }
  return out;
}

}  // namespace sizewalk::folder_size
