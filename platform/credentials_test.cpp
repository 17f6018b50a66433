#include "platform/credentials.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "tests/support/private_keyring.hpp"

namespace uvo {
namespace {
namespace fs = std::filesystem;
using testing_support::PrivateKeyring;

// Restores the variables a test points at its own folders.
class SavedEnv {
 public:
  explicit SavedEnv(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~SavedEnv() {
    for (auto& [n, v] : saved_) v ? setenv(n, v->c_str(), 1) : unsetenv(n);
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// One test: libsecret keeps its bus connection for the process, so the unavailable store is
// tried before the real one.
TEST(Credentials, StoreReadDeleteAndUnavailable) {
  SavedEnv env({"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY"});
  char tmpl[] = "/tmp/uvo-cred-XXXXXX";
  fs::path home(::mkdtemp(tmpl));
  {
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
    unsetenv("DISPLAY");
    // No Secret Service: the secret is kept for this run only, and the caller is told so.
    EXPECT_FALSE(secret_keyring_running());
    EXPECT_EQ(secret_set("Uvo Rudi", "agent/mcp-token", "x"), SecretKept::Session);
    EXPECT_EQ(secret_get("Uvo Rudi", "agent/mcp-token"), "x");
    EXPECT_EQ(secret_get("Other", "agent/mcp-token"), std::nullopt);
    EXPECT_EQ(secret_set("Uvo Rudi", "agent/other", std::string(1281, 'b')), SecretKept::Not);
    EXPECT_EQ(secret_get("Uvo Rudi", "agent/other"), std::nullopt);
    secret_delete("Uvo Rudi", "agent/mcp-token");
    EXPECT_EQ(secret_get("Uvo Rudi", "agent/mcp-token"), std::nullopt);
    // Nothing may have been written in the clear anywhere under the home folder.
    EXPECT_TRUE(fs::is_empty(home));

    PrivateKeyring keyring;
    ASSERT_TRUE(keyring.start(home)) << "no private gnome-keyring";
    EXPECT_TRUE(secret_keyring_running());

    EXPECT_EQ(secret_set("Uvo Rudi", "agent/mcp-token", "x"), SecretKept::Keyring);
    EXPECT_EQ(secret_get("Uvo Rudi", "agent/mcp-token"), "x");
    EXPECT_EQ(secret_get("Other", "agent/mcp-token"), std::nullopt);  // services stay apart
    secret_set("Uvo Rudi", "agent/mcp-token", "replaced é");
    EXPECT_EQ(secret_get("Uvo Rudi", "agent/mcp-token"), "replaced é");

    // 1,280 UTF-16 units are kept; one more leaves the earlier value.
    std::string at_limit(1278, 'a');
    at_limit += "\xF0\x9F\x98\x80";  // a surrogate pair: two units
    secret_set("Uvo Rudi", "ssh/c1/password", at_limit);
    EXPECT_EQ(secret_get("Uvo Rudi", "ssh/c1/password"), at_limit);
    secret_set("Uvo Rudi", "ssh/c1/password", std::string(1281, 'b'));
    EXPECT_EQ(secret_get("Uvo Rudi", "ssh/c1/password"), at_limit);

    std::string long_name(514, 'n');
    secret_set("Uvo Rudi", long_name, "v");
    EXPECT_EQ(secret_get("Uvo Rudi", long_name), std::nullopt);
    std::string max_name(513, 'n');
    secret_set("Uvo Rudi", max_name, "v");
    EXPECT_EQ(secret_get("Uvo Rudi", max_name), "v");

    secret_delete("Uvo Rudi", "agent/mcp-token");
    EXPECT_EQ(secret_get("Uvo Rudi", "agent/mcp-token"), std::nullopt);
    secret_delete("Uvo Rudi", "agent/mcp-token");  // a missing entry is no failure
    EXPECT_EQ(secret_get("Uvo Rudi", "ssh/c1/password"), at_limit);
  }
  fs::remove_all(home);
}

TEST(Credentials, ExpandHome) {
  std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("HOME", "/home/ana", 1);
  EXPECT_EQ(expand_home("~/.ssh/id_ed25519"), "/home/ana/.ssh/id_ed25519");
  EXPECT_EQ(expand_home("~/"), "/home/ana");
  EXPECT_EQ(expand_home("~//etc/x"), "/etc/x");
  EXPECT_EQ(expand_home("~"), "~");
  EXPECT_EQ(expand_home("~ana/x"), "~ana/x");
  EXPECT_EQ(expand_home(""), "");
  EXPECT_EQ(expand_home("/abs/~/x"), "/abs/~/x");
  setenv("HOME", old.c_str(), 1);
}

}  // namespace
}  // namespace uvo
