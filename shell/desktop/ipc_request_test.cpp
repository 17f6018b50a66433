/*
 * Checks how requests become invocations and how their announced length is read, mostly through
 * tables of cases. Each accepted request is built by ipc_invocation, and the length cases feed the
 * headers it kept into announced_length, so header storage is tested along with the parsing.
 */
#include "shell/desktop/ipc_request.hpp"

#include <gtest/gtest.h>

namespace uvo {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

TEST(IpcRequest, BuildsTheInvocationLikeTheBrowserTransport) {
  struct Case {
    const char* name;
    std::string path;
    HeaderList headers;
    std::string command;
    Payload::Kind kind;
  };
  // One plain name, both body kinds, and escapes: %3A and %7C decode to ':' and '|', while "%zz"
  // and a cut-off "%4" pass through unchanged.
  const Case cases[] = {
      {"json body",
       "/__ipc/core_version",
       {{"Content-Type", "application/json"}},
       "core_version",
       Payload::Kind::Json},
      {"no content type is json", "/__ipc/core_version", {}, "core_version", Payload::Kind::Json},
      {"octet-stream is raw",
       "/__ipc/text_save",
       {{"content-type", "application/octet-stream"}},
       "text_save",
       Payload::Kind::Raw},
      {"plugin names are percent-decoded",
       "/__ipc/plugin%3Awindow%7Cshow",
       {},
       "plugin:window|show",
       Payload::Kind::Json},
      {"a broken escape stays as it is", "/__ipc/a%zz%4", {}, "a%zz%4", Payload::Kind::Json},
  };
  for (const auto& c : cases) {
    auto inv = ipc_invocation("POST", c.path, c.headers, "{\"a\":1}", "w-2");
    ASSERT_TRUE(inv) << c.name;
    EXPECT_EQ(inv->command, c.command) << c.name;
    EXPECT_EQ(inv->payload.kind, c.kind) << c.name;
    // The body has to arrive byte for byte whichever kind was chosen, so the same text serves JSON
    // and raw cases.
    EXPECT_EQ(inv->payload.bytes, "{\"a\":1}") << c.name;
    EXPECT_EQ(inv->window, "w-2") << c.name;
    EXPECT_EQ(inv->headers.all().size(), c.headers.size()) << c.name;
  }
}

TEST(IpcRequest, TheCallingWindowIsTheWebViewsNotAHeader) {
  auto inv = ipc_invocation("POST", "/__ipc/x", {{"X-Uvo-Window", "main"}, {"X-Meta", "%7B%7D"}},
                            "", "w-7");
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->window, "w-7");
  // Header values are not percent-decoded, unlike the command name, and the lookup ignores the
  // case the name was sent in.
  EXPECT_EQ(inv->headers.get("x-meta"), "%7B%7D");
}

TEST(IpcRequest, RefusesOtherMethodsAndAnEmptyName) {
  // Lowercase "post" is refused too, as the method comparison is exact.
  for (const char* method : {"GET", "PUT", "post"}) {
    auto inv = ipc_invocation(method, "/__ipc/core_version", {}, "", "main");
    ASSERT_FALSE(inv) << method;
    EXPECT_EQ(inv.error().status, 405) << method;
  }
  // The path is just the prefix, so the name left after it is empty.
  auto empty = ipc_invocation("POST", "/__ipc/", {}, "", "main");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().status, 404);
}

TEST(IpcRequest, ReadsTheAnnouncedLengthOnlyWhenItIsANumber) {
  // UINT64_MAX is the largest value that parses; one more overflows and counts as absent, like an
  // empty, signed or space-padded value.
  const std::pair<HeaderList, std::optional<uint64_t>> cases[] = {
      {{{"Content-Length", "2097152"}}, 2097152},
      {{{"content-length", "18446744073709551615"}}, UINT64_MAX},
      {{}, std::nullopt},
      {{{"Content-Length", ""}}, std::nullopt},
      {{{"Content-Length", "-1"}}, std::nullopt},
      {{{"Content-Length", "12 "}}, std::nullopt},
      {{{"Content-Length", "18446744073709551616"}}, std::nullopt},
  };
  for (const auto& [headers, expected] : cases) {
    auto inv = ipc_invocation("POST", "/__ipc/x", headers, "", "main");
    // An unusable length does not refuse the request; it only leaves the length unknown.
    ASSERT_TRUE(inv);
    EXPECT_EQ(announced_length(inv->headers), expected) << (headers.empty() ? "none" : headers[0].second);
  }
}

}  // namespace
}  // namespace uvo
