#include "core/analysis/php_run.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace uvo {
namespace {

using Json = nlohmann::ordered_json;

TEST(RunSpec, ReadsTheObjectOrTheFourValues) {
  struct Case {
    const char* json;
    bool ok;
    std::optional<uint64_t> timeout;
  } cases[] = {
      {R"({"php":"php"})", true, std::nullopt},
      {R"({"php":"php","runAs":null,"connected":"deploy","timeoutSecs":600,"other":1})", true, 600},
      {R"(["php", "www", null, 0])", true, 0},
      {R"({"runAs":"x"})", false, {}},
      {R"({"php":"php","timeoutSecs":-1})", false, {}},
      {R"({"php":"php","timeoutSecs":2.5})", false, {}},
      {R"(["php", null, null])", false, {}},
      {R"({"php":5})", false, {}},
  };
  for (const auto& c : cases) {
    auto spec = RunSpec::read(Json::parse(c.json));
    EXPECT_EQ(spec.has_value(), c.ok) << c.json;
    if (spec && c.ok) EXPECT_EQ(spec->timeout_secs, c.timeout) << c.json;
  }
  EXPECT_EQ(RunSpec::read(Json::parse(R"({"runAs":"x"})")).error(), "missing field `php`");
}

TEST(RunSpec, TimeOutInEffect) {
  const std::pair<std::optional<uint64_t>, int64_t> cases[] = {
      {std::nullopt, 180}, {0, 5}, {1, 5}, {5, 5}, {3600, 3600}, {3601, 3600}, {100000, 3600}};
  for (const auto& [given, seconds] : cases) EXPECT_EQ(effective_timeout(given).count(), seconds);
}

TEST(RemotePhpCommand, SwitchesUserOnlyWhenAskedAndQuotesEverything) {
  const std::vector<std::string> args = {"artisan", "route:list"};
  struct Case {
    std::optional<std::string> run_as;
    std::string connected;
    std::string line;
  } cases[] = {
      {std::nullopt, "deploy", R"(cd '/var/www/app' && COLUMNS=160 exec 'php' 'artisan' 'route:list')"},
      {"deploy", "deploy", R"(cd '/var/www/app' && COLUMNS=160 exec 'php' 'artisan' 'route:list')"},
      {"   ", "deploy", R"(cd '/var/www/app' && COLUMNS=160 exec 'php' 'artisan' 'route:list')"},
      {" www-data ", "deploy",
       R"(sudo -n -u 'www-data' sh -c 'cd '\''/var/www/app'\'' && COLUMNS=160 exec '\''php'\'' '\''artisan'\'' '\''route:list'\''')"},
      {"www-data", "",
       R"(sudo -n -u 'www-data' sh -c 'cd '\''/var/www/app'\'' && COLUMNS=160 exec '\''php'\'' '\''artisan'\'' '\''route:list'\''')"},
      {"www-data", "root",
       R"(su -s /bin/sh -c 'cd '\''/var/www/app'\'' && COLUMNS=160 exec '\''php'\'' '\''artisan'\'' '\''route:list'\''' 'www-data')"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_remote_php_command("/var/www/app", "php", args, c.run_as, c.connected), c.line);
  EXPECT_EQ(build_remote_php_command("/srv/it's", "php", {}, std::nullopt, ""),
            R"(cd '/srv/it'\''s' && COLUMNS=160 exec 'php' )");
  EXPECT_EQ(display_arg(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(display_arg(std::string(201, 'a')), "\u2026");
}

TEST(LocalPhp, ExitCodesSignalsAndBrokenText) {
  testing_support::TempDir dir;
  auto run = [&](std::vector<std::string> args) {
    auto out = run_local_php(dir.path(), "php", args, std::chrono::seconds(30), nullptr);
    EXPECT_TRUE(out) << (out ? "" : out.error().error.text());
    return out ? std::move(*out) : LocalRun{};
  };
  EXPECT_EQ(run({"-r", "exit(3);"}).status, 3);
  EXPECT_EQ(run({"-r", "posix_kill(getmypid(), 9);"}).status, -9);
  auto broken = run({"-r", "echo \"a\\xffb\";"});
  EXPECT_EQ(capped_text(broken.stdout_bytes), "a\xEF\xBF\xBD" "b");
  std::string cut(kRunOutputCap - 1, 'x');
  cut += "\xC3\xA9";
  EXPECT_TRUE(capped_text(cut).ends_with("x\xEF\xBF\xBD"));
  // A folder that is not there keeps PHP from starting: a start failure, not a failed run.
  auto missing = run_local_php(dir / "missing", "php", {}, std::chrono::seconds(5), nullptr);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().started);
  // A stop raised before the run begins is not lost.
  std::atomic<bool> stop{true};
  auto stopped = run_local_php(dir.path(), "php", {"-r", "sleep(30);"}, std::chrono::seconds(30), &stop);
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->stopped);
  EXPECT_FALSE(stopped->status);
}

}  // namespace
}  // namespace uvo
