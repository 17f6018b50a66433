#include "platform/system.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace uvo {
namespace {

TEST(MessageLanguage, ReadsTheEnvironmentAsTheCLibraryDoesForMessages) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string tag;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"LANG", "C.UTF-8"}}, ""},
      {{{"LANG", "C"}}, ""},
      {{{"LANG", "POSIX"}}, ""},
      // Under the C locale LANGUAGE is not consulted.
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "pt_BR"}}, ""},
      {{{"LANG", "pt_BR.UTF-8"}}, "pt-BR"},
      {{{"LANG", "de_DE.UTF-8@euro"}}, "de-DE"},
      {{{"LANG", "pt_BR.UTF-8"}, {"LANGUAGE", "en"}}, "en"},
      {{{"LANG", "pt_BR.UTF-8"}, {"LANGUAGE", ":en_GB:pt"}}, "en-GB"},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", ""}}, "en-US"},
      // LC_ALL comes before LC_MESSAGES, which comes before LANG; empty ones do not count.
      {{{"LC_ALL", "fr_FR.UTF-8"}, {"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "pt_BR.UTF-8"}}, "fr-FR"},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "pt_BR.UTF-8"}}, "en-US"},
      {{{"LC_ALL", "C"}, {"LANG", "pt_BR.UTF-8"}, {"LANGUAGE", "pt"}}, ""},
  };
  for (const Case& c : cases) {
    std::string got = message_language([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    std::string shown;
    for (const auto& [k, v] : c.env) shown += k + "=" + v + " ";
    EXPECT_EQ(got, c.tag) << shown;
  }
}

}  // namespace
}  // namespace uvo
