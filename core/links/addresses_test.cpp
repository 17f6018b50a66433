#include "core/links/addresses.hpp"

#include <gtest/gtest.h>

namespace uvo {
namespace {

TEST(Addresses, WebAddressChecks) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"HTTPS://Example.org/Path", true},  // opened as written
      {"http://", true},
      {"ftp://example.org", false},
      {"https://example.org/a b", false},
      {"https://example.org/\ta", false},
      {"https://example.org/\"x", false},
      {"https://example.org/\xc2\x85", false},      // C1 control (NEL)
      {"https://example.org/\xe3\x80\x80", false},  // ideographic space
      {"https://example.org/\x7f", false},
      {"https://example.org/é", true},
      {"https://" + std::string(4088, 'a'), true},   // 4,096 bytes
      {"https://" + std::string(4089, 'a'), false},  // 4,097 bytes
  };
  for (const auto& c : cases) {
    auto r = checked_web_address(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url.substr(0, 40);
    if (r) {
      EXPECT_EQ(*r, c.url);
    } else {
      EXPECT_EQ(r.error().message, "bad url");
    }
  }
}

TEST(Addresses, SiteAndContact) {
  EXPECT_EQ(*site_address("//docs/a-b_c.d#x"), std::string(kMakerSite) + "docs/a-b_c.d#x");
  EXPECT_EQ(*site_address(""), std::string(kMakerSite));
  for (const char* bad : {"a?b", "a b", "a%20"}) {
    auto r = site_address(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "bad site path");
  }
  EXPECT_EQ(contact_address("0.8.3 (beta)"),
            "mailto:" + std::string(kMakerMail) + "?subject=Uvo%20Rudi%200.8.3beta");
}

}  // namespace
}  // namespace uvo
