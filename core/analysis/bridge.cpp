#include "core/analysis/bridge.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include "core/analysis/engine.hpp"
#include "core/json/dump.hpp"
#include "core/json/parse.hpp"
#include "core/text/base64.hpp"
#include "platform/atomic_write.hpp"
#include "platform/file_io.hpp"

namespace uvo {

namespace fs = std::filesystem;

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string_view strip_php_open_tag(std::string_view script) {
  while (script.starts_with("\xEF\xBB\xBF")) script.remove_prefix(3);
  // Leading white space, Unicode's included: trim_white's measure of what it removed.
  std::string trimmed = trim_white(script);
  size_t trailing = 0;
  if (!trimmed.empty()) trailing = script.size() - (script.rfind(trimmed) + trimmed.size());
  size_t lead = script.size() - trimmed.size() - trailing;
  script.remove_prefix(lead);
  if (script.starts_with("<?php")) script.remove_prefix(5);
  return script;
}

std::vector<std::string> bridge_args(const std::string& first, const std::string& action,
                                     const std::string& params_base64) {
  return {"-d", "display_errors=stderr", first, action, params_base64};
}

namespace {

std::string raw_deflate(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, uLong(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = uInt(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

std::string bridge_remote_code(std::string_view script, bool compressed) {
  std::string_view source = strip_php_open_tag(script);
  if (compressed) return "eval(gzinflate(base64_decode('" + base64_encode(raw_deflate(source)) + "')));";
  return "eval(base64_decode('" + base64_encode(source) + "'));";
}

std::string bridge_params(const nlohmann::ordered_json& params) { return base64_encode(dump_json(params)); }

namespace {

// Nesting of a value: 1 for a scalar or an empty container.
size_t json_depth(const nlohmann::ordered_json& value) {
  size_t deepest = 0;
  if (value.is_structured())
    for (const auto& item : value) deepest = std::max(deepest, json_depth(item));
  return deepest + 1;
}

constexpr size_t kReplyDepth = 128;

}  // namespace

std::optional<nlohmann::ordered_json> bridge_reply(std::string_view out) {
  size_t last = out.rfind(kBridgeMarker);
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  size_t first = out.substr(0, last).rfind(kBridgeMarker);
  if (first == std::string_view::npos) return std::nullopt;
  size_t start = first + kBridgeMarker.size();
  auto value = parse_json(out.substr(start, last - start));
  if (!value || json_depth(*value) > kReplyDepth) return std::nullopt;
  return std::move(*value);
}

std::string bridge_tail(std::string_view text) {
  std::string trimmed = trim_white(text);
  if (trimmed.size() <= 1500) return trimmed;
  size_t start = trimmed.size() - 1500;
  while (start < trimmed.size() && (static_cast<unsigned char>(trimmed[start]) & 0xC0) == 0x80) ++start;
  return trimmed.substr(start);
}

namespace {

// The folder exists as a real folder of this user that nobody else may enter.
std::expected<void, IoError> private_folder(const fs::path& folder) {
  if (auto made = create_folders_durably(folder); !made) return std::unexpected(made.error());
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(IoError::with_text("the bridge folder is not a private folder"));
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return {};
}

// The copy is this user's regular file (never a link), closed to others, holding the script.
bool copy_is_sound(const fs::path& file, std::string_view script) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st{};
  bool sound = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
               (st.st_mode & 022) == 0 && uint64_t(st.st_size) == script.size();
  if (sound) {
    std::string bytes(script.size(), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += size_t(n);
    }
    sound = got == bytes.size() && bytes == script;
  }
  ::close(fd);
  return sound;
}

}  // namespace

Result<fs::path> bridge_script_file(const fs::path& folder, std::string_view script) {
  if (auto ok = private_folder(folder); !ok) return fail(ok.error());
  char name[64];
  std::snprintf(name, sizeof name, "uvo-code-bridge-%016llx.php",
                static_cast<unsigned long long>(fnv1a64(script)));
  fs::path file = folder / name;
  if (copy_is_sound(file, script)) return file;
  auto written = write_file_atomically(file, script, folder / (std::string(name) + ".tmp"));
  if (!written) return fail(written.error());
  return file;
}

}  // namespace uvo
