/*
 * Finds, downloads and verifies a signed release. check_for_update asks the addresses made by
 * update_addresses in turn and returns an Update whose url and signature are still empty; the
 * caller fills both from installer_of before download_update can run. download_update collects the
 * installer in memory and passes it through verify_update before returning it. The functions share
 * no state: the options travel inside the Update, so the later steps use the same key, proxy and
 * limits as the check.
 */
#include "core/update/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>

#include "core/ai/http.hpp"
#include "core/ai/text.hpp"
#include "core/net/reason.hpp"
#include "core/json/parse.hpp"
#include "core/packages/minisign.hpp"

namespace uvo {
namespace {

// 1 MiB, the largest release document accepted.
constexpr uint64_t kMaxDocument = 1 << 20;
// 2 GiB. The 64-bit type matters: 2 << 30 does not fit a 32-bit int.
constexpr uint64_t kMaxInstaller = uint64_t(2) << 30;

// "0.8.10" gives {0, 8, 10}. The loop runs one step past the end so that the last part is closed
// like the others; an empty text therefore gives {0}.
std::vector<long long> version_parts(std::string_view v) {
  std::vector<long long> out;
  size_t start = 0;
  for (size_t i = 0; i <= v.size(); ++i) {
    if (i < v.size() && v[i] != '.' && v[i] != '-') continue;
    long long n = 0;
    // Reading stops at the first character that is no digit, so "10rc1" counts as 10 and "beta" as
    // 0. Once n is above 100000000000 further digits are dropped, which keeps the product far from
    // overflowing.
    for (size_t k = start; k < i && std::isdigit(static_cast<unsigned char>(v[k])); ++k)
      n = n > 100000000000LL ? n : n * 10 + (v[k] - '0');
    out.push_back(n);
    start = i + 1;
  }
  return out;
}

// A failure to create the client is wrapped again, so that callers see the code "update" here too.
Result<HttpClient> client(const UpdaterOptions& o, long timeout, long stall) {
  HttpOptions http;
  http.proxy = o.proxy;
  http.timeout_seconds = timeout;
  http.stall_seconds = stall;
  http.extra_ca_file = o.extra_ca_file;
  auto c = HttpClient::create(http);
  if (!c) return std::unexpected(update_error(c.error().message));
  return c;
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  auto pa = version_parts(a), pb = version_parts(b);
  // The shorter version is padded with zeros: "0.9" against "0.9.0" compares 0 with 0 in the third
  // place and ends equal.
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    long long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

const char* install_kind_name(InstallKind kind) {
  switch (kind) {
    case InstallKind::AppImage: return "appimage";
    case InstallKind::Deb: return "deb";
    case InstallKind::None: return "none";
  }
  // Reached only by a value outside the enum, as each enumerator returns above.
  return "none";
}

CommandError update_error(std::string_view text) { return command_error("update", text, std::string(text)); }

Result<std::optional<std::string>> update_proxy(const std::optional<std::string>& setting) {
  if (!setting) return std::optional<std::string>();
  std::string trimmed(trim_unicode_space(*setting));
  if (trimmed.empty()) return std::optional<std::string>();
  // An absolute URL starts with its scheme and a colon.
  size_t colon = trimmed.find(':');
  // Without a colon this stays false, and the test below then never reaches compare(), which would
  // throw for a position of npos.
  bool scheme = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(trimmed[0]));
  for (size_t i = 1; scheme && i < colon; ++i) {
    char c = trimmed[i];
    scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  }
  // "127.0.0.1:3128" has no scheme; "host:3128" reads as the scheme "host" with no address.
  if (!scheme || trimmed.compare(colon, 3, "://") != 0) return std::unexpected(update_error("relative URL without a base"));
  return std::optional<std::string>(trimmed);
}

std::optional<UpdateServer> read_update_server(const std::filesystem::path& file) {
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK lets the open of a FIFO return
  // at once instead of waiting for a writer.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The checks ask the open descriptor, not the path, so they hold for the very file that is read
  // below even if the name is pointed elsewhere meanwhile.
  bool trusted = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                 (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= (64 << 10);
  std::string text;
  if (trusted) {
    text.resize(static_cast<size_t>(st.st_size));
    ssize_t n = ::read(fd, text.data(), text.size());
    // A short read counts as a refusal, so half a document is never parsed.
    trusted = n == st.st_size;
  }
  ::close(fd);
  if (!trusted) return std::nullopt;
  auto doc = parse_json(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  // A missing key and a value that is no string both read as empty. For base and publicKey that
  // leads to the refusal below; caFile may stay empty.
  auto text_of = [&](const char* key) {
    auto it = doc->find(key);
    return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  UpdateServer server{text_of("base"), text_of("publicKey"), text_of("caFile")};
  if (server.base.rfind("https://", 0) != 0 || server.public_key.empty()) return std::nullopt;
  return server;
}

std::string update_target_for(std::string_view machine) {
  if (machine == "amd64" || machine == "x64") machine = "x86_64";
  if (machine == "arm64") machine = "aarch64";
  return "linux-" + std::string(machine);
}

std::string machine_update_target() {
  struct utsname names {};
  // If uname fails, the x86_64 release is assumed.
  if (::uname(&names) != 0) return update_target_for("x86_64");
  return update_target_for(names.machine);
}

Result<std::vector<std::string>> update_addresses(const std::string& base, const std::string& channel,
                                                  const std::string& target) {
  // The comparison is exact, so "Beta" is refused and nothing but the two known words gets into
  // the path.
  if (channel != "stable" && channel != "beta") return std::unexpected(update_error("unknown channel " + channel));
  if (base.rfind("https://", 0) != 0) return std::unexpected(update_error("update endpoints must use https"));
  std::string root = base + "/updates/" + channel + "/";
  return std::vector<std::string>{root + target + ".json", root + "latest.json"};
}

Result<std::pair<std::string, std::string>> installer_of(const Json& document, InstallKind kind) {
  // Points at the object that holds the two fields, the document itself or its "deb" part; the
  // strings are copied out on return.
  const Json* holder = &document;
  if (kind == InstallKind::Deb) {
    auto deb = document.find("deb");
    if (deb == document.end() || !deb->is_object()) return std::unexpected(update_error("the release has no package for this installation"));
    holder = &*deb;
  } else if (kind == InstallKind::None) {
    return std::unexpected(update_error("this copy is neither an AppImage nor an installed package, so it cannot update itself"));
  }
  auto url = holder->find("url");
  auto sig = holder->find("signature");
  if (url == holder->end() || !url->is_string() || sig == holder->end() || !sig->is_string())
    return std::unexpected(update_error("the release document names no installer"));
  return std::pair{url->get<std::string>(), sig->get<std::string>()};
}

Result<std::optional<Update>> check_for_update(const UpdaterOptions& options, const std::vector<std::string>& addresses) {
  auto c = client(options, options.timeout_seconds, 0);
  if (!c) return std::unexpected(c.error());
  for (const auto& address : addresses) {
    HttpRequest request;
    request.url = address;
    request.headers = {"Accept: application/json", "User-Agent: " + options.user_agent};
    request.max_body = kMaxDocument;
    auto answer = c->fetch(request);
    // Whatever is wrong with one answer, be it the connection, the status or the content, moves on
    // to the next address. The error after the loop means that none gave a usable document.
    if (!answer) continue;
    // Must come before the range test: 204 lies within 200 to 299, and its empty body would be
    // taken for a broken document.
    if (answer->status == 204) return std::optional<Update>();
    if (answer->status < 200 || answer->status > 299) continue;
    auto doc = parse_json(answer->body);
    if (!doc || !doc->is_object()) continue;
    auto version = doc->find("version");
    if (version == doc->end() || !version->is_string()) continue;
    Update update;
    update.version = version->get<std::string>();
    // A leading "v" is the feed's way of writing a version.
    if (!update.version.empty() && update.version[0] == 'v') update.version.erase(0, 1);
    update.current_version = options.current_version;
    if (auto notes = doc->find("notes"); notes != doc->end() && notes->is_string()) update.notes = notes->get<std::string>();
    // The document is moved only after version and notes have been copied out of it.
    update.document = std::move(*doc);
    update.options = options;
    // An equal or older version ends the check with no update; the remaining addresses are not
    // asked.
    if (compare_versions(update.version, options.current_version) <= 0) return std::optional<Update>();
    return std::optional<Update>(std::move(update));
  }
  return std::unexpected(update_error("Could not fetch a valid release JSON from the remote"));
}

Result<void> verify_update(const Update& update, std::string_view bytes) {
  auto verified = verify_minisign(update.options.public_key, update.signature, bytes);
  if (!verified) {
    // Searching without the first letter finds both "Signature" and "signature".
    std::string text = verified.error().message;
    // The interface tells a refused signature apart by this word.
    if (text.find("ignature") == std::string::npos) text = "signature: " + text;
    return std::unexpected(update_error(text));
  }
  return {};
}

Result<std::string> download_update(const Update& update) {
  if (update.url.rfind("https://", 0) != 0) return std::unexpected(update_error("the installer's address must use https"));
  // No limit on the whole download: a slow link that keeps moving finishes; a stalled one fails.
  auto c = client(update.options, 0, update.options.stall_seconds);
  if (!c) return std::unexpected(c.error());
  HttpRequest request;
  request.url = update.url;
  request.headers = {"Accept: application/octet-stream", "User-Agent: " + update.options.user_agent};
  std::string bytes;
  CancelSignal never;
  auto answer = c->stream(
      request,
      [&bytes](std::string_view piece) {
        // Tested before appending, so the buffer never grows past the limit.
        if (bytes.size() + piece.size() > kMaxInstaller) return false;
        bytes.append(piece);
        return true;
      },
      never);
  if (!answer) return std::unexpected(update_error(answer.error().message));
  long status = (*answer)->status;
  if (status < 200 || status > 299) {
    std::string text = "Download request failed with status: " + std::to_string(status);
    if (std::string reason = http_reason_phrase(status); !reason.empty()) text += " " + reason;
    return std::unexpected(update_error(text));
  }
  // The signature covers the whole installer, so it can be checked only now that the last piece is
  // in.
  if (auto ok = verify_update(update, bytes); !ok) return std::unexpected(ok.error());
  return bytes;
}

}  // namespace uvo
