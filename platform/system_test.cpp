#include "platform/system.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <map>
#include <string>
#include <thread>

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

// Under `taskset` or in a container the processors online are more than the process may use.
TEST(UsableProcessors, CountsTheProcessorsTheThreadMayRunOn) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(usable_processors(), static_cast<unsigned>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = usable_processors();
  }).join();
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace uvo
