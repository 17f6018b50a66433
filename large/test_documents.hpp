#pragma once
// Test helpers over open documents: one opened and indexed to its end, and its whole text.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "large/open_document.hpp"

namespace uvo::large::testing {

// Opens `file` (its session folder under `root`) and waits up to 10 s for the index to finish.
inline std::shared_ptr<LargeSession> open_indexed(const std::filesystem::path& file,
                                                  std::optional<std::filesystem::path> root) {
  auto session = *open_document(file, std::move(root));
  for (int i = 0; i < 2000 && !document_status(*session).complete; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return session;
}

inline std::string document_text(LargeSession& session) {
  return *text_of_range(session, 0, UINT64_MAX / 2);
}

}  // namespace uvo::large::testing
