/*
 * Works out from the environment and from files in the home folder whether two tools are signed
 * in, without running them. gemini_auth() looks at key variables, then settings, then stored
 * credentials, and gives a method with an account; antigravity_auth() takes the account from the
 * latest log that says anything about it. Null stands for not signed in, and nothing is kept
 * between calls.
 */
#include "core/agent_cli/sign_in.hpp"

#include <algorithm>
#include <vector>

#include "core/json/parse.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

constexpr size_t kMaxToolFile = 16u << 20;

// A file that cannot be read and one that is not valid JSON give the same result, so callers treat
// a broken file as a missing one.
std::optional<Json> read_json_file(const fs::path& file) {
  auto bytes = read_regular_file(file, kMaxToolFile);
  if (!bytes) return std::nullopt;
  auto parsed = parse_json(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

Json gemini_auth(const EnvLookup& env, const std::optional<fs::path>& home) {
  for (const char* name : {"GEMINI_API_KEY", "GOOGLE_API_KEY"}) {
    auto value = env(name);
    if (value && !value->empty()) return Json{{"method", "API key"}, {"account", nullptr}};
  }
  if (!home) return nullptr;
  fs::path folder = *home / ".gemini";
  std::optional<std::string> selected;
  if (auto settings = read_json_file(folder / "settings.json")) {
    const Json* candidate = nullptr;
    auto pointer = Json::json_pointer("/security/auth/selectedType");
    try {
      if (settings->contains(pointer)) candidate = &settings->at(pointer);
    } catch (const nlohmann::json::exception&) {
    }
    if (!candidate && settings->is_object())
      if (auto it = settings->find("selectedAuthType"); it != settings->end()) candidate = &*it;
    // A nested entry of another type still blocks the top-level one, and leaves `selected` empty.
    if (candidate && candidate->is_string()) selected = candidate->get<std::string>();
  }
  Json account = nullptr;
  // The account is extra information: without it the method is still reported, with a null
  // account.
  if (auto accounts = read_json_file(folder / "google_accounts.json"); accounts && accounts->is_object())
    if (auto it = accounts->find("active"); it != accounts->end() && it->is_string()) account = *it;
  if (selected) return Json{{"method", *selected}, {"account", account}};
  std::error_code ec;
  if (fs::is_regular_file(folder / "oauth_creds.json", ec)) return Json{{"method", "oauth-personal"}, {"account", account}};
  return nullptr;
}

Json antigravity_auth(const std::optional<fs::path>& home) {
  if (!home) return nullptr;
  std::error_code ec;
  fs::directory_iterator it(*home / ".gemini" / "antigravity-cli" / "log", ec);
  if (ec) return nullptr;
  struct Candidate {
    fs::file_time_type written;
    fs::path path;
  };
  std::vector<Candidate> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    size_t dot = name.rfind('.');
    // A dot at position 0 is refused, so ".log" is not a log, and the extension has to match in
    // lower case.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "log") continue;
    std::error_code time_ec;
    // On an error the time is the smallest possible value, which puts the file last.
    candidates.push_back({it->last_write_time(time_ec), it->path()});
  }
  // Latest first; equal times fall back to the path, so the order does not depend on how the
  // folder is listed.
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.written != b.written ? a.written > b.written : a.path > b.path;
  });
  constexpr std::string_view kMarker = "applyAuthResult: email=";
  for (size_t i = 0; i < candidates.size() && i < 20; ++i) {
    auto bytes = read_regular_file(candidates[i].path, 256u << 20);
    if (!bytes || !is_valid_utf8(*bytes)) continue;
    std::string_view text = *bytes;
    size_t sign_in = text.rfind(kMarker);
    std::optional<size_t> sign_out;
    for (const char* out : {"logged out", "Logged out", "Signed out", "logout succeeded", "Logout succeeded"})
      if (size_t at = text.rfind(out); at != std::string_view::npos) sign_out = std::max(sign_out.value_or(0), at);
    if (!sign_out && sign_in == std::string_view::npos) continue;
    // The later position in the text wins: a sign-in at 0 and "Signed out" at 40 mean signed out.
    // Returning here, not going on, keeps an older log from bringing back an account that has been
    // signed out.
    if (sign_in == std::string_view::npos || (sign_out && *sign_out >= sign_in)) return nullptr;
    std::string_view rest = text.substr(sign_in + kMarker.size());
    // If no separator follows, find_first_of() gives npos and the address runs to the end of the
    // log.
    std::string_view account = rest.substr(0, rest.find_first_of("\n\r ,"));
    if (account.empty()) return nullptr;
    return std::string(account);
  }
  return nullptr;
}

}  // namespace uvo
