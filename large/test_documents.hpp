#pragma once
// Test helpers over open documents: one opened and indexed to its end, and its whole text.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// A child process that edits a document (tests/support/test_process.hpp): the environment that
// names the document to it, and the document it then opens.
inline std::vector<std::string> editor_child_env(const std::filesystem::path& file,
                                                 const std::filesystem::path& root) {
  return {"UVO_EDITOR_FILE=" + file.string(), "UVO_EDITOR_ROOT=" + root.string()};
}
inline std::shared_ptr<LargeSession> open_editor_child_document() {
  const char* file = std::getenv("UVO_EDITOR_FILE");
  const char* root = std::getenv("UVO_EDITOR_ROOT");
  if (!file || !root) {
    ADD_FAILURE() << "a document editing child started without its document";
    ::_exit(2);
  }
  return open_indexed(file, root);
}

inline std::string document_text(LargeSession& session) {
  return *text_of_range(session, 0, UINT64_MAX / 2);
}

}  // namespace uvo::large::testing
