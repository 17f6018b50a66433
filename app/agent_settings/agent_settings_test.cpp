#include "app/agent_settings/agent_settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace uvo {
namespace {
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

TEST(AgentSettings, KeyEntriesAndProviderIds) {
  EXPECT_EQ(api_key_entry("openai"), "ai/openai/key");
  EXPECT_EQ(api_key_entry("custom:lab"), "ai/custom/lab/key");
  EXPECT_EQ(provider_ids(std::nullopt), (Strings{"anthropic", "openai", "gemini", "xai"}));
  EXPECT_EQ(provider_ids(Strings{"custom:a", "openai", "ab", "custom:a", "custom"}),
            (Strings{"anthropic", "openai", "gemini", "xai", "custom:a", "custom:a"}));
}

class Antigravity : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/uvo-agy-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    file_ = fs::path(home_) / ".gemini" / "config" / "mcp_config.json";
  }
  void TearDown() override { fs::remove_all(home_); }
  void put(const std::string& text) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_) << text;
  }
  std::string get() {
    std::ifstream in(file_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::string home_;
  fs::path file_;
  McpStatus on{true, 47821, "http://127.0.0.1:47821/mcp", "tok"};
  McpStatus off{};
};

TEST_F(Antigravity, ChecksAndWritesTheEntry) {
  EXPECT_EQ(antigravity_config(off, "main", false, home_), false);
  EXPECT_FALSE(fs::exists(fs::path(home_) / ".gemini"));  // checking creates nothing
  put("  \n");
  EXPECT_EQ(antigravity_config(off, "main", false, home_), false);

  put(R"({"z": 1, "mcpServers": {"other": {"url": "x"}}})");
  auto off_write = antigravity_config(off, "main", true, home_);
  ASSERT_FALSE(off_write);
  EXPECT_EQ(off_write.error().message, "The MCP server is off.");

  ASSERT_EQ(antigravity_config(on, "w-1", true, home_), true);
  EXPECT_EQ(get(), R"({
  "mcpServers": {
    "other": {
      "url": "x"
    },
    "uvo-code": {
      "headers": {
        "Authorization": "Bearer tok",
        "X-Uvocode-Window": "w-1"
      },
      "url": "http://127.0.0.1:47821/mcp"
    }
  },
  "z": 1
})");
  struct stat st {};
  ::stat(file_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(antigravity_config(off, "main", false, home_), true);

  put(R"({"mcpServers": [1, 2]})");
  ASSERT_EQ(antigravity_config(on, "main", true, home_), true);
  EXPECT_EQ(get().find("[1"), std::string::npos);
  put(R"({"mcpServers": {"uvo-code": null}})");
  EXPECT_EQ(antigravity_config(off, "main", false, home_), true);
}

TEST_F(Antigravity, LeavesFilesItCannotUseAlone) {
  auto no_home = antigravity_config(on, "main", true, std::nullopt);
  ASSERT_FALSE(no_home);
  EXPECT_STREQ(no_home.error().rudi, "agent");
  EXPECT_EQ(no_home.error().message, "No home folder.");
  EXPECT_EQ(antigravity_config(on, "main", false, std::nullopt).error().message, "No home folder.");

  put("{not json");
  for (bool write : {false, true}) {
    auto r = antigravity_config(on, "main", write, home_);
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().rudi, "agent");
    EXPECT_EQ(r.error().message.rfind(file_.string() + " is not valid JSON: ", 0), 0u);
  }
  EXPECT_EQ(get(), "{not json");

  put("\xff\xfe{}");
  EXPECT_FALSE(antigravity_config(on, "main", true, home_));
  EXPECT_EQ(get(), "\xff\xfe{}");
  fs::remove(file_);
  fs::create_directory(file_);  // unreadable as a file: nothing is written in its place
  auto r = antigravity_config(on, "main", true, home_);
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().rudi, "io");
  EXPECT_TRUE(fs::is_directory(file_));
}

}  // namespace
}  // namespace uvo
