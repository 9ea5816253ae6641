#include "folder_size/parallel/ncdu_scan.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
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

void append_file(std::string& out, const folder_size_file& file) {
  out += ",\n{\"name\":";
  append_json_string(out, file.name);
  out += ",\"asize\":";
  append_unsigned(out, file.bytes);
  out += ",\"dsize\":";
  append_unsigned(out, file.allocated);
  out += ",\"mtime\":";
  append_number(out, file.modified.seconds);
  out += '}';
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
  out.reserve(root.files * 72 + root.directories * 24 + root_path.size() + 16);
  // Depth first without recursion: a chain may be max_breakdown_depth long.
  // Each frame: a node, its path (only while some directory is unreadable)
  // and the next of its children to write.
  struct frame {
    const folder_size_node* node;
    std::string path;
    std::size_t next = 0;
  };
  std::vector<frame> stack;
  const auto open = [&](const folder_size_node& node, std::string_view name,
                        std::string path) {
    out += "[{\"name\":";
    append_json_string(out, name);
    if (!unreadable.empty() && unreadable.contains(path)) {
      out += ",\"read_error\":true";
    }
    out += '}';
    if (node.details) {
      for (const folder_size_file& file : node.details->files) {
        append_file(out, file);
      }
    }
    stack.push_back({&node, unreadable.empty() ? std::string() : path});
  };
  open(root, root_path, std::string(root_path));
  while (!stack.empty()) {
    frame& top = stack.back();
    if (top.next == top.node->children.size()) {
      out += ']';
      stack.pop_back();
      continue;
    }
    const folder_size_node& child = top.node->children[top.next++];
    out += ",\n";
    std::string path;
    if (!unreadable.empty()) path = entry_path(top.path, child.name);
    open(child, child.name, std::move(path));
  }
  return out;
}

}  // namespace sizewalk::folder_size
