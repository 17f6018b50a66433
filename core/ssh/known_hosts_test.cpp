/*
 * Checks how host entries are looked up, added and removed, and how a recorded key shapes the
 * algorithm order and the fingerprint text. The tests write exact bytes into a temporary folder,
 * call the function and compare line numbers, decoded keys or the bytes left on disk. No state
 * passes between tests, though steps within one often reuse its files. The hashed-entry and
 * fingerprint tests run /usr/bin/ssh-keygen, so their expected values come from OpenSSH itself.
 */
#include "core/ssh/known_hosts.hpp"

#include <gtest/gtest.h>

#include "core/ssh/host_key.hpp"
#include "core/ssh/transport.hpp"
#include "core/text/base64.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

using testing_support::TempDir;

// Two real Ed25519 public keys (their base64 blobs).
const std::string kKeyA = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
const std::string kKeyB = "AAAAC3NzaC1lZDI1NTE5AAAAIB8mL2zPeJtW1lDzEk9sqLwQbbGGfYv8l3hA0QVbMJ0p";

// Overwrites the same "kh" file on each call, so one folder serves a whole table of cases. A
// failed lookup is reported here as well as returning an empty list; otherwise a case expecting no
// lines would pass on an error.
std::vector<size_t> lines_found(const TempDir& dir, const std::string& text, const std::string& host, uint16_t port) {
  dir.write("kh", text);
  auto found = find_host_entries(host, port, dir / "kh");
  EXPECT_TRUE(found) << (found ? "" : found.error());
  std::vector<size_t> out;
  if (found)
    for (const auto& e : *found) out.push_back(e.line);
  return out;
}

TEST(KnownHosts, FindsEntriesByHostAndPort) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    std::string host;
    uint16_t port;
    std::vector<size_t> lines;
  };
  // Starts with a space, so a case only puts its host field in front.
  const std::string a = " ssh-ed25519 " + kKeyA;
  const std::vector<Case> cases = {
      {"plain host on port 22", "h" + a + "\n", "h", 22, {1}},
      {"plain host is not found on another port", "h" + a + "\n", "h", 2222, {}},
      {"bracketed form for another port", "[h]:2222" + a + "\n", "h", 2222, {1}},
      {"bracketed :22 is not the bare host", "[h]:22" + a + "\n", "h", 22, {}},
      {"case is not folded", "Example.COM" + a + "\n", "example.com", 22, {}},
      {"one of a list of hosts", "x,h,y" + a + "\n", "h", 22, {1}},
      {"comments and blank lines count as lines", "# note\n\nh" + a + "\n", "h", 22, {3}},
      {"marker lines never match and hide nothing", "@revoked h" + a + "\n@cert-authority h" + a + "\nh" + a + "\n", "h", 22, {3}},
      {"wildcards are literal", "*" + a + "\n", "h", 22, {}},
      {"CRLF line ends read the same", "h" + a + "\r\nh ssh-ed25519 " + kKeyB + "\r\n", "h", 22, {1, 2}},
      {"a comment after the key is ignored", "h" + a + " someone@somewhere\n", "h", 22, {1}},
      {"a tab is no separator", "h\tssh-ed25519\t" + kKeyA + "\n", "h", 22, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines_found(dir, c.text, c.host, c.port), c.lines);
  }
}

TEST(KnownHosts, ABrokenKeyOnAMatchingLineFailsTheLookup) {
  TempDir dir;
  // Two spaces make an empty field, so the third field is the type name, not a key.
  dir.write("kh", "h ssh-ed25519 " + kKeyA + "\nh  ssh-ed25519 " + kKeyA + "\n");
  EXPECT_FALSE(find_host_entries("h", 22, dir / "kh"));
  EXPECT_TRUE(find_host_entries("other", 22, dir / "kh"));
}

TEST(KnownHosts, ForeignBytesOnlyDoubtTheHostTheirLineIsAbout) {
  TempDir dir;
  // The byte 0xE9 followed by a line feed is not valid UTF-8. It stands once in a comment line and
  // once on the line of "other", so only the lookup of "other" may fail.
  dir.write("kh", "# caf\xe9\nother ssh-ed25519 " + kKeyB + " caf\xe9\nh ssh-ed25519 " + kKeyA + "\n");
  auto found = find_host_entries("h", 22, dir / "kh");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  EXPECT_FALSE(find_host_entries("other", 22, dir / "kh"));
  EXPECT_TRUE(find_host_entries("new", 22, dir / "kh"));
}

TEST(KnownHosts, HashedEntriesWrittenByOpenSshMatch) {
  TempDir dir;
  dir.write("kh", "h ssh-ed25519 " + kKeyA + "\n[h]:2222 ssh-ed25519 " + kKeyB + "\n");
  ASSERT_EQ(testing_support::run_program({"/usr/bin/ssh-keygen", "-q", "-H", "-f", (dir / "kh").string()}), 0);
  // Makes sure the names really were hashed; were they still plain, the lookups below would pass
  // without testing hashes.
  ASSERT_EQ(dir.read("kh").rfind("|1|", 0), 0u);
  auto on22 = find_host_entries("h", 22, dir / "kh");
  auto on2222 = find_host_entries("h", 2222, dir / "kh");
  ASSERT_TRUE(on22 && on2222);
  ASSERT_EQ(on22->size(), 1u);
  ASSERT_EQ(on2222->size(), 1u);
  EXPECT_EQ(base64_encode((*on22)[0].blob), kKeyA);
  EXPECT_EQ(base64_encode((*on2222)[0].blob), kKeyB);
  EXPECT_TRUE(find_host_entries("other", 22, dir / "kh")->empty());
}

TEST(KnownHosts, UnreadableFilesMakeTheHostDoubtfulNotUnknown) {
  TempDir dir;
  KnownHostsFiles files{dir / "app", dir / "user"};
  dir.write("app", "h ssh-ed25519 " + kKeyA + "\n");
  // The "!" is outside the base64 alphabet, so this matching line holds a key that cannot be
  // decoded.
  dir.write("user", "h ssh-ed25519 broken!\n");
  auto keys = known_host_keys(files, "h", 22);
  EXPECT_EQ(keys.blobs.size(), 1u);  // the other file is still read
  EXPECT_TRUE(keys.doubtful);
  // A missing file or a folder in its place is simply empty.
  std::filesystem::remove(dir / "user");
  std::filesystem::create_directory(dir / "user");
  EXPECT_FALSE(known_host_keys(files, "h", 22).doubtful);
  EXPECT_FALSE(known_host_keys({dir / "missing", std::nullopt}, "h", 22).doubtful);
}

TEST(KnownHosts, LearningAppendsALineThroughARewrite) {
  TempDir dir;
  auto blob = *base64_decode(kKeyA);
  auto file = dir / "ssh" / "deeper" / "known_hosts";
  ASSERT_TRUE(learn_host_key("h", 2222, blob, file));
  EXPECT_EQ(dir.read("ssh/deeper/known_hosts"), "\n[h]:2222 ssh-ed25519 " + kKeyA + "\n");
  dir.write("unterminated", "x ssh-ed25519 " + kKeyB);
  ASSERT_TRUE(learn_host_key("h", 22, blob, dir / "unterminated"));
  // Here the leading line feed ends the unterminated last line; without it the new entry would be
  // glued to the old key.
  EXPECT_EQ(dir.read("unterminated"), "x ssh-ed25519 " + kKeyB + "\nh ssh-ed25519 " + kKeyA + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "unterminated.tmp"));
}

TEST(KnownHosts, ForgettingRemovesTheHostsLinesAndKeepsTheUsersFileAside) {
  TempDir dir;
  KnownHostsFiles files{dir / "app", dir / "user"};
  const std::string a = " ssh-ed25519 " + kKeyA;
  dir.write("app", "\nh" + a + "\n");
  // The line "h,other" goes as a whole, so "other" loses this entry too. "[h]:2222" is another
  // host text and stays.
  dir.write("user", "# mine\r\nh,other" + a + "\r\n[h]:2222" + a + "\r\nkeep" + a + "\r\n");
  auto count = forget_host_key(files, "h", 22);
  ASSERT_TRUE(count);
  // One entry from each file. The blank line that also disappears from "app" is not counted.
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(dir.read("app"), "");
  // The rewrite turns CRLF into LF on the lines it keeps, while the copy set aside keeps the
  // original bytes.
  EXPECT_EQ(dir.read("user"), "# mine\n[h]:2222" + a + "\nkeep" + a + "\n");
  EXPECT_EQ(dir.read("user.uvo-rudi.old"), "# mine\r\nh,other" + a + "\r\n[h]:2222" + a + "\r\nkeep" + a + "\r\n");

  // Nothing recorded: nothing touched, no backup written.
  std::filesystem::remove(dir / "user.uvo-rudi.old");
  EXPECT_EQ(*forget_host_key(files, "nobody", 22), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "user.uvo-rudi.old"));

  // A file whose lookup fails is left alone.
  dir.write("user", "h ssh-ed25519 broken!\n");
  // The failed lookup counts as nothing removed, not as an error of the call.
  EXPECT_EQ(*forget_host_key(files, "h", 22), 0u);
  EXPECT_EQ(dir.read("user"), "h ssh-ed25519 broken!\n");
}

TEST(HostKeyOrder, RecordedAlgorithmsComeFirst) {
  // Builds the start of a key blob: a four-byte big-endian length, then the name. Only the last
  // length byte is set, which is enough for names under 256 bytes: "ssh-ed25519" gives 0, 0, 0,
  // 11. The "rest" is no real key data, so the order may depend on the name alone.
  auto blob_of = [](const std::string& name) {
    std::string b(4, '\0');
    b[3] = char(name.size());
    return b + name + "rest";
  };
  using V = std::vector<std::string>;
  const V def = {"ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                 "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  EXPECT_EQ(host_key_algorithm_order({}), def);
  EXPECT_EQ(host_key_algorithm_order({blob_of("ssh-ed25519")}), def);
  EXPECT_EQ(host_key_algorithm_order({blob_of("ecdsa-sha2-nistp384")}),
            (V{"ecdsa-sha2-nistp384", "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp521",
               "rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"}));
  // One RSA key can sign with three algorithms, so all three move to the front in their default
  // order. The repeated blob adds nothing.
  EXPECT_EQ(host_key_algorithm_order({blob_of("ssh-rsa"), blob_of("ssh-rsa")}),
            (V{"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa", "ssh-ed25519", "ecdsa-sha2-nistp256",
               "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521"}));
  // An algorithm outside the default list is not added and moves nothing.
  EXPECT_EQ(host_key_algorithm_order({blob_of("ssh-dss")}), def);
}

TEST(HostKeyInfo, FingerprintIsOpenSshsText) {
  TempDir dir;
  testing_support::make_key_pair(dir / "k", "ed25519");
  std::string pub = dir.read("k.pub");
  // "ssh-ed25519 " is 12 characters long, so the base64 field runs from offset 12 to the next
  // space.
  std::string b64 = pub.substr(12, pub.find(' ', 12) - 12);
  // ssh-keygen -l prints "256 SHA256:... comment (ED25519)".
  std::string line = testing_support::program_output({"/usr/bin/ssh-keygen", "-l", "-f", (dir / "k.pub").string()});
  auto info = host_key_info(*base64_decode(b64));
  EXPECT_EQ(info.algorithm, "ssh-ed25519");
  // "SHA256:" is 7 characters and a 32-byte digest is 43 in base64 without its padding, together
  // 50.
  EXPECT_EQ(info.fingerprint.size(), 50u);
  EXPECT_NE(line.find(info.fingerprint), std::string::npos) << line;
}

}  // namespace
}  // namespace uvo
