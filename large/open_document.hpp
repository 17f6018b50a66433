#pragma once
// Opening a local file as a large-file session: repairs what an interrupted save left beside
// the file, opens it, fingerprints it, finds a ready index (handed in or cached) and starts the
// index job.

#include <filesystem>
#include <memory>
#include <optional>

#include "large/session.hpp"

namespace uvo::large {

inline constexpr IndexConfig kLocalIndexConfig{};

Io<std::shared_ptr<LargeSession>> open_document(const std::filesystem::path& path,
                                                std::optional<std::filesystem::path> journal_root,
                                                std::optional<LineIndex> index = std::nullopt);

}  // namespace uvo::large
