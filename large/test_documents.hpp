#pragma once
// Test helpers over open documents: one opened and indexed to its end, and its whole text.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "large/open_document.hpp"
#include "tests/support/waiting.hpp"

namespace uvo::large::testing {

// Opens `file` (its session folder under `root`) and waits, up to the hang limit, for the index to
// finish.
inline std::shared_ptr<LargeSession> open_indexed(const std::filesystem::path& file,
                                                  std::optional<std::filesystem::path> root) {
  auto session = *open_document(file, std::move(root));
  EXPECT_TRUE(testing_support::eventually([&] { return document_status(*session).complete; }))
      << file << " was never indexed";
  return session;
}

inline std::string document_text(LargeSession& session) {
  return *text_of_range(session, 0, UINT64_MAX / 2);
}

}  // namespace uvo::large::testing
