/*
 * Tests the import of OpenSSH and Bitvise settings and the helpers that put a key into
 * authorized_keys. Many tests walk a table of inputs with the expected result beside each; the
 * host import is also compared with the ssh program, which must exist at /usr/bin/ssh. Files go
 * into a TempDir, whose home folder is passed to openssh_hosts in place of the user's own. Bitvise
 * profiles are built byte by byte from a ProfileSpec, so a case can break one field and keep the
 * rest valid.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "core/sshkeys/authorized_keys.hpp"
#include "core/sshkeys/bitvise.hpp"
#include "core/sshkeys/openssh_config.hpp"
#include "core/sshkeys/wire.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

using testing_support::TempDir;

// One host as openssh_hosts should list it. An empty user means the configuration sets none, and
// identity holds the path as written there, "~" included.
struct Expected {
  std::string name, host;
  uint16_t port;
  std::string user;
  std::optional<std::string> identity, jump;
};

// Compares position by position, so the order of the hosts counts too. The size ASSERT returns
// before the loop could index past the shorter list; it leaves this helper alone, and the caller
// goes on with its next configuration.
void expect_hosts(const std::string& config, const std::vector<Expected>& expected) {
  auto hosts = openssh_hosts(config);
  ASSERT_EQ(hosts.size(), expected.size()) << config;
  for (size_t i = 0; i < hosts.size(); ++i) {
    SCOPED_TRACE(config);
    EXPECT_EQ(hosts[i].name, expected[i].name);
    EXPECT_EQ(hosts[i].host, expected[i].host);
    EXPECT_EQ(hosts[i].port, expected[i].port);
    EXPECT_EQ(hosts[i].user, expected[i].user);
    EXPECT_EQ(hosts[i].identity_file, expected[i].identity);
    EXPECT_EQ(hosts[i].jump, expected[i].jump);
  }
}

// Names without wildcards or "!" become hosts in order of appearance, and the first value found
// for a setting stays. In the case with two blocks for a, the first gives port 1 and the second
// still adds user z, while b takes port 2 and z from the second.
TEST(OpenSshConfig, ResolvesAliases) {
  struct Case {
    std::string config;
    std::vector<Expected> hosts;
  };
  // Ports that are no number or out of range (abc, 70000, -1) leave 22, while +2222 reads as 2222
  // and 0 is kept. ProxyJump NONE means no jump. %h in HostName becomes the alias and the result
  // is put in lower case, so %h.Example for a gives a.example, but %r in User stays as written.
  // These calls pass no home folder, and their Include lines add no hosts.
  const std::vector<Case> cases = {
      {"Host *\n  User x\nHost *.example ?ab\n", {}},
      {"Host web db\n  HostName 10.0.0.5\n  Port 2200\n",
       {{"web", "10.0.0.5", 2200, "", {}, {}}, {"db", "10.0.0.5", 2200, "", {}, {}}}},
      {"Host !old web\n  User u\n", {{"web", "web", 22, "u", {}, {}}}},
      {"User first\nHost a\n  User second\n", {{"a", "a", 22, "first", {}, {}}}},
      {"Host a\n  Port 1\nHost a b\n  Port 2\n  User z\n", {{"a", "a", 1, "z", {}, {}}, {"b", "b", 2, "z", {}, {}}}},
      {"Host a\n Port abc\nHost b\n Port 70000\nHost c\n Port -1\nHost d\n Port +2222\nHost e\n Port=0\n",
       {{"a", "a", 22, "", {}, {}},
        {"b", "b", 22, "", {}, {}},
        {"c", "c", 22, "", {}, {}},
        {"d", "d", 2222, "", {}, {}},
        {"e", "e", 0, "", {}, {}}}},
      {"Host a\n ProxyJump NONE\nHost b\n ProxyJump a\nHost c\n ProxyJump u@j:2,k\n",
       {{"a", "a", 22, "", {}, {}}, {"b", "b", 22, "", {}, "a"}, {"c", "c", 22, "", {}, "u@j:2,k"}}},
      {"Match host x\n  User nobody\nHost a\n", {{"a", "a", 22, "", {}, {}}}},
      {"Host a\n  IdentityFile \"~/.ssh/my key\"\n  IdentityFile ~/.ssh/second\n",
       {{"a", "a", 22, "", "~/.ssh/my key", {}}}},
      // The host name as ssh settles it: in lower case.
      {"Host Web web\n", {{"Web", "web", 22, "", {}, {}}, {"web", "web", 22, "", {}, {}}}},
      {"Host a\n  HostName %h.Example\n", {{"a", "a.example", 22, "", {}, {}}}},
      {"Host a\r\n  User  =  ==u # not a comment\r\n  Compression\n  # comment\n  Include other.conf\n",
       {{"a", "a", 22, "u # not a comment", {}, {}}}},
      {"Include ~/.ssh/extra\nHost a\n\tHostName h.example\n\tUser %r", {{"a", "h.example", 22, "%r", {}, {}}}},
  };
  for (const auto& c : cases) expect_hosts(c.config, c.hosts);
  auto blocks = parse_ssh_config("Host !old web\n  User u\n");
  EXPECT_EQ(ssh_config_value(blocks, "old", "user"), std::nullopt);
  EXPECT_EQ(ssh_config_value(blocks, "web", "user"), "u");
}

TEST(OpenSshConfig, PatternsMatchBytesWithTheirCaseAsOpenSshsHostLinesDo) {
  struct Case {
    std::string pattern, text;
    bool matches;
  };
  const Case cases[] = {{"*", "", true},           {"*.example", "A.EXAMPLE", false}, {"?b", "ab", true},
                        {"Staging", "staging", false}, {"*.Example", "a.Example", true},
                        {"?b", "b", false},        {"a*b*c", "axxbyyc", true},       {"a*b*c", "axxbyy", false},
                        {"??", "\xc3\xa9", true},  {"*a*a*a*a*a*a*b", std::string(200, 'a'), false}};
  for (const auto& c : cases) EXPECT_EQ(ssh_pattern_match(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
}

// Each imported host against what OpenSSH's own client resolves for the alias (`ssh -G`), over
// configurations with Include files, keys that are missing, jump hosts and names that differ only
// in case. "~" stands for the test's home on both sides.
TEST(OpenSshConfig, ImportedHostsAreWhatSshResolves) {
  TempDir dir;
  const std::string d = dir.path().string();
  // Two keys exist under the test's home. id_here is named by a configuration, while id_ed25519 is
  // one of the names ssh tries when no IdentityFile is set. missing_key and gone are left without
  // a file.
  dir.write("home/.ssh/id_here", "key");
  dir.write("home/.ssh/id_ed25519", "key");
  dir.write("inc/a.conf", "Host fromincl\n  HostName incl.example\n  User inc\n");
  dir.write("inc/b.conf", "Host second\n  Port 2201\n");
  // Port 7 stands before the first Host line, so it belongs to the block that includes this file.
  dir.write("inner.conf", "Port 7\nHost hidden\n  User never\n");
  const std::vector<std::string> configs = {
      "Include " + d + "/inc/*.conf\nHost top\n  HostName top.example\n",
      "Host Staging\n  HostName stage.example\n  IdentityFile ~/.ssh/missing_key\n  IdentityFile ~/.ssh/id_here\n"
      "Host staging\n  User deploy\n  Port 2222\n",
      "Host viajump\n  ProxyJump admin@bastion.example:2200\nHost chain\n  ProxyJump a,b\n  IdentityFile ~/.ssh/gone\n",
      "Host a\n  Include " + d + "/inner.conf\n  User after\nHost b hidden\n  User bee\n",
      "Host *.example web\n  User star\nHost web\n  User second\n  Port 2022\nHost !web *\n  Port 2023\n",
      // Match blocks, decided as ssh decides them: against the host name so far, the alias, the
      // user so far and this computer's user; "final" reads the files again with the host name.
      "Match all\n  User everyone\nHost a\n  User own\n",
      "Host a b\n  HostName real.example\nMatch host real.example\n  Port 2201\nMatch originalhost b\n"
      "  User bee\nMatch host a\n  Port 2299\nHost c\nMatch host C,!d\n  User sea\n",
      "Host a\n  User u1\nMatch user u1\n  Port 2202\nMatch localuser " + testing_support::current_user() +
          "\n  ProxyJump jumper\nMatch !localuser " + testing_support::current_user() + "\n  HostName never\n"
          "Host b\nMatch user u*,!u1 !user x\n  Port 2206\n",
      "Host a\n  HostName A.Example\nMatch final host a.example\n  User fin\nHost a.example\n  Port 2203\n"
      "Match canonical\n  ProxyJump later\nHost b\nMatch !final\n  Port 2207\n",
      "Match exec false\n  User never\nMatch host nomatch exec false\n  Port 1\nHost a\n",
      "Match user nobody-here\n  Include " + d + "/inner.conf\nHost a\n",
  };
  const std::filesystem::path home = dir.path() / "home";
  for (const auto& config : configs) {
    SCOPED_TRACE(config);
    dir.write("config", config);
    for (const auto& host : openssh_hosts(config, home)) {
      SCOPED_TRACE(host.name);
      // -G prints the settled options and exits without connecting; -F keeps the user's and the
      // system's own configuration out.
      std::string out = testing_support::program_output({"/usr/bin/ssh", "-F", (dir / "config").string(), "-G", host.name});
      std::map<std::string, std::string> first;
      std::optional<std::string> identity;
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        auto space = line.find(' ');
        if (space == std::string::npos) continue;
        std::string key = line.substr(0, space), value = line.substr(space + 1);
        // emplace keeps the first value of a repeated key. identityfile can repeat: ssh prints its
        // candidates whether the files exist or not, so the first one present on disk is picked,
        // and kept unexpanded to match the import.
        first.emplace(key, value);
        std::string expanded = value.starts_with("~/") ? (home / value.substr(2)).string() : value;
        if (key == "identityfile" && !identity && std::filesystem::exists(expanded)) identity = value;
      }
      // Without any output from ssh there is nothing to compare, and first[...] below would just
      // create empty entries.
      ASSERT_FALSE(first.empty()) << out;
      EXPECT_EQ(host.host, first["hostname"]);
      EXPECT_EQ(std::to_string(host.port), first["port"]);
      // ssh prints the current user where none is configured; the import leaves the field empty.
      EXPECT_EQ(host.user.empty() ? testing_support::current_user() : host.user, first["user"]);
      EXPECT_EQ(host.jump, first.count("proxyjump") ? std::optional(first["proxyjump"]) : std::nullopt);
      EXPECT_EQ(host.identity_file, identity);
    }
  }
  // A Match exec is never run: its block does not apply, and a note says so once. One that ssh
  // would skip too (an earlier criterion failed) is not told.
  std::vector<OpenSshNote> notes;
  // If the command ran, it would create the file "ran", which is checked below. The unsupported
  // criteria are met for both a and b, yet two notes are expected, not four; "Match host nomatch
  // exec false" adds none.
  auto exec = openssh_hosts("Match exec \"touch " + d + "/ran\"\n  User ran\nHost a b\n"
                            "Match host nomatch exec false\n  Port 1\nMatch !localnetwork 10.0.0.0/8\n  Port 2\n",
                            home, testing_support::current_user(), &notes);
  ASSERT_EQ(exec.size(), 2u);
  EXPECT_EQ(exec[0].user, "");
  EXPECT_EQ(exec[1].port, 22);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].criterion, "exec");
  EXPECT_EQ(notes[0].match, "exec \"touch " + d + "/ran\"");
  EXPECT_EQ(notes[1].criterion, "localnetwork");
  EXPECT_EQ(notes[1].match, "!localnetwork 10.0.0.0/8");
  // Bytes that are not UTF-8 keep their hosts and their own bytes.
  auto latin = openssh_hosts("# caf\xe9\nHost caf\xe9 web\n  User \xe9t\xe9\n");
  ASSERT_EQ(latin.size(), 2u);
  EXPECT_EQ(latin[0].name, "caf\xe9");
  EXPECT_EQ(latin[1].user, "\xe9t\xe9");

  // A relative Include is read under ~/.ssh, as for OpenSSH's user file.
  dir.write("home/.ssh/conf.d/x.conf", "Host rel\n  User r\n");
  auto relative = openssh_hosts("Include conf.d/*.conf\n", home);
  ASSERT_EQ(relative.size(), 1u);
  EXPECT_EQ(relative[0].name, "rel");
  EXPECT_EQ(relative[0].user, "r");
  // rel sets no IdentityFile, so the import falls back to the default name that exists under home.
  EXPECT_EQ(relative[0].identity_file, "~/.ssh/id_ed25519");
}

// A profile laid out as Bitvise writes it: header, section count (version 9), sizes, sections.
struct ProfileSpec {
  std::string header = "Tunnelier 9.31";
  // An empty count leaves the field out altogether, as the version 8 cases below do; six sections
  // are still written.
  std::optional<uint32_t> count = 6;
  std::string host = "srv.example";
  uint32_t port = 2222;
  uint8_t obfuscated = 0, flag1 = 0, flag2 = 1;
  std::string user = "deploy";
  std::string trailing;
  // Stated size of the first section, which really holds the 2 bytes "ab"; another number makes
  // the size table disagree with the data.
  uint32_t first_size = 2;
};

std::string profile_bytes(const ProfileSpec& p) {
  // The second section is built first because its size goes into the table ahead of it. The fields
  // must stay in this order, since the parser finds them by position.
  std::string section;
  put_string(section, p.host);
  put_u32(section, p.port);
  section += char(p.obfuscated);
  put_string(section, "unused");
  put_string(section, "");
  section += char(p.flag1);
  section += char(p.flag2);
  put_string(section, p.user);
  section += "rest of section two";
  std::string out;
  put_string(out, p.header);
  uint32_t n = p.count.value_or(6);
  if (p.count) put_u32(out, n);
  std::vector<std::string> sections = {"ab", section};
  for (uint32_t i = 2; i < n; ++i) sections.push_back("s" + std::to_string(i));
  put_u32(out, p.first_size);
  for (size_t i = 1; i < sections.size(); ++i) put_u32(out, uint32_t(sections[i].size()));
  for (const auto& s : sections) out += s;
  return out + p.trailing;
}

TEST(BitviseProfiles, ReadsTheLayout) {
  auto with = [](auto change) {
    ProfileSpec p;
    change(p);
    return profile_bytes(p);
  };
  auto ok = parse_bitvise_profile(profile_bytes({}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->host, "srv.example");
  EXPECT_EQ(ok->port, 2222);
  EXPECT_EQ(ok->user, "deploy");
  EXPECT_EQ(ok->obfuscated, 0);

  struct Case {
    std::string bytes;
    std::string error;  // empty: read
  };
  // Limits are tried on both sides: 6 and 32 sections pass, 5 and 33 do not; a host of 4096 bytes
  // passes, 4097 does not. "Tunnelier9.1" lacks the space and is no profile at all, while
  // "Tunnelier " is one without a usable version. The cut to 30 bytes leaves 4 + 14 for the
  // header, 4 for the count and 8 for two of the six sizes, so it ends inside the size table.
  const Case cases[] = {
      {with([](ProfileSpec& p) { p.header = "Tunnelier 8.5", p.count.reset(); }), ""},
      {with([](ProfileSpec& p) { p.header = "Tunnelier 8.5", p.count.reset(), p.trailing = "x"; }),
       "invalid profile sections"},
      {with([](ProfileSpec& p) { p.count = 5; }), "unsupported profile sections"},
      {with([](ProfileSpec& p) { p.count = 33; }), "unsupported profile sections"},
      {with([](ProfileSpec& p) { p.count = 32; }), ""},
      {with([](ProfileSpec& p) { p.header = "Tunnelier 7.1"; }), "unsupported Bitvise version"},
      {with([](ProfileSpec& p) { p.header = "Tunnelier9.1"; }), "not a Bitvise profile"},
      {with([](ProfileSpec& p) { p.header = "Tunnelier "; }), "unsupported Bitvise version"},
      {with([](ProfileSpec& p) { p.port = 65536; }), "invalid SSH port"},
      {with([](ProfileSpec& p) { p.obfuscated = 2; }), "invalid profile flag"},
      {with([](ProfileSpec& p) { p.flag2 = 7; }), "invalid profile flag"},
      {with([](ProfileSpec& p) { p.host = std::string(4096, 'h'); }), ""},
      {with([](ProfileSpec& p) { p.host = std::string(4097, 'h'); }), "profile field too long"},
      {with([](ProfileSpec& p) { p.host = "a\tb"; }), "invalid host or user"},
      {with([](ProfileSpec& p) { p.user = "\xff"; }), "invalid profile text"},
      {with([](ProfileSpec& p) { p.first_size = 3; }), "invalid profile sections"},
      {"ab", "truncated profile"},
      {profile_bytes({}).substr(0, 30), "truncated profile"},
  };
  for (const auto& c : cases) {
    auto r = parse_bitvise_profile(c.bytes);
    if (c.error.empty()) {
      // The text after << is evaluated just when the check fails, so error() is not called on a
      // profile that was read.
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_STREQ(r.error().rudi, "ssh.bitvise");
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // Port 0 stands for the default 22, and 65535 is the highest that passes.
  EXPECT_EQ(parse_bitvise_profile(with([](ProfileSpec& p) { p.port = 0; }))->port, 22);
  EXPECT_EQ(parse_bitvise_profile(with([](ProfileSpec& p) { p.port = 65535; }))->port, 65535);
}

TEST(BitviseProfiles, ListsAFolder) {
  TempDir dir;
  dir.write("beta.tlp", profile_bytes({}));
  ProfileSpec hidden;
  hidden.obfuscated = 1;
  dir.write("Alpha.TLP", profile_bytes(hidden));
  dir.write("gamma.bscp", "not a profile");
  dir.write("notes.txt", "x");
  std::filesystem::create_directory(dir / "folder.tlp");
  auto listed = list_bitvise_profiles(dir.path());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].name, "Alpha");
  EXPECT_EQ((*listed)[0].problem, "obfuscated");
  EXPECT_EQ((*listed)[0].host, "srv.example");
  EXPECT_EQ((*listed)[1].name, "beta");
  EXPECT_EQ((*listed)[1].problem, std::nullopt);
  EXPECT_EQ((*listed)[2].name, "gamma");
  EXPECT_EQ((*listed)[2].problem, "unsupported");
  EXPECT_EQ((*listed)[2].host, "");
  EXPECT_EQ((*listed)[2].port, 22);
  EXPECT_FALSE(list_bitvise_profiles(dir / "missing"));
}

TEST(AuthorizedKeys, FindsAndAppendsKeys) {
  const std::string key = "ssh-ed25519 AAAAKEY me@here";
  struct Case {
    std::string content;
    bool holds;
    std::string appended;
  };
  // A key is recognised by its type and base64 text as whole words: options before it, another
  // comment or a trailing carriage return do not matter, but AAAAKEYX is a different key.
  // Appending first ends an unfinished last line, then writes the key trimmed and with one line
  // feed.
  const Case cases[] = {
      {"", false, "ssh-ed25519 AAAAKEY me@here\n"},
      {"ssh-rsa OTHER x", false, "ssh-rsa OTHER x\nssh-ed25519 AAAAKEY me@here\n"},
      {"ssh-rsa OTHER x\n", false, "ssh-rsa OTHER x\nssh-ed25519 AAAAKEY me@here\n"},
      {"from=\"10.*\" ssh-ed25519 AAAAKEY other comment\r\n", true, ""},
      {"ssh-ed25519 AAAAKEY\r\n", true, ""},
      {"ssh-ed25519 AAAAKEYX\n", false, "ssh-ed25519 AAAAKEYX\nssh-ed25519 AAAAKEY me@here\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holds_key(c.content, key), c.holds) << c.content;
    if (!c.holds) EXPECT_EQ(with_key_appended(c.content, "  " + key + "\n"), c.appended);
  }
}

TEST(BitviseInstall, RemoteScriptQuotesTheKey) {
  // The apostrophe tests the quoting: it becomes '\'', which closes the quote, adds a literal
  // apostrophe and opens the quote again. grep looks for the key as fixed text (-F) filling a
  // whole line (-x), so a second run adds nothing, and printf's leading line feed keeps the key
  // off an unfinished last line.
  std::string script = bitvise_remote_script("ssh-ed25519 AAAA it's me");
  EXPECT_EQ(script,
            "set -eu; umask 077; mkdir -p \"$HOME/.ssh\"; chmod 700 \"$HOME/.ssh\"; touch "
            "\"$HOME/.ssh/authorized_keys\"; chmod 600 \"$HOME/.ssh/authorized_keys\"; if ! grep -qxF -- "
            "'ssh-ed25519 AAAA it'\\''s me' \"$HOME/.ssh/authorized_keys\"; then printf '\\n%s\\n' "
            "'ssh-ed25519 AAAA it'\\''s me' >> \"$HOME/.ssh/authorized_keys\"; fi");
}

}  // namespace
}  // namespace uvo
