#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/ssh/host_key.hpp"
#include "core/sshkeys/bcrypt_pbkdf.hpp"
#include "core/sshkeys/key.hpp"
#include "core/sshkeys/key_folder.hpp"
#include "core/sshkeys/openssh_key.hpp"
#include "core/sshkeys/ppk.hpp"
#include "core/sshkeys/wire.hpp"
#include "core/text/base64.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

using testing_support::make_key_pair;
using testing_support::program_output;
using testing_support::run_program;
using testing_support::TempDir;

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// "ssh-ed25519 AAAA..." without the comment.
std::string key_part(const std::string& line) {
  auto pair = split_key_line(line);
  return pair ? pair->first + " " + pair->second : "";
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::string hex(std::string_view bytes) {
  static const char d[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {d[c >> 4], d[c & 15]};
  return out;
}

TEST(BcryptPbkdf, MatchesPublishedVectors) {
  struct Case {
    std::string password, salt;
    uint32_t rounds;
    size_t length;
    std::string expected;
  };
  const Case cases[] = {
      {"password", "salt", 4, 32, "5bbf0cc293587f1c3635555c27796598d47e579071bf427e9d8fbe842aba34d9"},
      {"password", std::string(1, '\0'), 4, 16, "c12b566235eee04c212598970a579a67"},
      {std::string(1, '\0'), "salt", 4, 16, "6051be18c2f4f82cbf0efee5471b4bb9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hex(bcrypt_pbkdf(c.password, c.salt, c.rounds, c.length)), c.expected) << c.password;
}

TEST(KeyLines, FingerprintIgnoresSpacingAndComment) {
  TempDir dir;
  make_key_pair(dir / "k", "ed25519");
  std::string line = trimmed(dir.read("k.pub"));
  auto fp = public_key_fingerprint(line);
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->size(), 50u);
  std::string ours = *fp;
  std::string theirs = program_output({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", (dir / "k.pub").string()});
  EXPECT_NE(theirs.find(ours), std::string::npos) << theirs;
  auto pair = split_key_line(line);
  ASSERT_TRUE(pair);
  for (std::string variant : {"  " + line + "\r\n", pair->first + " " + pair->second + "  other comment",
                              pair->first + "\t" + pair->second})
    EXPECT_EQ(public_key_fingerprint(variant), fp) << variant;
  EXPECT_FALSE(public_key_fingerprint("ssh-foo " + pair->second));
  EXPECT_FALSE(public_key_fingerprint(pair->first + " " + pair->second.substr(0, 20) + "!!"));
}

TEST(KeyLines, SplitKeyLineFindsTypeAfterOptions) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"from=\"10.0.0.1\" ssh-ed25519 AAAAC3 me@host", std::pair<std::string, std::string>{"ssh-ed25519", "AAAAC3"}},
      {"ssh-ed25519", std::nullopt},
      {"# a comment line", std::nullopt},
      {"sk- DATA", std::pair<std::string, std::string>{"sk-", "DATA"}},
      {"\tecdsa-sha2-nistp256\tAAAAE2\r", std::pair<std::string, std::string>{"ecdsa-sha2-nistp256", "AAAAE2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_key_line(c.line), c.expected) << c.line;
  EXPECT_EQ(public_key_path("/k/id.pub"), std::filesystem::path("/k/id.pub.pub"));
}

TEST(KeyLines, CommentIsValidPrefixWithoutControlCharacters) {
  EXPECT_EQ(comment_text("ab\xff" "cd"), "ab");
  PublicKey key{"ssh-ed25519", "x", "one\ntwo\tthree\x7f"};
  std::string line = public_key_line(key);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_TRUE(line.ends_with(" one two three")) << line;
}

// Keys written by ssh-keygen in each format we read: the public key we take from the private
// key is the one ssh-keygen wrote beside it.
TEST(PrivateKeys, ReadsWhatSshKeygenWrites) {
  TempDir dir;
  struct Case {
    std::string type, format, passphrase;
  };
  const Case cases[] = {
      {"ed25519", "", ""},         {"ed25519", "", "secret pass"}, {"rsa", "", "pw-12345"},
      {"ecdsa", "", ""},           {"rsa", "PEM", ""},             {"rsa", "PEM", "pw-12345"},
      {"ecdsa", "PEM", "pw-12345"},      {"rsa", "PKCS8", "pw-12345"},         {"ecdsa", "PKCS8", ""},
      {"ed25519", "PKCS8", "pw-12345"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto path = dir / ("k" + std::to_string(n++));
    std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-t", c.type, "-N", c.passphrase, "-C", "me",
                                     "-f", path.string()};
    if (c.type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
    if (!c.format.empty()) argv.insert(argv.end(), {"-m", c.format});
    // Few key-derivation rounds in ssh-keygen's own format: the count is read from the file all
    // the same, and the sanitizer build pays dearly for each round.
    if (c.format.empty() && !c.passphrase.empty()) argv.insert(argv.end(), {"-a", "2"});
    if (c.format == "PKCS8" && c.type == "ed25519") {
      // ssh-keygen writes Ed25519 only in its own format; OpenSSL writes the PKCS#8 one.
      ASSERT_EQ(run_program({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-aes256", "-pass", "pass:pw-12345", "-out",
                             path.string()}),
                0);
      // OpenSSL's own public key (the last 32 bytes of its DER form) is the oracle here.
      std::string der = program_output({"/usr/bin/openssl", "pkey", "-in", path.string(), "-passin",
                                        "pass:pw-12345", "-pubout", "-outform", "DER"});
      ASSERT_GE(der.size(), 32u);
      std::string blob;
      put_string(blob, "ssh-ed25519");
      put_string(blob, der.substr(der.size() - 32));
      dir.write(path.filename().string() + ".pub", "ssh-ed25519 " + base64_encode(blob) + "\n");
    } else {
      ASSERT_EQ(run_program(argv), 0) << c.type << " " << c.format;
    }
    std::string expected = key_part(dir.read(path.filename().string() + ".pub"));
    std::optional<std::string> pass = c.passphrase.empty() ? std::nullopt : std::optional(c.passphrase);
    auto key = load_private_key(path, pass);
    ASSERT_TRUE(key) << c.type << " " << c.format << ": " << key.error();
    EXPECT_EQ(key_part(public_key_line(key->pub)), expected) << c.type << " " << c.format;
    if (pass) {
      auto locked = load_private_key(path, std::nullopt);
      ASSERT_FALSE(locked);
      EXPECT_NE(locked.error().find("encrypted"), std::string::npos);
      EXPECT_FALSE(load_private_key(path, std::string("wrong")));
    }
  }
}

TEST(PrivateKeys, ReadPublicKeyFallsBackToThePrivateKey) {
  TempDir dir;
  make_key_pair(dir / "plain", "ed25519");
  std::string expected = trimmed(dir.read("plain.pub"));
  std::filesystem::remove(dir / "plain.pub");
  EXPECT_EQ(read_public_key(dir / "plain", std::nullopt), expected);
  dir.write("plain.pub", "damaged\n");
  EXPECT_EQ(read_public_key(dir / "plain", std::nullopt), expected);

  make_key_pair(dir / "locked", "ed25519", "pw");
  std::filesystem::remove(dir / "locked.pub");
  auto refused = read_public_key(dir / "locked", std::nullopt);
  ASSERT_FALSE(refused);
  CommandError e = ssh_error_key(refused.error());
  EXPECT_STREQ(e.rudi, "ssh.key");
  EXPECT_NE(e.message.find("encrypted"), std::string::npos);
  EXPECT_TRUE(read_public_key(dir / "locked", std::string("pw")));
}

TEST(KeyGeneration, SshKeygenReadsOurKeys) {
  TempDir dir;
  for (std::string pass : {"", "correct horse"}) {
    std::string name = pass.empty() ? "plain" : "locked";
    auto info = generate_ed25519_key(dir.path() / "keys", name, pass, "me@here");
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->algorithm, "ssh-ed25519");
    EXPECT_EQ(info->encrypted, !pass.empty());
    EXPECT_EQ(info->comment, "me@here");
    auto path = dir.path() / "keys" / name;
    std::string text = dir.read("keys/" + name);
    EXPECT_TRUE(text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    EXPECT_TRUE(text.ends_with("-----END OPENSSH PRIVATE KEY-----\n"));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(text.find('\n', 36) - 36, 70u);  // the first Base64 line is full
    std::string derived = program_output({"/usr/bin/ssh-keygen", "-y", "-P", pass, "-f", path.string()});
    EXPECT_EQ(key_part(derived), key_part(info->public_line));
    EXPECT_EQ(trimmed(dir.read("keys/" + name + ".pub")), info->public_line);
    std::string fp = program_output({"/usr/bin/ssh-keygen", "-l", "-E", "sha256", "-f", path.string() + ".pub"});
    EXPECT_NE(fp.find(info->fingerprint), std::string::npos);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(path.string() + ".pub"), 0644u);
    if (!pass.empty()) {
      // ssh-keygen names the cipher and key derivation of an encrypted key.
      std::string wrong = program_output({"/usr/bin/ssh-keygen", "-y", "-P", "nope", "-f", path.string()});
      EXPECT_EQ(wrong, "");
      auto locked = load_private_key(path, std::nullopt);
      EXPECT_FALSE(locked);
    }
  }
  EXPECT_EQ(mode_of(dir.path() / "keys"), 0700u);
  auto listed = list_key_pairs(dir.path() / "keys");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].encrypted);  // "locked" before "plain"
  EXPECT_FALSE(listed[1].encrypted);
}

// Key files are only ever created: whatever is at the name first (a file, a link, a link to
// nothing) makes the write fail with "ssh.keyExists" and stays as it was.
TEST(KeyFiles, NewKeyFilesNeverOpenWhatIsThere) {
  TempDir dir;
  dir.write("taken", "theirs");
  std::filesystem::create_symlink(dir / "taken", dir / "link");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  for (std::string name : {"taken", "link", "dangling"}) {
    auto w = write_new_key_file(dir / name, "SECRET", 0600);
    ASSERT_FALSE(w) << name;
    EXPECT_STREQ(w.error().rudi, "ssh.keyExists") << name;
  }
  EXPECT_EQ(dir.read("taken"), "theirs");
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  ASSERT_TRUE(write_new_key_file(dir / "mine", "SECRET", 0600));
  EXPECT_EQ(std::filesystem::status(dir / "mine").permissions(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto missing = write_new_key_file(dir / "no/such/folder", "x", 0600);
  ASSERT_FALSE(missing);
  EXPECT_STREQ(missing.error().rudi, "io");
}

TEST(KeyGeneration, RefusesBadNamesAndExistingFiles) {
  TempDir dir;
  for (std::string bad : {"", ".hidden", "a b", "a/b", "a\\b", "ch\xc3\xa9"}) {
    auto r = generate_ed25519_key(dir.path(), bad, std::nullopt, "");
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().rudi, "ssh.keyName") << bad;
  }
  for (std::string good : {"-", "a..b", "Key_1.x-y"}) EXPECT_TRUE(valid_key_name(good)) << good;
  dir.write("only.pub", "x");
  std::filesystem::create_directory(dir / "folder");
  for (std::string taken : {"only", "folder"}) {
    auto r = generate_ed25519_key(dir.path(), taken, std::nullopt, "");
    ASSERT_FALSE(r);
    EXPECT_STREQ(r.error().rudi, "ssh.keyExists");
    EXPECT_EQ(r.error().message, (dir / taken).string() + " exists");
    EXPECT_EQ(r.error().detail, taken);
  }
  auto a = generate_ed25519_key(dir.path(), "a", std::nullopt, "");
  auto b = generate_ed25519_key(dir.path(), "b", std::nullopt, "");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->fingerprint, b->fingerprint);
  EXPECT_EQ(trimmed(dir.read("a.pub")).find(' ', 12), std::string::npos);  // no comment, no trailing space
  // A comment with a line break stays on the key's line.
  auto c = generate_ed25519_key(dir.path(), "c", std::nullopt, "one\ntwo");
  ASSERT_TRUE(c);
  EXPECT_EQ(dir.read("c.pub"), c->public_line + "\n");
  EXPECT_TRUE(c->public_line.ends_with(" one two"));
}

TEST(KeyFolder, ListsOnlyKeyPairs) {
  TempDir dir;
  make_key_pair(dir / "id_ed25519", "ed25519");
  make_key_pair(dir / "id_rsa", "rsa");
  std::filesystem::remove(dir / "id_rsa.pub");
  make_key_pair(dir / "B_key", "ed25519", "pw");
  std::string line = trimmed(dir.read("id_ed25519.pub"));
  dir.write("a_key", "garbage");
  dir.write("a_key.pub", line + " \r\n");
  std::filesystem::create_directory(dir / "work");
  dir.write("work.pub", line);
  dir.write("lone.pub", line);
  dir.write("team", "x");
  dir.write("team.PUB", line);
  dir.write("empty", "x");
  dir.write("empty.pub", "");
  for (auto name : {"known_hosts", "config", "authorized_keys"}) dir.write(name, line + "\n");
  auto listed = list_key_pairs(dir.path());
  std::vector<std::string> names;
  for (const auto& k : listed) names.push_back(std::filesystem::path(k.path).filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"B_key", "a_key", "id_ed25519"}));
  EXPECT_TRUE(listed[0].encrypted);
  EXPECT_FALSE(listed[1].encrypted);  // garbage is not "encrypted"
  EXPECT_EQ(listed[1].public_line, line);
  EXPECT_TRUE(list_key_pairs(dir / "missing").empty());
}

TEST(Ppk, PuttygenOpensOurExports) {
  TempDir dir;
  dir.write("pass", "export pass\n");
  for (std::string type : {"ed25519", "rsa", "ecdsa"}) {
    make_key_pair(dir / type, type);
    std::string expected = key_part(dir.read(type + ".pub"));
    auto key = load_private_key(dir / type, std::nullopt);
    ASSERT_TRUE(key);
    for (std::string pass : {"", "export pass"}) {
      auto text = encode_ppk(*key, pass);
      ASSERT_TRUE(text) << text.error();
      std::string file = type + (pass.empty() ? "-plain.ppk" : "-locked.ppk");
      dir.write(file, text->bytes());
      std::vector<std::string> argv = {"/usr/bin/puttygen", (dir / file).string(), "-O", "public-openssh"};
      if (!pass.empty()) argv.insert(argv.end(), {"--old-passphrase", (dir / "pass").string()});
      EXPECT_EQ(key_part(program_output(argv)), expected) << file;
      // And we read it back.
      auto back = decode_ppk_key(text->bytes(), pass.empty() ? std::nullopt : std::optional(pass));
      ASSERT_TRUE(back) << back.error();
      EXPECT_EQ(back->pub.blob, key->pub.blob);
    }
  }
  auto ed = load_private_key(dir / "ed25519", std::nullopt);
  std::string plain = encode_ppk(*ed, std::nullopt)->bytes();
  EXPECT_NE(plain.find("\nEncryption: none\n"), std::string::npos);
  EXPECT_NE(plain.find("\nPublic-Lines: 2\n"), std::string::npos);
  EXPECT_NE(plain.find("\nPrivate-Lines: 1\n"), std::string::npos);
  EXPECT_EQ(plain.find("Key-Derivation"), std::string::npos);
  std::string locked = encode_ppk(*ed, std::string("p"))->bytes();
  EXPECT_NE(locked.find("\nKey-Derivation: Argon2id\nArgon2-Memory: 8192\nArgon2-Passes: 21\n"
                        "Argon2-Parallelism: 1\nArgon2-Salt: "),
            std::string::npos);
  EXPECT_NE(locked, encode_ppk(*ed, std::string("p"))->bytes());  // fresh salt and padding
}

TEST(Ppk, ReadsWhatPuttygenWrites) {
  TempDir dir;
  dir.write("pass", "pw\n");
  struct Case {
    std::string type, version, pass;
  };
  const Case cases[] = {{"ed25519", "2", ""}, {"ed25519", "2", "pw"}, {"rsa", "3", "pw"},
                        {"ecdsa", "3", ""},   {"ed25519", "3", "pw"}, {"rsa", "2", "pw"}};
  int n = 0;
  for (const auto& c : cases) {
    std::string file = (dir / ("p" + std::to_string(n++) + ".ppk")).string();
    std::vector<std::string> argv = {"/usr/bin/puttygen", "-q", "-t", c.type, "-C", "made by puttygen", "-o", file,
                                     "--ppk-param", "version=" + c.version};
    if (c.type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
    argv.insert(argv.end(), {"--new-passphrase", c.pass.empty() ? "/dev/null" : (dir / "pass").string()});
    ASSERT_EQ(run_program(argv), 0);
    std::vector<std::string> pub = {"/usr/bin/puttygen", file, "-O", "public-openssh"};
    if (!c.pass.empty()) pub.insert(pub.end(), {"--old-passphrase", (dir / "pass").string()});
    std::string expected = key_part(program_output(pub));
    auto key = load_private_key(file, c.pass.empty() ? std::nullopt : std::optional(c.pass));
    ASSERT_TRUE(key) << c.type << " v" << c.version << ": " << key.error();
    EXPECT_EQ(key_part(public_key_line(key->pub)), expected);
    EXPECT_EQ(key->pub.comment, "made by puttygen");
    if (!c.pass.empty()) {
      EXPECT_NE(load_private_key(file, std::nullopt).error().find("encrypted"), std::string::npos);
      EXPECT_FALSE(load_private_key(file, std::string("wrong")));
    }
  }
}

TEST(Ppk, DsaAndDamagedKeysAreRefused) {
  TempDir dir;
  ASSERT_EQ(run_program({"/usr/bin/puttygen", "-q", "-t", "dsa", "-b", "1024", "-o", (dir / "d.ppk").string(),
                         "--new-passphrase", "/dev/null"}),
            0);
  auto dsa = load_private_key(dir / "d.ppk", std::nullopt);
  ASSERT_TRUE(dsa) << dsa.error();
  EXPECT_EQ(dsa->pub.algorithm, "ssh-dss");
  auto refused = encode_ppk(*dsa, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ssh-dss keys cannot go to .ppk");
  std::string text = dir.read("d.ppk");
  text[text.find("Private-MAC: ") + 14] ^= 1;
  EXPECT_FALSE(decode_ppk_key(text, std::nullopt));
  EXPECT_FALSE(decode_private_key("PuTTY-User-Key-File-3: ssh-ed25519\nPublic-Lines: 99999999\n", std::nullopt));
}

}  // namespace
}  // namespace uvo

namespace uvo {
namespace {

// Damaged files of every length and with flipped bytes are refused, never read past their end.
TEST(PrivateKeys, CutAndFlippedFilesAreRefused) {
  auto key = new_ed25519_key("c");
  ASSERT_TRUE(key);
  std::string openssh = encode_openssh_key(*key, std::string("pw"), 1)->bytes();
  std::string ppk = encode_ppk(*key, std::nullopt)->bytes();
  auto openssh_raw = base64_decode(openssh.substr(36, openssh.size() - 36 - 35));
  ASSERT_TRUE(openssh_raw);
  for (size_t cut = 0; cut < openssh_raw->size(); cut += 7) {
    std::string text = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64_encode(openssh_raw->substr(0, cut)) +
                       "\n-----END OPENSSH PRIVATE KEY-----\n";
    EXPECT_FALSE(decode_private_key(text, std::string("pw"))) << cut;
  }
  for (size_t cut = 0; cut < ppk.size(); cut += 5) EXPECT_FALSE(decode_private_key(ppk.substr(0, cut), std::nullopt)) << cut;
  for (size_t at = 40; at < ppk.size(); at += 9) {
    std::string flipped = ppk;
    flipped[at] ^= 1;
    EXPECT_FALSE(decode_ppk_key(flipped, std::nullopt)) << at << ": " << flipped;
  }
}

}  // namespace
}  // namespace uvo
