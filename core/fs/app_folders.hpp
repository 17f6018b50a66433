#pragma once
// The four folders under the application-data folder that start-up hands out once: the
// hot-exit session folder, the large-document sessions inside it, the line-index cache and the
// local history. Each is set once (a later store is ignored) and read from any thread; until it
// is set its users fail ("no session folder", "no history folder") or skip the cache.

#include <filesystem>
#include <optional>

namespace uvo {

enum class AppFolder { Session, LargeSessions, LineIndexCache, History };

// True when this call stored the folder; false when it was set already.
bool store_app_folder(AppFolder which, std::filesystem::path folder);

std::optional<std::filesystem::path> app_folder(AppFolder which);

}  // namespace uvo
