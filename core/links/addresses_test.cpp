/*
 * Runs the address functions on accepted and refused input, with no desktop or network involved.
 * The web cases cover the scheme, the length limit and characters of one to three bytes; the site
 * and mail cases compare whole results built from the same constants as the code.
 */
#include "core/links/addresses.hpp"

#include <gtest/gtest.h>

namespace uvo {
namespace {

TEST(Addresses, WebAddressesAreChecked) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"https://example.org/a?b=c", true},
      {"HTTPS://Example.org/", true},
      {"http://", true},
      {"https://" + std::string(4096 - 8, 'a'), true},
      {"https://" + std::string(4097 - 8, 'a'), false},
      {"ftp://example.org/", false},
      {"javascript:alert(1)", false},
      {"https://example.org/a b", false},
      {"https://example.org/a\tb", false},
      {"https://example.org/\"x\"", false},
      {"https://example.org/\x7f", false},
      {"https://example.org/\xc2\x85", false},      // NEL, a C1 control and white space
      {"https://example.org/\xe3\x80\x80", false},  // ideographic space
      {"https://example.org/\xc3\xa9", true},       // é is fine
  };
  for (const auto& c : cases) {
    // The trace is cut to 40 bytes so that a failing long case does not flood the output.
    SCOPED_TRACE(c.url.substr(0, 40));
    auto r = checked_web_address(c.url);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) EXPECT_EQ(*r, c.url);  // opened as received, capitals kept
    if (!r) EXPECT_EQ(r.error().message, "bad url");
  }
}

TEST(Addresses, SitePathsAndContactSubject) {
  EXPECT_EQ(site_address("//docs/start#top").value(), std::string(kMakerSite) + "docs/start#top");
  EXPECT_EQ(site_address("").value(), std::string(kMakerSite));
  EXPECT_EQ(site_address("a?b").error().message, "bad site path");
  EXPECT_EQ(site_address("a b").error().message, "bad site path");
  EXPECT_EQ(contact_address("0.8.3 (beta)"),
            "mailto:" + std::string(kMakerMail) + "?subject=Uvo%20Rudi%200.8.3beta");
}

}  // namespace
}  // namespace uvo
