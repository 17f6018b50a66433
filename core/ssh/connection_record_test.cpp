/*
 * Checks the rules for reading a connection record, its keepalive interval, and the table that
 * turns each SSH error into a code, message and detail. The record tests pass JSON text through
 * the local read() helper, so they cover parsing and field checks together. Failures are matched
 * by a fragment of the error text, which leaves the rest of the wording free to change. No server
 * is needed: everything here works on values in memory.
 */
#include "core/ssh/connection_record.hpp"

#include <gtest/gtest.h>

#include "core/ssh/ssh_error.hpp"

namespace uvo {
namespace {

std::expected<ConnSpec, std::string> read(const std::string& text) { return ConnSpec::read(Json::parse(text)); }

TEST(ConnSpec, ReadsObjectsAndArrays) {
  // The unknown key is skipped rather than refused, and the fields left out keep their defaults.
  auto spec = read(R"({"id":"a","name":"A","host":"h","user":"u","unknown":[1]})");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->port, 22);
  EXPECT_EQ(spec->auth, "");
  EXPECT_FALSE(spec->unattended);
  EXPECT_FALSE(spec->keepalive);
  // An array may stop before its last field: these ten values leave read_only at its default. The
  // jump host inside it is an object, so the two forms can be mixed.
  auto full = read(R"(["a","A","h",2222,"u","key","~/k",0,{"id":"j","name":"J","host":"jh","user":"ju"},true])");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->port, 2222);
  EXPECT_EQ(full->key_path, "~/k");
  // Reading keeps the 0 as given; the 5 s floor is applied only when keepalive_seconds is asked.
  EXPECT_EQ(full->keepalive, 0u);
  EXPECT_EQ(keepalive_seconds(*full), 5u);
  ASSERT_TRUE(full->jump);
  EXPECT_EQ(full->jump->host, "jh");
  EXPECT_TRUE(full->unattended);
}

TEST(ConnSpec, RefusesWhatDoesNotFit) {
  // A number of the right kind but out of range is an "invalid value" (65536 is one past what the
  // port holds), while 22.5 or null is an "invalid type". Four array elements end before the
  // required user, and twelve are one more than the record has fields.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"a","name":"A","host":"h","user":"u","port":65536})", "invalid value"},
      {R"({"id":"a","name":"A","host":"h","user":"u","port":-1})", "invalid value"},
      {R"({"id":"a","name":"A","host":"h","user":"u","port":22.5})", "invalid type"},
      {R"({"id":"a","name":"A","host":"h","user":"u","unattended":null})", "invalid type"},
      {R"({"id":"a","name":"A","host":"h","user":"u","keepalive":-3})", "invalid value"},
      {R"({"id":"a","name":null,"host":"h","user":"u"})", "invalid type"},
      {R"({"name":"A","host":"h"})", "missing field `id`"},
      {R"({"id":"a","name":"A","user":"u"})", "missing field `host`"},
      {R"(["a","A","h",22])", "invalid length"},
      {R"(["a","A","h",22,"u","","",null,null,false,false,"x"])", "invalid length"},
      {R"(["a","A","h",22,"u","","",null,null,false,"x"])", "invalid type"},
      {R"({"id":"a","name":"A","host":"h","user":"u","readOnly":1})", "invalid type"},
      {R"("a")", "invalid type"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto r = read(text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(want), std::string::npos) << r.error();
  }
}

TEST(ConnSpec, JumpNestingIsCapped) {
  std::string spec = R"({"id":"t","name":"","host":"h","user":"u"})";
  // Each pass wraps the previous record as the jump of a new one, so after the loop sixteen jumps
  // hang below the outermost record. The wrap after it makes seventeen.
  for (int level = 1; level <= kMaxJumpNesting; ++level)
    spec = R"({"id":"j)" + std::to_string(level) + R"(","name":"","host":"h","user":"u","jump":)" + spec + "}";
  auto deepest_allowed = read(spec);
  ASSERT_TRUE(deepest_allowed) << deepest_allowed.error();
  spec = R"({"id":"x","name":"","host":"h","user":"u","jump":)" + spec + "}";
  auto too_deep = read(spec);
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().find("nested"), std::string::npos);
}

TEST(ConnSpec, KeepaliveRule) {
  ConnSpec s;
  EXPECT_EQ(keepalive_seconds(s), 30u);
  for (auto [given, used] : {std::pair<uint64_t, uint64_t>{0, 5}, {1, 5}, {5, 5}, {6, 6}, {3600, 3600}}) {
    s.keepalive = given;
    EXPECT_EQ(keepalive_seconds(s), used);
  }
}

TEST(SshErrorKey, EachVariantHasItsCodeMessageAndDetail) {
  struct Case {
    SshError error;
    const char* code;
    const char* message;
    std::optional<std::string> detail;
  };
  // An empty detail and no detail are different results: key("") must yield an empty string,
  // auth() none at all.
  const Case cases[] = {
      {SshError::connect("timed out"), "ssh.connect", "could not connect: timed out", "timed out"},
      {SshError::host_key_changed("ssh-rsa", "SHA256:x"), "ssh.hostKeyChanged", "the server key changed: ssh-rsa SHA256:x", "ssh-rsa SHA256:x"},
      {SshError::host_key_rejected(), "ssh.hostKeyRejected", "the server key was not accepted", std::nullopt},
      {SshError::auth(), "ssh.auth", "authentication failed", std::nullopt},
      {SshError::cancelled(), "ssh.cancelled", "cancelled", std::nullopt},
      {SshError::key(""), "ssh.key", "key: ", ""},
      {SshError::protocol("bad"), "ssh.protocol", "ssh: bad", "bad"},
      {SshError::sftp("gone"), "ssh.sftp", "sftp: gone", "gone"},
  };
  for (const auto& c : cases) {
    CommandError e = ssh_error_key(c.error);
    EXPECT_STREQ(e.rudi, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.detail, c.detail);
  }
}

}  // namespace
}  // namespace uvo
