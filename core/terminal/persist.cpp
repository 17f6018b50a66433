#include "core/terminal/persist.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "core/json/dump.hpp"

namespace uvo {
namespace {

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// The code point starting at `i` (one byte, U+FFFD, for a broken sequence) and its length.
std::pair<char32_t, size_t> decode_at(std::string_view s, size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xFFFD, 1};
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {0xFFFD, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, len};
}

struct CodePoint {
  char32_t c;
  size_t at, len;
};

std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  for (size_t i = 0; i < s.size();) {
    auto [c, len] = decode_at(s, i);
    out.push_back({c, i, len});
    i += len;
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view s) {
  auto cps = code_points(s);
  size_t first = 0, last = cps.size();
  while (first < last && unicode_space(cps[first].c)) ++first;
  while (last > first && unicode_space(cps[last - 1].c)) --last;
  if (first == last) return {};
  return s.substr(cps[first].at, cps[last - 1].at + cps[last - 1].len - cps[first].at);
}

template <class T>
std::optional<T> read_unsigned(std::string_view field) {
  field = trim_unicode_space(field);
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool ours(std::string_view name) {
  return name.size() >= kSessionPrefix.size() && name.starts_with(kSessionPrefix);
}

// screen takes -S as a prefix of a session's name ("zizuziz_far" reaches "zizuziz_far-one"):
// $id becomes the exact session's "<digits>.<name>", the first word of its `screen -ls` line,
// or stays empty. The pid part is unique, so "-S $id" addresses that session alone.
std::string screen_id_line(const std::string& name) {
  return "id=$(screen -ls 2>/dev/null </dev/null | while read -r w _; do case \"$w\" in *." +
         shell_quote(name) + ") case \"${w%.*}\" in *[!0-9]*) ;; *) echo \"$w\"; break;; esac;; esac; done)";
}

}  // namespace

std::optional<Multiplexer> multiplexer_from(std::string_view tool) {
  if (tool == "tmux") return Multiplexer::Tmux;
  if (tool == "screen") return Multiplexer::Screen;
  return std::nullopt;
}

std::string_view multiplexer_name(Multiplexer tool) {
  return tool == Multiplexer::Tmux ? "tmux" : "screen";
}

std::optional<std::string> persistent_session_name(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.starts_with(kSessionPrefix)) text.remove_prefix(kSessionPrefix.size());
  std::string mapped;
  for (const auto& cp : code_points(text)) {
    char32_t c = cp.c;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    mapped.push_back(keep ? char(c) : '-');
  }
  size_t first = mapped.find_first_not_of('-');
  if (first == std::string::npos) return std::nullopt;
  size_t last = mapped.find_last_not_of('-');
  mapped = mapped.substr(first, last - first + 1);
  if (mapped.size() > 64) return std::nullopt;
  return std::string(kSessionPrefix) + mapped;
}

std::string persistent_launch_command(const PersistSpec& spec, const std::optional<std::string>& folder) {
  std::string line;
  if (folder && !folder->empty()) line = "cd " + shell_quote(*folder) + " 2>/dev/null; ";
  if (spec.tool == Multiplexer::Tmux) return line + "exec tmux new-session -A -s " + shell_quote(spec.name);
  // screen -R takes its name as a prefix: reattach only the exact session, else make a new one.
  return line + screen_id_line(spec.name) + "; if [ -n \"$id\" ]; then exec screen -D -R \"$id\"; " +
         "else exec screen -S " + shell_quote(spec.name) + "; fi";
}

uint32_t bound_capture_lines(uint32_t lines) {
  return std::min<uint32_t>(std::max<uint32_t>(lines, 10), 20000);
}

std::string persistent_capture_command(const PersistSpec& spec, uint32_t lines) {
  std::string n = std::to_string(lines);
  if (spec.tool == Multiplexer::Tmux)
    return "tmux capture-pane -p -J -S -" + n + " -t " + shell_quote("=" + spec.name + ":");
  // The hard copy holds the screen's empty rows below its last text: the count runs back from
  // the last row that has any.
  return screen_id_line(spec.name) +
         " && [ -n \"$id\" ] && f=$(mktemp) && screen -S \"$id\" -X hardcopy -h \"$f\" && sleep 0.3 && "
         "l=$(grep -n . \"$f\" | tail -n 1) && [ -n \"$l\" ] && head -n \"${l%%:*}\" \"$f\" | tail -n " +
         n + "; rm -f \"$f\"";
}

std::string persistent_end_command(const PersistSpec& spec) {
  if (spec.tool == Multiplexer::Tmux) return "tmux kill-session -t " + shell_quote("=" + spec.name);
  return screen_id_line(spec.name) + " && [ -n \"$id\" ] && screen -S \"$id\" -X quit";
}

std::vector<std::string> parse_multiplexers(std::string_view output) {
  std::vector<std::string> out;
  for (auto line : split_lines(output)) {
    line = trim_unicode_space(line);
    if (line == "tmux" || line == "screen") out.emplace_back(line);
  }
  return out;
}

std::vector<PersistentSession> parse_persistent_sessions(std::string_view listing) {
  std::vector<PersistentSession> out;
  for (auto line : split_lines(listing)) {
    if (line.starts_with("tmux|")) {
      std::string_view rest = line.substr(5);
      std::vector<std::string_view> fields;
      while (true) {
        size_t bar = rest.find('|');
        fields.push_back(rest.substr(0, bar));
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
      }
      PersistentSession s{Multiplexer::Tmux, std::string(fields[0]), false, std::nullopt};
      if (fields.size() > 1) s.attached = read_unsigned<uint32_t>(fields[1]).value_or(0) != 0;
      if (fields.size() > 2) s.created = read_unsigned<uint64_t>(fields[2]);
      if (ours(s.name)) out.push_back(std::move(s));
      continue;
    }
    auto cps = code_points(line);
    size_t i = 0;
    while (i < cps.size() && unicode_space(cps[i].c)) ++i;
    size_t j = i;
    while (j < cps.size() && !unicode_space(cps[j].c)) ++j;
    if (i == j) continue;
    std::string_view word = line.substr(cps[i].at, cps[j - 1].at + cps[j - 1].len - cps[i].at);
    size_t dot = word.find('.');
    if (dot == std::string_view::npos) continue;
    bool digits = true;
    for (char c : word.substr(0, dot)) digits = digits && c >= '0' && c <= '9';
    if (!digits) continue;
    std::string_view name = word.substr(dot + 1);
    if (!ours(name)) continue;
    bool attached = line.find("ttached)") != std::string_view::npos &&
                    line.find("(Detached)") == std::string_view::npos;
    out.push_back({Multiplexer::Screen, std::string(name), attached, std::nullopt});
  }
  return out;
}

std::string persistent_sessions_json(const std::vector<PersistentSession>& sessions) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : sessions) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["tool"] = std::string(multiplexer_name(s.tool));
    item["name"] = s.name;
    item["attached"] = s.attached;
    item["created"] = s.created ? nlohmann::ordered_json(*s.created) : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(item));
  }
  return dump_json(list);
}

}  // namespace uvo
