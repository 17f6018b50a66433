#include "shell/desktop/absent_fonts.hpp"

#include <fontconfig/fcfreetype.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace uvo {
namespace {

// A configuration of its own: one font of the system's in a folder, and aliases for it: one bound
// as strongly as the name it stands for, one preferred to a name weakly (as system-ui prefers
// Cantarell), and one accepted behind a name weakly (as the defaults every pattern gets).
class PrivateFonts : public ::testing::Test {
 protected:
  void SetUp() override {
    // A font file of the system's, read without the system's configuration (whose one-time load
    // keeps memory the leak checker reports).
    std::filesystem::path source;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator("/usr/share/fonts", error);
         !error && it != std::filesystem::recursive_directory_iterator() && source.empty(); it.increment(error)) {
      const auto extension = it->path().extension();
      if (extension != ".ttf" && extension != ".otf") continue;
      int count = 0;
      FcPattern* face = FcFreeTypeQuery(reinterpret_cast<const FcChar8*>(it->path().c_str()), 0, nullptr, &count);
      FcChar8* name = nullptr;
      // The name goes into the configuration's text as it is.
      if (face && FcPatternGetString(face, FC_FAMILY, 0, &name) == FcResultMatch &&
          !std::strpbrk(reinterpret_cast<char*>(name), "<>&")) {
        family_ = reinterpret_cast<char*>(name);
        source = it->path();
      }
      if (face) FcPatternDestroy(face);
    }
    ASSERT_FALSE(source.empty()) << "the system has no font under /usr/share/fonts";

    char pattern[] = "/tmp/uvo-fonts-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    std::filesystem::create_symlink(source, dir_ / source.filename());
    const std::string xml = "<fontconfig><dir>" + dir_.string() + "</dir><cachedir>" + dir_.string() +
                            "/cache</cachedir>"
                            "<alias binding=\"same\"><family>Uvo Stand In</family><accept><family>" +
                            family_ +
                            "</family></accept></alias>"
                            "<alias><family>Uvo Preferring</family><prefer><family>" +
                            family_ +
                            "</family></prefer></alias>"
                            "<alias><family>Uvo Accepting</family><accept><family>" +
                            family_ + "</family></accept></alias></fontconfig>";
    config_ = FcConfigCreate();
    ASSERT_TRUE(FcConfigParseAndLoadFromMemory(config_, reinterpret_cast<const FcChar8*>(xml.c_str()), FcTrue));
    ASSERT_TRUE(FcConfigBuildFonts(config_));
  }
  void TearDown() override {
    if (config_) FcConfigDestroy(config_);
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string family_;
  FcConfig* config_ = nullptr;
};

TEST_F(PrivateFonts, OnlyFamiliesTheEngineWouldTakeCountAsFound) {
  std::string squeezed;
  for (char c : family_)
    if (c != ' ') squeezed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string family;
    bool found;
  };
  const Case cases[] = {
      {family_, true},
      // Names compare as fontconfig compares families.
      {squeezed, true},
      // An alias bound as strongly as the requested name is taken for it.
      {"Uvo Stand In", true},
      // A family a rule prefers to the name, even weakly, stands for it.
      {"Uvo Preferring", true},
      // One only accepted behind it weakly is a fallback the engine does not take.
      {"Uvo Accepting", false},
      // The only font is the best match for anything, but it does not carry this name.
      {"Uvo Nowhere Sans", false},
  };
  for (const Case& c : cases) {
    const std::string_view one[] = {c.family};
    EXPECT_EQ(absent_font_families(one, config_).empty(), c.found) << c.family;
  }
  // The missing ones come back in their given order.
  const std::string_view several[] = {"Uvo Nowhere Sans", family_, "Uvo Accepting"};
  EXPECT_EQ(absent_font_families(several, config_),
            (std::vector<std::string>{"Uvo Nowhere Sans", "Uvo Accepting"}));
}

}  // namespace
}  // namespace uvo
