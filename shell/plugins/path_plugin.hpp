#pragma once
// The "path" plugin's operations on Linux paths, as the page calls them: join, normalize,
// resolve, dirname, basename, extname, is_absolute and resolve_directory (the user's and the
// application's folders by name).

#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "core/error/command_error.hpp"

namespace uvo {

// `args` is the call's JSON arguments record; the answer is the command's JSON reply.
Result<nlohmann::ordered_json> path_plugin_call(std::string_view command,
                                                const nlohmann::ordered_json& args);

}  // namespace uvo
