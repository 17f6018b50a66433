// The names a renamed symbol may take, by its kind, judged by PHP itself: every case of the
// shared table (which the front end's check runs too) is written into a small file and linted
// with php -l, and the planner must refuse exactly the names the table refuses.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "app/rename/local_source.hpp"
#include "core/git/process.hpp"
#include "core/json/read.hpp"
#include "core/php/rename.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo::rename {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Each kind's file, with NAME where the symbol's name stands, and the text of its declaration
// (with the original name) where the cursor goes.
struct Kind {
  const char* text;
  const char* original;
  const char* cursor;
};

const std::map<std::string, Kind>& kinds() {
  static const std::map<std::string, Kind> k{
      {"class", {"<?php\nclass NAME {}\nfunction g(NAME $x): NAME { return new NAME(); }\nNAME::class;\n", "Target", "class Target"}},
      {"interface", {"<?php\ninterface NAME {}\nclass Z implements NAME {}\nfunction g(NAME $x) {}\n", "Target", "interface Target"}},
      {"trait", {"<?php\ntrait NAME {}\nclass Z { use NAME; }\n", "Target", "trait Target"}},
      {"enum", {"<?php\nenum NAME {}\nfunction g(NAME $x) {}\n", "Target", "enum Target"}},
      {"function", {"<?php\nfunction NAME() {}\nNAME();\n", "target", "function target"}},
      {"method",
       {"<?php\nclass A {\n  public function NAME() {}\n  public static function s() { (new static)->NAME(); }\n}\n(new A)->NAME();\n",
        "target", "function target"}},
      {"property",
       {"<?php\nclass A {\n  public $NAME;\n  public function f() { return $this->NAME; }\n}\n", "target", "$target;"}},
      {"promoted",
       {"<?php\nclass A {\n  public function __construct(public $NAME) {}\n}\nnew A(NAME: 1);\n", "target", "$target)"}},
      {"constant", {"<?php\nclass A {\n  const NAME = 1;\n}\necho A::NAME;\n", "TARGET", "TARGET ="}},
      {"case", {"<?php\nenum E {\n  case NAME;\n}\necho E::NAME->name;\n", "Target", "Target;"}},
      {"variable", {"<?php\nfunction f() {\n  $NAME = 1;\n  return $NAME;\n}\n", "target", "$target ="}},
      {"parameter", {"<?php\nfunction f($NAME) {\n  return $NAME;\n}\nf(NAME: 1);\n", "target", "$target)"}},
  };
  return k;
}

std::string with_name(std::string text, const std::string& name) {
  for (size_t at = text.find("NAME"); at != std::string::npos; at = text.find("NAME", at + name.size()))
    text.replace(at, 4, name);
  return text;
}

struct Row {
  std::string kind, name, want;
  bool php = false;
};

std::vector<Row> table() {
  fs::path file = fs::path(testing_support::binary_dir()).parent_path() / "tests/fixtures/rename/names.json";
  std::string text = testing_support::read_file(file);
  EXPECT_FALSE(text.empty()) << file;
  Json json = Json::parse(text);
  std::vector<Row> out;
  for (const auto& c : json["cases"])
    out.push_back({c[0].get<std::string>(), c[1].get<std::string>(), c[2].get<std::string>(), c[3].get<bool>()});
  return out;
}

bool php_lints(const fs::path& file) {
  ProcessRun run;
  run.argv = {"php", "-l", file.string()};
  auto result = run_process(run);
  EXPECT_TRUE(result.has_value()) << "php-cli cannot be started";
  return result && result->status == 0;
}

TEST(RenameNames, EachKindRefusesWhatPhpRefuses) {
  TempDir dir;
  std::set<std::string> linted;  // the kinds whose original file PHP took
  const auto rows = table();
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind + " renamed to '" + row.name + "'");
    auto kind = kinds().find(row.kind);
    ASSERT_NE(kind, kinds().end());
    // What PHP says of the file with the new name.
    fs::path judged = dir / "judged.php";
    testing_support::write_file(judged, with_name(kind->second.text, row.name));
    EXPECT_EQ(php_lints(judged), row.php);
    // What the rename says of it.
    fs::path root = dir / ("p-" + row.kind);
    std::string original = with_name(kind->second.text, kind->second.original);
    testing_support::write_file(root / "composer.json", "{}\n");
    testing_support::write_file(root / "a.php", original);
    if (linted.insert(row.kind).second) ASSERT_TRUE(php_lints(root / "a.php"));
    php::RenameInput in;
    in.path = (root / "a.php").string();
    in.roots = {root.string()};
    const size_t at = original.find(kind->second.cursor) + std::string_view(kind->second.cursor).find(kind->second.original);
    in.line = 1 + static_cast<uint32_t>(std::count(original.begin(), original.begin() + at, '\n'));
    in.col = static_cast<uint32_t>(at - original.rfind('\n', at) - 1);
    in.new_name = row.name;
    LocalSource source({root.string()}, PathFilter::from(ProjectFilters{}), {"*.php"}, false, false);
    auto outcome = php::plan_php_rename(in, source);
    if (row.want == "found") {
      ASSERT_TRUE(std::holds_alternative<php::RenamePlan>(outcome)) << php::outcome_json(outcome);
      EXPECT_EQ(std::get<php::RenamePlan>(outcome).parameter, row.kind == "promoted" || row.kind == "parameter");
    } else {
      ASSERT_TRUE(std::holds_alternative<php::RefusedOutcome>(outcome)) << php::outcome_json(outcome);
      EXPECT_EQ(std::get<php::RefusedOutcome>(outcome).reason, row.want);
    }
  }
}

}  // namespace
}  // namespace uvo::rename
