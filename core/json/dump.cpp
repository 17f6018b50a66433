/*
 * Writes a JSON value as text in up to two passes. The library's strict writer goes first, and
 * when it throws over a stray byte the whole value is walked again recursively, with
 * append_json_string writing the keys and strings. Both passes must give the same text for valid
 * data, because one stray byte anywhere moves the entire value to the second.
 */
#include "core/json/dump.hpp"

#include <nlohmann/json.hpp>

#include "platform/utf8.hpp"

namespace uvo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The library's writer knows no escape for a byte outside UTF-8 (it fails, skips or replaces):
// a value holding one is written here, in the library's layout.
template <class J>
void write_value(std::string& out, const J& value, int indent, size_t level) {
  auto break_line = [&](size_t depth) {
    // A negative indent means compact output, as in the library; an indent of 0 still breaks lines
    // but adds no spaces.
    if (indent < 0) return;
    out += '\n';
    out.append(depth * static_cast<size_t>(indent), ' ');
  };
  if (value.is_object() || value.is_array()) {
    const bool object = value.is_object();
    // An empty container stays on one line even when indented, as the library writes it.
    if (value.empty()) {
      out += object ? "{}" : "[]";
      return;
    }
    out += object ? '{' : '[';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!first) out += ',';
      first = false;
      break_line(level + 1);
      if (object) {
        append_json_string(out, it.key());
        out += indent < 0 ? ":" : ": ";
      }
      write_value(out, *it, indent, level + 1);
    }
    break_line(level);
    out += object ? '}' : ']';
  } else if (value.is_string()) {
    append_json_string(out, value.template get_ref<const typename J::string_t&>());
  } else {
    out += value.dump();  // numbers, booleans, null: no text of their own
  }
}

template <class J>
std::string dump_as(const J& value, int indent) {
  try {
    return value.dump(indent, ' ', false, J::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    // A string holds a byte that is not UTF-8.
    std::string out;
    write_value(out, value, indent, 0);
    return out;
  }
}

}  // namespace

std::string dump_json(const nlohmann::ordered_json& value) { return dump_as(value, -1); }

std::string dump_json(const nlohmann::json& value) { return dump_as(value, -1); }

std::string dump_json_pretty(const nlohmann::ordered_json& value, int indent) { return dump_as(value, indent); }

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  // Bytes in [run, i) wait to be copied unchanged; each escape first flushes them, then moves run
  // past its own byte.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      if (size_t n = utf8_sequence_at(text, i)) {
        // The loop's own ++i takes the last step, and the sequence stays in the run.
        i += n - 1;
        continue;
      }
      out.append(text.substr(run, i - run));
      run = i + 1;
      out += "\\udc";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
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
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(text.substr(run));
  out += '"';
}

}  // namespace uvo
