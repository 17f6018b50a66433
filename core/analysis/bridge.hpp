#pragma once
// The PHP bridge of an analysis package: the script's argument list, its remote forms (the
// code travels inside the command line, compressed when the server's PHP can inflate it), the
// private local copy it runs from, and the reading of its answer between two markers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/command_error.hpp"

namespace uvo {

inline constexpr std::string_view kBridgeMarker = "@@UVO@@";

uint64_t fnv1a64(std::string_view bytes);
// Without leading byte-order marks and white space, and without a lower-case "<?php".
std::string_view strip_php_open_tag(std::string_view script);
// "-d", "display_errors=stderr", the script (path or "-r" code), the action, the parameters.
std::vector<std::string> bridge_args(const std::string& first, const std::string& action,
                                     const std::string& params_base64);
// "eval(gzinflate(base64_decode('...')));" over raw DEFLATE level 9, or the plain form.
std::string bridge_remote_code(std::string_view script, bool compressed);
// The Base64 of the parameters' compact JSON (null when absent).
std::string bridge_params(const nlohmann::ordered_json& params);

// The value between the last two markers of standard output, when it reads as one JSON value.
std::optional<nlohmann::ordered_json> bridge_reply(std::string_view stdout_text);
// The last 1500 bytes of the trimmed text, starting at a character boundary.
std::string bridge_tail(std::string_view text);

// The script's copy in `folder`, a private folder of this user (created 0700; refused when it
// is a link, another user's, or open to others). The copy is named by the script's hash and
// rewritten whenever it is not exactly the script, so nothing else can be run in its place.
Result<std::filesystem::path> bridge_script_file(const std::filesystem::path& folder,
                                                 std::string_view script);

}  // namespace uvo
