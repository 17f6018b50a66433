#include "app/startup/open_args.hpp"

#include <filesystem>
#include <system_error>

#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace fs = std::filesystem;
namespace {

bool is_long_switch(const std::string& a) {
  return a.size() >= 2 && a.compare(0, 2, "--") == 0;
}

OpenItem make_item(const std::string& arg, const std::string& cwd) {
  InitialFile parts = split_line_col(arg);
  fs::path path(parts.path);
  if (!path.is_absolute()) {
    if (!cwd.empty()) {
      path = fs::path(cwd) / path;
    } else if (auto abs = make_absolute(path.empty() ? fs::path(".") / "" : path)) {
      path = *abs;
    }
  }
  // "." and ".." steps go, as a full-path resolution would; links stay as written.
  if (path.is_absolute()) path = path.lexically_normal();
  std::error_code ec;
  OpenItem item;
  item.is_dir = fs::is_directory(path, ec);
  item.path = path_text(path);
  item.line = parts.line;
  item.col = parts.col;
  return item;
}

// Arguments need not be UTF-8; what crosses the bridge must be.
Json text_or_null(const std::optional<std::string>& s) {
  return s ? Json(utf8_lossy(*s)) : Json(nullptr);
}

}  // namespace

std::vector<std::string> without_shell_options(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--browser") continue;
    if (args[i] == "--port") {
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

InitialFile split_line_col(const std::string& arg) {
  InitialFile out;
  std::string text = arg;
  std::vector<uint64_t> numbers;
  for (int pass = 0; pass < 2; ++pass) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon <= 1 || colon + 1 == text.size()) break;
    bool digits = true;
    for (size_t i = colon + 1; i < text.size(); ++i)
      if (text[i] < '0' || text[i] > '9') digits = false;
    if (!digits) break;
    uint64_t value = 0;
    bool overflow = false;
    for (size_t i = colon + 1; i < text.size(); ++i) {
      uint64_t d = static_cast<uint64_t>(text[i] - '0');
      if (value > (UINT64_MAX - d) / 10) overflow = true;
      value = value * 10 + d;
    }
    numbers.push_back(overflow ? 0 : value);
    text.resize(colon);
  }
  if (numbers.size() == 2) {
    out.col = numbers[0];
    out.line = numbers[1];
  } else if (numbers.size() == 1) {
    out.line = numbers[0];
  }
  out.path = std::move(text);
  return out;
}

OpenArgs parse_open_args(const std::vector<std::string>& args, const std::string& cwd) {
  OpenArgs out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-w" || a == "--wait") continue;
    if (a == "-d" || a == "--diff") {
      out.diff = true;
    } else if (a == "--search" || a == "--wait-token") {
      std::optional<std::string> value;
      if (i + 1 < args.size()) value = args[++i];
      (a == "--search" ? out.search : out.wait_token) = std::move(value);
    } else if (a == "--bench-scroll") {
      out.bench_scroll = true;
    } else if (!is_long_switch(a)) {
      out.items.push_back(make_item(a, cwd));
    }
  }
  return out;
}

std::optional<InitialFile> initial_file_of(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "-d" || a == "--diff") return std::nullopt;
  std::optional<std::string> search;
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--search") {
      if (i + 1 < args.size()) search = args[i + 1];
      break;
    }
  if (args.empty()) return std::nullopt;
  std::optional<size_t> file;
  if (!is_long_switch(args[0])) {
    file = 0;
  } else {
    for (size_t i = 1; i < args.size() && !file; ++i)
      if (!is_long_switch(args[i]) && args[i - 1] != "--search") file = i;
  }
  if (!file) return std::nullopt;
  InitialFile out = split_line_col(args[*file]);
  out.search = std::move(search);
  for (const auto& a : args)
    if (a == "--bench-scroll") out.bench_scroll = true;
  return out;
}

void to_json(Json& out, const OpenItem& item) {
  out = Json::object();
  out["path"] = item.path;
  out["line"] = item.line ? Json(*item.line) : Json(nullptr);
  out["col"] = item.col ? Json(*item.col) : Json(nullptr);
  out["isDir"] = item.is_dir;
}

void to_json(Json& out, const OpenArgs& args) {
  out = Json::object();
  out["items"] = Json::array();
  for (const auto& item : args.items) out["items"].push_back(Json(item));
  out["search"] = text_or_null(args.search);
  out["benchScroll"] = args.bench_scroll;
  out["waitToken"] = text_or_null(args.wait_token);
  out["diff"] = args.diff;
}

void to_json(Json& out, const InitialFile& file) {
  out = Json::object();
  out["path"] = file.path;
  out["line"] = file.line ? Json(*file.line) : Json(nullptr);
  out["col"] = file.col ? Json(*file.col) : Json(nullptr);
  out["search"] = text_or_null(file.search);
  out["benchScroll"] = file.bench_scroll;
}

}  // namespace uvo
