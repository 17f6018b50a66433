#include "core/sshkeys/bitvise.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "core/analysis/engine.hpp"
#include "core/sshkeys/wire.hpp"
#include "platform/child_process.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

constexpr uint64_t kMaxProfileBytes = 16u << 20;
constexpr uint32_t kMaxField = 4096;

std::unexpected<CommandError> bad(const char* message) { return std::unexpected(CommandError{"ssh.bitvise", message, std::nullopt}); }

// Reads one text field: a 32-bit length (at most 4096) and that many bytes of UTF-8.
Result<std::string> read_profile_text(WireReader& r) {
  if (r.rest().size() < 4) return bad("truncated profile");
  uint32_t len = *r.u32();
  if (len > kMaxField) return bad("profile field too long");
  auto bytes = r.take(len);
  if (!bytes) return bad("truncated profile");
  if (!is_valid_utf8(*bytes)) return bad("invalid profile text");
  return std::string(*bytes);
}

Result<uint8_t> read_flag(WireReader& r) {
  auto b = r.take(1);
  if (!b) return bad("truncated profile");
  if (uint8_t((*b)[0]) > 1) return bad("invalid profile flag");
  return uint8_t((*b)[0]);
}

std::string lower_ascii_name(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string sexec_not_found() { return "Select sexec.exe from the Bitvise SSH Client installation"; }

}  // namespace

bool has_control_char(std::string_view text) {
  std::string decoded = utf8_lossy(text);
  for (size_t i = 0; i < decoded.size(); ++i) {
    auto c = uint8_t(decoded[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < decoded.size() && uint8_t(decoded[i + 1]) >= 0x80 && uint8_t(decoded[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

Result<BitviseProfile> parse_bitvise_profile(std::string_view bytes) {
  if (bytes.size() > kMaxProfileBytes) return bad("profile exceeds 16 MiB");
  WireReader r(bytes);
  auto header = read_profile_text(r);
  if (!header) return std::unexpected(header.error());
  if (!header->starts_with("Tunnelier ")) return bad("not a Bitvise profile");
  if (header->size() < 12 || (header->substr(10, 2) != "8." && header->substr(10, 2) != "9."))
    return bad("unsupported Bitvise version");
  uint32_t count = 6;
  if ((*header)[10] == '9') {
    auto n = r.u32();
    if (!n) return bad("truncated profile");
    if (*n < 6 || *n > 32) return bad("unsupported profile sections");
    count = *n;
  }
  std::vector<uint32_t> sizes;
  uint64_t total = 0;
  for (uint32_t i = 0; i < count; ++i) {
    auto s = r.u32();
    if (!s) return bad("truncated profile");
    sizes.push_back(*s);
    total += *s;  // at most 32 sizes of 32 bits: a 64-bit sum cannot overflow
  }
  if (total != r.rest().size() || sizes[0] != 2) return bad("invalid profile sections");
  r.take(2);
  WireReader section(*r.take(sizes[1]));
  auto host = read_profile_text(section);
  if (!host) return std::unexpected(host.error());
  auto port = section.u32();
  if (!port) return bad("truncated profile");
  if (*port > 65535) return bad("invalid SSH port");
  auto obfuscated = read_flag(section);
  if (!obfuscated) return std::unexpected(obfuscated.error());
  for (int i = 0; i < 2; ++i)
    if (auto t = read_profile_text(section); !t) return std::unexpected(t.error());
  for (int i = 0; i < 2; ++i)
    if (auto f = read_flag(section); !f) return std::unexpected(f.error());
  auto user = read_profile_text(section);
  if (!user) return std::unexpected(user.error());
  if (has_control_char(*host) || has_control_char(*user)) return bad("invalid host or user");
  return BitviseProfile{*host, *user, uint16_t(*port == 0 ? 22 : *port), *obfuscated};
}

Result<BitviseProfile> read_bitvise_profile(const std::filesystem::path& path) {
  auto bytes = read_regular_file(path, kMaxProfileBytes);
  if (!bytes) {
    if (bytes.error().text() == "file too large") return bad("profile exceeds 16 MiB");
    return fail(bytes.error());
  }
  return parse_bitvise_profile(*bytes);
}

Result<std::vector<BitviseProfileEntry>> list_bitvise_profiles(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return fail(IoError::from_errno(ec.value()));
  std::vector<BitviseProfileEntry> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(IoError::from_errno(ec.value()));
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    std::string file = it->path().filename().string();
    size_t dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    std::string ext = lower_ascii_name(file.substr(dot + 1));
    if (ext != "tlp" && ext != "bscp") continue;
    BitviseProfileEntry e;
    e.path = utf8_lossy(it->path().string());
    e.name = utf8_lossy(file.substr(0, dot));
    std::replace(e.name.begin(), e.name.end(), '\r', ' ');
    std::replace(e.name.begin(), e.name.end(), '\n', ' ');
    if (auto profile = read_bitvise_profile(it->path())) {
      e.host = profile->host;
      e.port = profile->port;
      e.user = profile->user;
      if (profile->obfuscated) e.problem = "obfuscated";
    } else {
      e.problem = "unsupported";
    }
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return lower_text(a.name) < lower_text(b.name); });
  return out;
}

bool is_sexec_path(const std::filesystem::path& path) {
  struct stat st;
  return path.is_absolute() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         lower_ascii_name(path.filename().string()) == "sexec.exe";
}

std::string bitvise_remote_script(const std::string& key_line) {
  std::string q = "'";
  for (char c : key_line) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  q += "'";
  return "set -eu; umask 077; mkdir -p \"$HOME/.ssh\"; chmod 700 \"$HOME/.ssh\"; touch "
         "\"$HOME/.ssh/authorized_keys\"; chmod 600 \"$HOME/.ssh/authorized_keys\"; if ! grep -qxF -- " +
         q + " \"$HOME/.ssh/authorized_keys\"; then printf '\\n%s\\n' " + q +
         " >> \"$HOME/.ssh/authorized_keys\"; fi";
}

std::vector<std::string> sexec_arguments(const std::filesystem::path& profile, const std::string& host,
                                         uint16_t port, const std::string& user, const std::string& key_line) {
  return {"-profile=" + profile.string(), "-host=" + host, "-port=" + std::to_string(port), "-user=" + user,
          "-unat=y", "-exitZero", "-cmd=" + bitvise_remote_script(key_line)};
}

Result<void> bitvise_install_worker(const std::filesystem::path& profile_path, const std::string& host,
                                    const std::string& user, uint16_t port, const std::string& key_line,
                                    const std::optional<std::string>& sexec_path, std::chrono::milliseconds limit) {
  auto profile = read_bitvise_profile(profile_path);
  if (!profile) return std::unexpected(profile.error());
  if (lower_ascii_name(profile->host) != lower_ascii_name(host) || profile->user != user || profile->port != port ||
      profile->obfuscated != 0)
    return bad("Profile no longer matches the imported host, port and user, or requires obfuscated SSH");
  std::optional<std::filesystem::path> program;
  if (sexec_path && !sexec_path->empty()) {
    if (is_sexec_path(*sexec_path)) program = *sexec_path;
  } else {
    for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"}) {
      const char* value = std::getenv(var);
      if (!value) continue;
      std::filesystem::path candidate = std::filesystem::path(value) / "Bitvise SSH Client" / "sexec.exe";
      if (is_sexec_path(candidate)) {
        program = candidate;
        break;
      }
    }
  }
  if (!program) return std::unexpected(CommandError{"ssh.bitvise", sexec_not_found(), std::nullopt});
  ProcessCommand cmd;
  cmd.program = program->string();
  cmd.args = sexec_arguments(profile_path, host, profile->port, user, key_line);
  cmd.stdin_mode = cmd.stdout_mode = cmd.stderr_mode = Stdio::Null;
  auto child = spawn_in_job(cmd);
  if (!child) return fail(child.error());
  auto start = std::chrono::steady_clock::now();
  while (true) {
    if (auto status = child->try_wait()) {
      if (status->code == 0) return {};
      return std::unexpected(CommandError{
          "ssh.bitvise",
          "Bitvise exit code " + std::to_string(status->code) +
              ". Open this profile in Bitvise, verify its host key and saved login, then retry.",
          std::nullopt});
    }
    if (std::chrono::steady_clock::now() - start >= limit) {
      child->terminate();
      return bad("Bitvise timed out after 90 seconds; its bridge session was closed");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace uvo
