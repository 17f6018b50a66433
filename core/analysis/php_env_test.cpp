/*
 * Drives the PHP environment code through tables of inputs and expected results, and the discovery
 * through real child processes. The pure functions are covered in the order data takes: version
 * text, constraints, patterns in paths, the project's files, then the choice of an interpreter and
 * the server probe's report. The tests share no state, so they can run in any order. The two
 * discovery tests depend on the machine: one expects an installed PHP, the other writes shell
 * scripts to a temporary folder and runs them.
 */
#include "core/analysis/php_env.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "core/analysis/php_discovery.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/waiting.hpp"

namespace uvo {
namespace {

// Folds success and failure into one string, so a table row can hold either. "none" cannot be
// mistaken for a version, which always comes out as digits and commas.
std::string version_text(std::string_view text) {
  auto v = parse_php_version(text);
  if (!v) return "none";
  return std::to_string(v->major) + "," + std::to_string(v->minor) + "," + std::to_string(v->patch);
}

PhpVersion v(uint32_t a, uint32_t b, uint32_t c) { return {a, b, c}; }

// Parts that are left out count as 0, and an empty part keeps its place, so "8..3" is 8,0,3. A
// part that is not a plain number is dropped whole: "8.3.6RC1" loses its 6. Overflow differs by
// position: a minor too big for 32 bits becomes 0, while a major of 4294967296 makes the whole
// text unreadable.
TEST(PhpVersion, ReadsTheLeadingNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"8.3.6", "8,3,6"},       {"v8.2", "8,2,0"},           {"8", "8,0,0"},
      {"=V8.1.2", "8,1,2"},     {"  8.3.6-dev  ", "8,3,6"},  {"8.3.6 (cli)", "8,3,6"},
      {"8 3 1", "8,3,1"},       {"8.x", "8,0,0"},            {"8.3.6RC1", "8,3,0"},
      {"8..3", "8,0,3"},        {"8.12345678901", "8,0,0"},  {"4294967295", "4294967295,0,0"},
      {"4294967296", "none"},   {"+8.1", "none"},            {"PHP 8.1", "none"},
      {"abc", "none"},          {"v", "none"},               {"", "none"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(version_text(text), want) << text;
}

// A tilde lets the last part given grow: "~8.1" runs up to 9.0, "~8.1.2" only up to 8.2. A bare
// "8" matches as a prefix, while "==8.1" means exactly 8.1.0. An empty alternative, as in "8.1||",
// accepts every version, and so does a term whose version cannot be read.
TEST(PhpConstraint, ComposerForms) {
  struct Case {
    const char* constraint;
    PhpVersion version;
    bool holds;
  } cases[] = {
      {"^7.4 || ^8.0", v(7, 4, 0), true},   {"^7.4 || ^8.0", v(8, 3, 1), true},
      {"^7.4 || ^8.0", v(7, 3, 9), false},  {"^7.4 || ^8.0", v(9, 0, 0), false},
      {">=8.1 <8.3", v(8, 2, 5), true},     {">=8.1 <8.3", v(8, 3, 0), false},
      {">=8.1,<8.3", v(8, 3, 0), false},    {">= 8.1", v(8, 1, 9), true},
      {">= 8.1", v(8, 2, 0), false},        {"~8.1", v(8, 1, 0), true},
      {"~8.1", v(8, 4, 2), true},           {"~8.1", v(9, 0, 0), false},
      {"~8.1", v(8, 0, 30), false},         {"~8.1.2", v(8, 1, 5), true},
      {"~8.1.2", v(8, 2, 0), false},        {"8.1.*", v(8, 1, 99), true},
      {"8.1.*", v(8, 2, 0), false},         {"8.1.x", v(8, 1, 3), true},
      {"8", v(8, 4, 0), true},              {"*", v(5, 0, 0), true},
      {"@dev", v(5, 0, 0), true},           {"", v(1, 0, 0), true},
      {"8.1||", v(7, 0, 0), true},          {">=abc", v(1, 0, 0), true},
      {"==8.1", v(8, 1, 0), true},          {"==8.1", v(8, 1, 1), false},
      {"!=8.1.0", v(8, 1, 0), false},       {"8.1.2.3", v(8, 1, 2), false},
      {"^8.2@stable", v(8, 3, 0), true},    {">8.2 | <7", v(6, 0, 0), true},
  };
  // The rows have no names, so the message spells out the constraint and the version that failed.
  for (const auto& c : cases)
    EXPECT_EQ(php_constraint_matches(c.version, c.constraint), c.holds)
        << c.constraint << " for " << c.version.major << "." << c.version.minor << "." << c.version.patch;
}

// The digits are read in pairs from the right of a five-digit number: 80100 is 8, 01, 00, hence
// "8.1.0". Four digits are too few, only the first six of a longer number are used, and the first
// comparison in the text wins even when a later one asks for more.
TEST(PhpVersionPatterns, PlatformCheckAndHints) {
  const std::pair<const char*, std::optional<std::string>> checks[] = {
      {"if (!(PHP_VERSION_ID >= 80100)) {", "8.1.0"},
      {"PHP_VERSION_ID>=70205", "7.2.5"},
      {"PHP_VERSION_ID >=\n\t100000", "10.0.0"},
      {"PHP_VERSION_ID >= 1234567", "12.34.56"},
      {"PHP_VERSION_ID >= 8010", std::nullopt},
      {"php_version_id >= 80100", std::nullopt},
      {"PHP_VERSION_ID >= 70400; PHP_VERSION_ID >= 80200", "7.4.0"},
  };
  for (const auto& [text, want] : checks) EXPECT_EQ(platform_check_minimum(text), want) << text;
  // In the form without a dot the first digit is the major and the rest the minor, so "php810" is
  // 8.10. A lone "php8" names no minor and gives nothing. The dotted "php8.1" is preferred to the
  // "php74" earlier in the same path.
  const std::pair<const char*, std::optional<std::string>> hints[] = {
      {"/etc/php/8.2/fpm/pool.d/www.conf", "8.2"},
      {"/opt/remi/php82/root/etc/php-fpm.d/site.conf", "8.2"},
      {"x-httpd-ea-php81", "8.1"},
      {"php8.1-fpm", "8.1"},
      {"/home/site/fcgi-bin/php74.fcgi", "7.4"},
      {"/opt/plesk/8.3/etc/pool.conf", "8.3"},
      {"/opt/remi/php74/bin/php8.1", "8.1"},
      {"PHP82", "8.2"},
      {"php810", "8.10"},
      {"php8", std::nullopt},
      {"php8x", std::nullopt},
  };
  for (const auto& [text, want] : hints) EXPECT_EQ(php_version_from_path(text), want) << text;
}

// A platform version in composer.json outranks the `require` entry, and one that is not a string
// still blocks it, leaving no constraint. JSON that does not parse costs only the constraint: the
// other two files are still read.
TEST(RequiredPhpVersion, FromComposerPlatformCheckAndVersionFile) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    Files files;
    // Empty braces in a row mean that nothing may be found, which is not the same as an empty
    // string.
    std::optional<std::string> constraint, minimum, version_file;
  } cases[] = {
      {{{"composer.json", R"({"config":{"platform":{"php":"8.1.2"}},"require":{"php":"^7.4"}})"}}, "8.1.2", {}, {}},
      {{{"composer.json", R"({"require":{"php":" ^8.2 "}})"}}, " ^8.2 ", {}, {}},
      {{{"composer.json", R"({"config":{"platform":{"php":false}},"require":{"php":"^8"}})"}}, {}, {}, {}},
      {{{"composer.json", R"({"config":{"platform":{"php":8.1}},"require":{"php":"^8"}})"}}, {}, {}, {}},
      {{{"composer.json", "{\"require\":{\"php\":\"^8\"},}"},
        {"vendor/composer/platform_check.php", "PHP_VERSION_ID >= 80100"},
        {".php-version", "8.2\n"}},
       {}, "8.1.0", "8.2"},
      {{{".php-version", " \n \n"}}, {}, {}, {}},
      {{}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    PhpHints h = composer_php_version(c.files);
    EXPECT_EQ(h.constraint, c.constraint);
    EXPECT_EQ(h.minimum, c.minimum);
    EXPECT_EQ(h.php_version_file, c.version_file);
  }
}

// A hint that fits no interpreter gives way to the next: with "8.1" in the version file but only
// 8.2.1 and 8.3.0 installed, "^8.0" decides and the higher one wins. Between equal versions
// /usr/bin/php loses wherever it stands in the list. Pools that disagree count as no hint.
TEST(PhpChoice, HintsThenConstraintThenDefault) {
  auto bin = [](const char* path, const char* version, bool d = false) {
    return PhpBinary{path, version, d};
  };
  // The highest version stands last and none is marked as default, so a choice by version cannot
  // be confused with falling back to the first entry.
  const std::vector<PhpBinary> three = {bin("/a/php7", "7.4.33"), bin("/b/php81", "8.1.2"),
                                        bin("/c/php82", "8.2.10")};
  struct Case {
    std::vector<PhpBinary> binaries;
    PhpHints hints;
    std::optional<std::string> path;
    std::string reason;
  } cases[] = {
      {{}, PhpHints{.php_version_file = "8.1"}, std::nullopt, "none"},
      {three, {}, "/c/php82", "default"},
      {three, PhpHints{.minimum = "8.3.0"}, "/a/php7", "none"},
      {{bin("/x/php81", "8.1.2"), bin("/y/php81", "8.1.20")}, PhpHints{.php_version_file = "8.1"}, "/y/php81", "phpVersionFile"},
      {{bin("/x/php81", "8.1.2"), bin("/y/php82", "8.2.0")}, PhpHints{.php_version_file = "8"}, "/y/php82", "phpVersionFile"},
      {{bin("/p/a", "8.2.1"), bin("/p/b", "8.3.0")}, PhpHints{.php_version_file = "8.1", .constraint = "^8.0"}, "/p/b", "constraint"},
      {{bin("/opt/php82/bin/php", "8.2.10"), bin("/usr/bin/php", "8.2.10")}, PhpHints{.php_version_file = "8.2"}, "/opt/php82/bin/php", "phpVersionFile"},
      {{bin("/usr/bin/php", "8.2.10"), bin("/usr/local/php", "8.2.10")}, PhpHints{.php_version_file = "8.2"}, "/usr/local/php", "phpVersionFile"},
      {three, PhpHints{.pools = {"8.1", "8.1"}}, "/b/php81", "pool"},
      {three, PhpHints{.pools = {"8.1", "8.2"}}, "/c/php82", "default"},
      {three, PhpHints{.handler = "x-httpd-ea-php74"}, "/a/php7", "handler"},
      {three, PhpHints{.php_version_file = "word"}, "/c/php82", "default"},
      {{bin("/a", "7.4.0"), bin("/d", "8.0.0", true)}, PhpHints{.constraint = "^9"}, "/d", "default"},
      {{bin("/a", "odd"), bin("/b", "7.0.0")}, PhpHints{.minimum = "8.0.0"}, "/a", "default"},
  };
  for (const auto& c : cases) {
    PhpChoice choice = php_server_hints(c.binaries, c.hints);
    EXPECT_EQ(choice.path, c.path) << c.reason;
    EXPECT_EQ(choice.reason, c.reason);
  }
}

TEST(ServerProbe, ReportLinesAreMergedByRealPath) {
  // Both orders of the two lines must give the same result, so merging may not depend on which
  // name of the interpreter is reported first.
  for (bool reversed : {false, true}) {
    std::string a = "php:/usr/bin/php\t8.2.12\t/usr/bin/php8.2\n";
    std::string b = "php:/usr/bin/php8.2\t8.2.12\t/usr/bin/php8.2\n";
    // Each file after the marker is a \x01 byte, its length, its name and then that many bytes,
    // here 2 for "{}". The literal is split after \x01 because the hex escape would otherwise take
    // in the digit 2.
    std::string report = "user: deploy \nowner:  www \n" + (reversed ? b + a : a + b) +
                         "php:/opt/php74/bin/php\t7.4.3\nphp:no-tab-here\ndefault:/usr/bin/php\n"
                         "pool:/etc/php/8.1/fpm/pool.d/a.conf\npool:/etc/nothing.conf\n"
                         "handler:x-httpd-php81\nhandler:php7.4-fpm\n@@FILES@@\n"
                         "\x01" "2 composer.json\n{}";
    auto r = read_server_probe(report);
    ASSERT_EQ(r.interpreters.size(), 2u);
    // The merged entry carries the real path, yet gets the default mark although the `default:`
    // line names the link.
    EXPECT_EQ(r.interpreters[0], (PhpBinary{"/usr/bin/php8.2", "8.2.12", true}));
    EXPECT_EQ(r.interpreters[1], (PhpBinary{"/opt/php74/bin/php", "7.4.3", false}));
    EXPECT_EQ(r.user, "deploy");
    EXPECT_EQ(r.owner, "www");
    EXPECT_EQ(r.pools, std::vector<std::string>{"8.1"});
    // Of two handler lines the first one counts.
    EXPECT_EQ(r.handler, "x-httpd-php81");
    EXPECT_EQ(r.files.at("composer.json"), "{}");
  }
  // A label with nothing behind it gives no value, not an empty one.
  auto bare = read_server_probe("user:\n");
  EXPECT_FALSE(bare.user);
  EXPECT_TRUE(bare.files.empty());
}

TEST(PhpDiscovery, ProgramNamesAndTheRealInterpreter) {
  for (const char* name : {"php", "php8", "php82", "php8.2", "php8.10", "php810"})
    EXPECT_TRUE(is_php_program_name(name)) << name;
  // A suffix such as "-fpm" makes it another program, and four digits are too many for a version.
  for (const char* name : {"phpize", "php-config", "php8.2-fpm", "php1234", "phar"})
    EXPECT_FALSE(is_php_program_name(name)) << name;
  // Debian's php-cli: /usr/bin/php is a link to php8.x, found once, with the PATH's mark.
  auto found = discover_php_binaries();
  // Stops the test here when no PHP is installed, since the next lines read the first element.
  ASSERT_FALSE(found.empty());
  EXPECT_TRUE(found[0].is_default);
  EXPECT_TRUE(parse_php_version(found[0].version)) << found[0].version;
  for (size_t k = 1; k < found.size(); ++k) EXPECT_NE(found[k].version, "") << found[k].path;
}

TEST(PhpDiscovery, AProbeThatNeverAnswersIsKilled) {
  testing_support::TempDir dir;
  // The shell writes its own process id and then becomes `sleep` through `exec`, which keeps that
  // id. The number in the file is therefore the process that has to disappear.
  dir.write("php", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 600\n");
  dir.write("good", "#!/bin/sh\necho 8.3.1\n");
  // Without the execute permission the scripts could not be started as interpreters.
  std::filesystem::permissions(dir / "php", std::filesystem::perms::owner_all);
  std::filesystem::permissions(dir / "good", std::filesystem::perms::owner_all);
  auto start = std::chrono::steady_clock::now();
  auto found = discover_php_binaries({dir / "php", dir / "good"}, std::chrono::seconds(3));
  // The bound is generous for a slow machine but far below the 600 seconds of the sleep, so
  // waiting for the script to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].version, "8.3.1");
  // Once discovery stopped listening, the hanging probe is ended.
  pid_t pid = std::stoi(dir.read("pid"));
  // Signal 0 delivers nothing and only asks whether the process exists. An ended process that
  // nobody has waited for still exists, so this also needs it to be reaped.
  EXPECT_TRUE(testing_support::eventually([&] { return ::kill(pid, 0) != 0; })) << "the hanging probe was never ended";
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace uvo
