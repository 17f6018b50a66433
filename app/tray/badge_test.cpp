#include "app/tray/badge.hpp"

#include <gtest/gtest.h>

namespace uvo {
namespace {

std::string pixel(const WindowIcon& icon, uint32_t x, uint32_t y) {
  return icon.rgba.substr((size_t(y) * icon.width + x) * 4, 4);
}

TEST(TrayBadge, ARedDotInAWhiteRingAtTheTopRight) {
  WindowIcon plain{32, 32, std::string(32 * 32 * 4, '\x10')};
  WindowIcon badged = badge_icon(plain);
  const std::string red("\xe5\x2b\x2b\xff", 4), white(4, '\xff'), kept(4, '\x10');
  // Centre (20.96, 11.04), dot radius 8.64, outer radius 11.04.
  EXPECT_EQ(pixel(badged, 20, 11), red);
  EXPECT_EQ(pixel(badged, 28, 11), red);     // distance 7.5
  EXPECT_EQ(pixel(badged, 30, 11), white);   // 9.5
  EXPECT_EQ(pixel(badged, 31, 0), kept);     // the corner, 14.8 away
  EXPECT_EQ(pixel(badged, 20, 0), white);    // 10.5 above the centre: the ring touches the top
  EXPECT_EQ(pixel(badged, 9, 11), kept);     // 11.5
  EXPECT_EQ(pixel(badged, 0, 31), kept);
  EXPECT_EQ(plain.rgba, std::string(32 * 32 * 4, '\x10'));  // the input is unchanged

  WindowIcon one{1, 1, std::string(4, '\0')};
  EXPECT_EQ(badge_icon(one).rgba, red);
  WindowIcon empty{0, 5, ""};
  EXPECT_EQ(badge_icon(empty).rgba, "");
}

}  // namespace
}  // namespace uvo
