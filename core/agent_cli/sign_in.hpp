#pragma once
// What the Gemini and Antigravity command-line tools leave on disk about their sign-in, read
// without starting them. Both answer null when nothing usable is found; neither fails.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace uvo {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// {"method", "account" or null}, or null: from GEMINI_API_KEY / GOOGLE_API_KEY, then the tool's
// settings, accounts and credentials files in "<home>/.gemini".
nlohmann::ordered_json gemini_auth(const EnvLookup& env, const std::optional<std::filesystem::path>& home);

// The e-mail address of the last sign-in in the Antigravity tool's logs, unless a sign-out
// followed it; null otherwise.
nlohmann::ordered_json antigravity_auth(const std::optional<std::filesystem::path>& home);

}  // namespace uvo
