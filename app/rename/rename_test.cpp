#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "app/rename/apply.hpp"
#include "app/rename/conventions.hpp"
#include "app/rename/find.hpp"
#include "app/rename/local_source.hpp"
#include "app/state/ssh.hpp"
#include "core/git/process.hpp"
#include "core/history/local_history.hpp"
#include "core/json/dump.hpp"
#include "core/php/rename.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/rename_reply.hpp"
#include "tests/support/sshd.hpp"
#include "tests/support/temp_dir.hpp"

namespace uvo::rename {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

fs::path fixture_root() {
  return fs::path(testing_support::binary_dir()).parent_path() / "tests/fixtures/rename";
}

// A copy of a fixture project, so that applying a plan never touches the sources.
struct Project {
  TempDir dir;
  std::string root;
  explicit Project(const std::string& name) {
    fs::path from = fixture_root() / name;
    EXPECT_TRUE(fs::is_directory(from)) << from;
    fs::copy(from, dir.path() / name, fs::copy_options::recursive);
    root = (dir.path() / name).string();
  }
  std::string path(const std::string& rel) const { return root + "/" + rel; }
  std::string read(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

LocalSource local_source(const std::string& root) {
  ProjectFilters f;
  f.folder_excludes = {"vendor", "node_modules", "storage", ".git"};
  return LocalSource({root}, PathFilter::from(f), {"*.php"}, false, false);
}

php::RenameOutcome plan_at(const Project& p, const std::string& rel, uint32_t line, uint32_t col,
                           std::string_view conventions) {
  php::RenameInput in;
  in.path = p.path(rel);
  in.line = line;
  in.col = col;
  in.roots = {p.root};
  in.folders = {{p.root, php::builtin_conventions(conventions)}};
  auto source = local_source(p.root);
  return php::plan_php_rename(in, source);
}

// "file:line certainty place" for every hit, paths relative to the project.
std::multiset<std::string> grades(const Project& p, const php::RenameOutcome& o) {
  std::multiset<std::string> out;
  const auto* plan = std::get_if<php::RenamePlan>(&o);
  if (!plan) {
    ADD_FAILURE() << php::outcome_json(o);
    return out;
  }
  for (const auto& f : plan->files)
    for (const auto& h : f.hits)
      out.insert(f.path.substr(p.root.size() + 1) + ":" + std::to_string(h.line) + " " +
                 std::string(php::certainty_word(h.certainty)) + " " + h.place);
  return out;
}

std::string form_name(php::HitForm form, const std::string& name) {
  if (form == php::HitForm::Kebab) return to_kebab_case(name);
  if (form == php::HitForm::Lower) return unicode_lower(name);
  return name;
}

// Applies the certain and probable hits with the new name; every changed file must still parse.
ApplyResult apply_plan(const php::RenameOutcome& o, const std::string& new_name) {
  std::vector<FileEdits> files;
  for (const auto& f : std::get<php::RenamePlan>(o).files) {
    FileEdits fe{f.path, {}};
    for (const auto& h : f.hits)
      if (h.certainty != php::Certainty::Maybe)
        fe.edits.push_back({h.line, h.from, h.to, h.old, form_name(h.form, new_name)});
    if (!fe.edits.empty()) files.push_back(std::move(fe));
  }
  Ssh ssh;
  auto result = rename_apply_files(ssh, files, nullptr);
  for (const auto& fe : files) {
    EXPECT_EQ(testing_support::run_program({"/usr/bin/php", "-l", fe.path}), 0) << fe.path << " no longer parses";
  }
  return result;
}

struct GradeCase {
  const char* file;
  uint32_t line, col;
  const char* display;
  std::multiset<std::string> hits;
};

TEST(RenameFixtures, LaravelProjectGrades) {
  GradeCase cases[] = {
      {"app/Models/Invoice.php", 10, 8, "App\\Models\\Invoice",
       {"app/Models/Invoice.php:8 maybe comment", "app/Models/Invoice.php:10 certain declaration",
        "app/Http/Controllers/InvoiceController.php:5 certain import",
        "app/Http/Controllers/InvoiceController.php:11 certain rudi",
        "app/Http/Controllers/InvoiceController.php:12 certain rudi",
        "app/Models/InvoiceLine.php:11 certain rudi"}},
      {"app/Models/Invoice.php", 21, 21, "Invoice::total()",
       {"app/Models/Invoice.php:21 certain declaration",
        // Receivers of unknown class whose variable is named after the class.
        "app/Http/Controllers/InvoiceController.php:13 probable rudi",
        "resources/views/invoice.blade.php:3 probable rudi"}},
      {"app/Models/Invoice.php", 16, 21, "Invoice::lines()",
       {"app/Models/Invoice.php:16 certain declaration", "app/Models/Invoice.php:24 probable rudi",
        "app/Http/Controllers/InvoiceController.php:11 maybe callable",
        "app/Http/Controllers/InvoiceController.php:15 probable rudi"}},
      {"app/Models/Invoice.php", 14, 22, "Invoice::$number",
       {"app/Models/Invoice.php:14 certain declaration", "app/Models/Invoice.php:32 certain rudi"}},
      {"app/Models/Invoice.php", 12, 18, "Invoice::STATUS_PAID",
       {"app/Models/Invoice.php:12 certain declaration", "app/Models/Invoice.php:32 certain rudi",
        "app/Http/Controllers/InvoiceController.php:12 certain rudi"}},
      {"app/Http/Controllers/InvoiceController.php", 13, 21, "money()",
       {"app/Http/Controllers/InvoiceController.php:13 certain rudi",
        "app/Support/helpers.php:3 certain declaration"}},
      {"app/Http/Controllers/InvoiceController.php", 9, 24, "InvoiceController::show()",
       {"app/Http/Controllers/InvoiceController.php:9 certain declaration", "routes/web.php:6 certain callable",
        "routes/web.php:7 certain route"}},
      {"app/View/Components/InvoiceCard.php", 7, 8, "App\\View\\Components\\InvoiceCard",
       {"app/View/Components/InvoiceCard.php:7 certain declaration",
        "resources/views/invoice.blade.php:2 certain component"}},
  };
  for (const auto& c : cases) {
    Project p("laravel");
    auto o = plan_at(p, c.file, c.line, c.col, "uvo-laravel");
    SCOPED_TRACE(std::string(c.file) + ":" + std::to_string(c.line) + " " + php::outcome_json(o));
    ASSERT_TRUE(std::holds_alternative<php::RenamePlan>(o));
    EXPECT_EQ(std::get<php::RenamePlan>(o).display, c.display);
    EXPECT_EQ(grades(p, o), c.hits);
  }
}

// Every kind of symbol of both fixtures renamed, and the changed files still parse.
TEST(RenameFixtures, AppliedRenamesStillParse) {
  struct Case {
    const char* project;
    const char* conventions;
    const char* file;
    uint32_t line, col;
    const char* name;
    const char* changed;   // a file of the project
    const char* contains;  // what it holds afterwards
  } cases[] = {
      {"laravel", "uvo-laravel", "app/Models/Invoice.php", 10, 8, "Bill", "app/Http/Controllers/InvoiceController.php",
       "$invoice = Bill::with('lines')"},
      {"laravel", "uvo-laravel", "app/Models/Invoice.php", 16, 21, "items", "app/Models/Invoice.php", "foreach ($this->items as"},
      {"laravel", "uvo-laravel", "app/Models/Invoice.php", 12, 18, "STATUS_DONE", "app/Http/Controllers/InvoiceController.php",
       "=== Invoice::STATUS_DONE"},
      {"laravel", "uvo-laravel", "app/Support/helpers.php", 3, 10, "cash", "app/Http/Controllers/InvoiceController.php",
       "return cash($invoice->total());"},
      {"laravel", "uvo-laravel", "app/View/Components/InvoiceCard.php", 7, 8, "BillCard", "resources/views/invoice.blade.php",
       "<x-bill-card :invoice"},
      {"ci", "uvo-codeigniter", "app/Models/UserModel.php", 7, 8, "MemberModel", "app/Controllers/Users.php",
       "$other = new MemberModel();"},
      {"ci", "uvo-codeigniter", "app/Models/UserModel.php", 11, 22, "active", "app/Controllers/Users.php", "$model->active()"},
  };
  for (const auto& c : cases) {
    Project p(c.project);
    auto o = plan_at(p, c.file, c.line, c.col, c.conventions);
    SCOPED_TRACE(std::string(c.file) + ":" + std::to_string(c.line) + " " + php::outcome_json(o));
    ASSERT_TRUE(std::holds_alternative<php::RenamePlan>(o));
    auto result = apply_plan(o, c.name);
    EXPECT_TRUE(result.skipped.empty());
    EXPECT_NE(p.read(c.changed).find(c.contains), std::string::npos) << p.read(c.changed);
  }
}

// The output of the project's run.php (both streams, and its exit status): PHP itself judges a
// rename. The script finds its files from its own folder, so it runs from anywhere.
std::string run_php_script(const Project& p) {
  ProcessRun run;
  run.argv = {"/usr/bin/php", p.root + "/run.php"};
  auto done = run_process(run);
  if (!done) return "cannot run php";
  return done->out + done->err + "exit " + (done->status ? std::to_string(*done->status) : "by a signal") + "\n";
}

// The line and column of the first occurrence of `needle` in the file, one byte into it.
std::pair<uint32_t, uint32_t> position_of(const Project& p, const std::string& rel, const std::string& needle) {
  const std::string text = p.read(rel);
  const size_t at = text.find(needle);
  EXPECT_NE(at, std::string::npos) << needle << " in " << rel;
  if (at == std::string::npos) return {1, 0};
  const size_t line_start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
  return {static_cast<uint32_t>(std::count(text.begin(), text.begin() + at, '\n') + 1),
          static_cast<uint32_t>(at - line_start + 1)};
}

// Each rename applied with the hits checked by default (the certain ones) must leave a project
// that PHP still parses and runs with the same output, and must leave other symbols alone.
TEST(RenameFixtures, PhpRunsTheRenamedProject) {
  struct Case {
    const char* file;
    const char* needle;  // the cursor one byte into its first occurrence
    const char* name;
    std::vector<std::pair<const char*, const char*>> kept;  // file, text that stays
    // The hits applied: the certain ones (the dialog's default), or those up to this grade, when
    // the plan must list uses it cannot be sure of; then `uncertain` of them lie beyond certain.
    php::Certainty upto = php::Certainty::Certain;
    size_t uncertain = 0;
  } cases[] = {
      // Callables.
      {"src/Support/helpers.php", "format_money(int", "money_text", {}},
      {"src/Support/helpers.php", "twice(int", "double_it", {}},
      {"src/Shapes/Box.php", "compareArea(Box", "byArea", {}},
      // Constants with their overrides, read through a typed parameter.
      {"src/Shapes/Shape.php", "KIND", "TYPE", {}},
      {"src/Shapes/Circle.php", "KIND", "TYPE", {}},
      {"src/Shapes/Base.php", "LABEL", "TITLE", {}},
      {"src/Shapes/Sub2.php", "LABEL", "TITLE", {}},
      // Promoted properties and parameters given by name.
      {"src/People/User.php", "age,", "years", {{"src/People/User.php", "private string $name"}}},
      {"src/People/User.php", "rate)", "factor", {{"src/Support/helpers.php", "scaled(int $rate)"}}},
      {"src/Support/helpers.php", "rate)", "factor", {{"src/People/User.php", "withRate(int $rate)"}}},
      // Receivers typed without doubt.
      {"src/Shapes/ShapeRegistry.php", "totalArea", "sumOfAreas", {{"src/Shapes/Decoy.php", "totalArea"}}},
      {"src/Shapes/Circle.php", "area()", "surface", {{"src/Shapes/Decoy.php", "function area"}}},
      {"src/Shapes/Color.php", "hex()", "code", {{"src/Shapes/Decoy.php", "function hex"}}},
      {"src/Orders/OrderStatus.php", "label()", "title", {{"src/Shapes/Decoy.php", "function label"}}},
      {"src/Orders/Line.php", "total()", "amount", {{"src/Shapes/Decoy.php", "function total"}}},
      {"src/Orders/Money.php", "cents", "units", {{"src/Shapes/Decoy.php", "public int $cents"}}},
      // Traits: insteadof keeps the other trait's method out; an alias is a name of its own.
      {"src/Traits/Greets.php", "hello", "greet",
       {{"src/Traits/Waves.php", "function hello"}, {"src/People/Person.php", "Waves::hello as wave"}}},
      {"src/Traits/Waves.php", "hello", "greet",
       {{"src/Traits/Greets.php", "function hello"}, {"src/People/Person.php", "Greets::hello insteadof"}}},
      {"src/People/Person.php", "step()", "stride", {}},
      // Callables at every built-in that takes one, Closure::fromCallable and ReflectionFunction.
      {"src/Support/helpers.php", "compare_ints(int", "compare_numbers", {}},
      {"src/Support/globals.php", "shout(string", "yell", {}},
      // A function's full name in a string at no known callable argument: probable.
      {"src/Support/helpers.php", "by_length(string", "by_size", {}, php::Certainty::Probable, 1},
      // One class implementing two interfaces that declare the method joins them (and Bike of the other).
      {"src/Parts/Starts.php", "go()", "run", {}},
      {"src/Parts/Runs.php", "go()", "run", {}},
      {"src/Parts/Engine.php", "go()", "run", {}},
      // new $kind(legs: 4): a constructor of a class not known names the parameter; maybe.
      {"src/Pets/Pet.php", "legs", "feet", {}, php::Certainty::Maybe, 2},
  };
  Project pristine("php");
  const std::string before = run_php_script(pristine);
  ASSERT_TRUE(before.ends_with("exit 0\n")) << before;
  for (const auto& c : cases) {
    Project p("php");
    auto [line, col] = position_of(p, c.file, c.needle);
    auto o = plan_at(p, c.file, line, col, "");
    SCOPED_TRACE(std::string(c.file) + " " + c.needle + " " + php::outcome_json(o));
    ASSERT_TRUE(std::holds_alternative<php::RenamePlan>(o));
    std::vector<FileEdits> files;
    size_t uncertain = 0;
    for (const auto& f : std::get<php::RenamePlan>(o).files) {
      FileEdits fe{f.path, {}};
      for (const auto& h : f.hits) {
        if (h.certainty != php::Certainty::Certain) ++uncertain;
        if (static_cast<uint8_t>(h.certainty) <= static_cast<uint8_t>(c.upto))
          fe.edits.push_back({h.line, h.from, h.to, h.old, c.name});
      }
      if (!fe.edits.empty()) files.push_back(std::move(fe));
    }
    if (c.upto != php::Certainty::Certain) EXPECT_EQ(uncertain, c.uncertain);
    Ssh ssh;
    EXPECT_TRUE(rename_apply_files(ssh, files, nullptr).skipped.empty());
    for (const auto& fe : files)
      EXPECT_EQ(testing_support::run_program({"/usr/bin/php", "-l", fe.path}), 0) << fe.path << " no longer parses";
    EXPECT_EQ(run_php_script(p), before);
    for (const auto& [file, text] : c.kept) EXPECT_NE(p.read(file).find(text), std::string::npos) << file << ": " << text;
  }
}

TEST(RenameFixtures, CodeIgniterProjectGrades) {
  GradeCase cases[] = {
      {"app/Models/UserModel.php", 7, 8, "App\\Models\\UserModel",
       {"app/Models/UserModel.php:7 certain declaration", "app/Controllers/Users.php:5 certain import",
        "app/Controllers/Users.php:11 certain string", "app/Controllers/Users.php:12 certain rudi"}},
      {"app/Config/Routes.php", 7, 24, "App\\Controllers\\Users",
       {"app/Config/Routes.php:7 certain route", "app/Controllers/Users.php:7 certain declaration"}},
  };
  for (const auto& c : cases) {
    Project p("ci");
    auto o = plan_at(p, c.file, c.line, c.col, "uvo-codeigniter");
    SCOPED_TRACE(std::string(c.file) + ":" + std::to_string(c.line) + " " + php::outcome_json(o));
    ASSERT_TRUE(std::holds_alternative<php::RenamePlan>(o));
    EXPECT_EQ(std::get<php::RenamePlan>(o).display, c.display);
    EXPECT_EQ(grades(p, o), c.hits);
  }
}

// The conventions come from the installed analysis packages whose detection rule holds above
// the file: with the Laravel set, a property read on a model stands for its relation method.
TEST(RenameConventions, PackagesDecideTheConventionsOfAFolder) {
  TempDir packages;
  packages.write("uvo-laravel/package.json", R"({"analyzer": "p.json"})");
  packages.write("uvo-laravel/p.json", R"({"id": "uvo-laravel", "name": "L", "detect": {"files": ["artisan"]}})");
  packages.write("shouty/package.json", R"({"analyzer": "p.json", "rename": "set.json"})");
  packages.write("shouty/p.json", R"({"id": "shouty", "name": "S", "detect": {"files": ["artisan"]}})");
  packages.write("shouty/set.json", R"({"language": "PHP"})");
  packages.write("regexonly/package.json", R"({"analyzer": "p.json", "rename": "set.json"})");
  packages.write("regexonly/p.json", R"({"id": "r", "name": "R", "detect": {"regex": [{"file": "artisan", "regex": "php"}]}})");
  packages.write("regexonly/set.json", R"({"language": "php", /* comments are allowed */ "conventions": {},})");
  auto gathered = gather_convention_packages(packages.path(), {"uvo-laravel", "shouty", "regexonly", "uvo-codeigniter"});
  ASSERT_EQ(gathered.size(), 2u);  // "PHP" is not "php"; the CodeIgniter package is not installed

  Project p("laravel");
  auto folders = local_folder_conventions(gathered, p.path("app/Models/Invoice.php"));
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0].folder, p.root);
  EXPECT_TRUE(folders[0].conventions->relations);

  RenameRequest request;
  request.roots = {p.root};
  request.path = p.path("app/Models/Invoice.php");
  request.line = 16;
  request.col = 21;
  Ssh ssh;
  auto plain = testing_support::rename_find_json(packages.path(), ssh, request);
  request.packages = {"uvo-laravel"};
  auto laravel = testing_support::rename_find_json(packages.path(), ssh, request);
  ASSERT_TRUE(plain && laravel);
  auto lines_of = [](const Json& reply) {
    std::vector<std::string> out;
    for (const auto& f : reply["files"])
      for (const auto& h : f["hits"]) out.push_back(std::to_string(h["line"].get<int>()) + " " + h["certainty"].get<std::string>());
    return out;
  };
  // Without the set only the declaration; with it the property reads and the relation string.
  EXPECT_EQ(lines_of(*plain), (std::vector<std::string>{"16 certain"}));
  EXPECT_EQ(lines_of(*laravel), (std::vector<std::string>{"16 certain", "24 probable", "11 maybe", "15 probable"}));

  request.path = p.path("resources/views/invoice.blade.txt");
  EXPECT_EQ(*testing_support::rename_find_json(packages.path(), ssh, request),
            (Json{{"outcome", "nothing"}, {"reason", "unsupported"}, {"name", ""}}));
}

// The request and its nested records come as objects or as arrays of their values in order;
// the front end's object and an array of the same values read the same.
TEST(RenameRequestReader, ObjectAndArrayFormsReadAlike) {
  const Json object = Json::parse(R"({"roots": ["/p"], "path": "/p/a.php", "line": 3, "col": 4,
    "filters": {"folderExcludes": ["vendor"], "fileExcludes": [], "showHidden": true, "useGitignore": false},
    "open": [{"path": "/p/a.php", "text": "<?php"}], "unknown": 1, "packages": ["uvo-laravel"], "name": "Bill"})");
  const Json array = Json::parse(R"([["/p"], [["vendor"], [], true, false], "/p/a.php", 3, 4,
    [["/p/a.php", "<?php"]], null, ["uvo-laravel"], "Bill"])");
  for (const Json* value : {&object, &array}) {
    auto r = RenameRequest::read(*value);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->roots, std::vector<std::string>{"/p"});
    EXPECT_EQ(r->filters.folder_excludes, std::vector<std::string>{"vendor"});
    EXPECT_TRUE(r->filters.show_hidden);
    EXPECT_EQ(r->path, "/p/a.php");
    EXPECT_EQ(r->line, 3u);
    EXPECT_EQ(r->col, 4u);
    ASSERT_EQ(r->open.size(), 1u);
    EXPECT_EQ(r->open[0].text, "<?php");
    EXPECT_FALSE(r->choice);
    EXPECT_EQ(r->packages, std::vector<std::string>{"uvo-laravel"});
    EXPECT_EQ(r->name, "Bill");
  }
  // Seven values: the packages left off are an empty list; a choice is read in its place.
  auto seven = RenameRequest::read(Json::parse(R"([[], [[], [], false, true], "/a.php", 1, 0, [], "App\\A"])"));
  ASSERT_TRUE(seven) << seven.error();
  EXPECT_EQ(seven->choice, "App\\A");
  EXPECT_TRUE(seven->packages.empty());
  EXPECT_TRUE(seven->filters.use_gitignore);

  const std::pair<const char*, const char*> refused[] = {
      {R"([[], [[], [], false, false], "/a.php", 1, 0, []])", "invalid length 6, expected struct RenameRequest with 9 elements"},
      {R"([[], [[], [], false, false], "/a.php", 1, 0, [], null, [], 9])", "invalid type: integer `9`, expected a string"},
      {R"([[], [[], [], false, false], "/a.php", 1, 0, [], null, [], "Bill", 9])", "invalid length 10, expected fewer elements in array"},
      {R"([[], [[], [], false], "/a.php", 1, 0, [], null])", "invalid length 3, expected struct ProjectFilters with 4 elements"},
      {R"([[], [[], [], false, false, 1], "/a.php", 1, 0, [], null])", "invalid length 5, expected fewer elements in array"},
      {R"([[], [[], [], false, false], "/a.php", 1, 0, [["/a.php"]], null])", "invalid length 1, expected struct OpenText with 2 elements"},
      {R"([[], [[], [], false, false], "/a.php", -1, 0, [], null])", "invalid value: integer `-1`, expected u32"},
      {R"([[], [[], [], false, false], 7, 1, 0, [], null])", "invalid type: integer `7`, expected a string"},
      {R"("text")", "invalid type: string \"text\", expected struct RenameRequest"},
      {R"({"roots": [], "filters": 1})", "invalid type: integer `1`, expected struct ProjectFilters"},
      {R"({"filters": {"folderExcludes": [], "fileExcludes": [], "showHidden": false, "useGitignore": false}})", "missing field `roots`"},
  };
  for (const auto& [text, message] : refused) {
    auto r = RenameRequest::read(Json::parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(RenameApply, KeepsEncodingsAndRefusesWhatCannotComeBack) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    Edit edit;
    std::string want;    // the file afterwards
    std::string reason;  // empty: written
  } cases[] = {
      {"crlf.php", "<?php\r\n$a = 1;\r\n", {2, 0, 2, "$a", "$bb"}, "<?php\r\n$bb = 1;\r\n", ""},
      {"utf16.php", std::string("\xFF\xFE$\0a\0\n\0", 8), {1, 0, 2, "$a", "$b"}, std::string("\xFF\xFE$\0b\0\n\0", 8), ""},
      {"latin.php", "<?php // caf\xE9\n$a;\n", {2, 0, 2, "$a", "$b"}, "<?php // caf\xE9\n$b;\n", ""},
      {"unencodable.php", "<?php // caf\xE9\n$a;\n", {2, 0, 2, "$a", "$\xE4\xB8\xAD"}, "<?php // caf\xE9\n$a;\n",
       "the character '\xE4\xB8\xAD' does not exist in this encoding"},
      // A UTF-8 mark followed by a byte UTF-8 cannot hold: writing it back would lose that byte.
      {"lossy.php", "\xEF\xBB\xBF<?php $a; \xFF\n", {1, 6, 8, "$a", "$b"}, "\xEF\xBB\xBF<?php $a; \xFF\n",
       "the file holds bytes its encoding cannot decode"},
      {"stale.php", "<?php $a;\n", {1, 6, 8, "$x", "$b"}, "<?php $a;\n", "line 1 changed"},
      {"binary.php", std::string("<?php\0", 6), {1, 0, 1, "<", "x"}, std::string("<?php\0", 6), "large or binary"},
  };
  std::vector<FileEdits> files;
  for (const auto& c : cases) {
    dir.write(c.name, c.bytes);
    files.push_back({(dir / c.name).string(), {c.edit}});
  }
  files.push_back({(dir / "none").string(), {}});
  files.push_back({dir.path().string(), {}});
  files.push_back({(dir / "crlf.php").string() + std::string("\0.bak", 5), {}});
  std::vector<std::string> history;
  Ssh ssh;
  auto result = rename_apply_files(ssh, files, [&](const std::string& p, const std::string&) { history.push_back(p); });
  std::map<std::string, std::string> reasons;
  for (const auto& s : result.skipped) reasons[fs::path(s.path).filename().string()] = s.reason;
  for (const auto& c : cases) {
    EXPECT_EQ(dir.read(c.name), c.want) << c.name;
    if (c.reason.empty()) EXPECT_FALSE(reasons.contains(c.name)) << c.name << ": " << reasons[c.name];
    else EXPECT_EQ(reasons[c.name], c.reason) << c.name;
  }
  EXPECT_EQ(result.files, 3u);
  EXPECT_EQ(result.edits, 3u);
  EXPECT_EQ(reasons["none"], "No such file or directory (os error 2)");
  EXPECT_EQ(reasons[dir.path().filename().string()], "is a folder");
  EXPECT_EQ(result.skipped.back().reason, "a path cannot contain a NUL byte");
  // The history copy is made once the edits apply, before encoding.
  EXPECT_EQ(history.size(), 4u);
}

TEST(RenameApply, LocalFileChangedSinceItWasReadKeepsTheOutsideChange) {
  TempDir dir;
  dir.write("a.php", "<?php $a;\n");
  Ssh ssh;
  std::string path = (dir / "a.php").string();
  auto result = rename_apply_files(ssh, {{path, {{1, 6, 8, "$a", "$b"}}}}, [&](const std::string&, const std::string&) {
    // Another program writes the file between the read and the write.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "<?php $a; // theirs\n";
  });
  ASSERT_EQ(result.skipped.size(), 1u);
  EXPECT_EQ(result.skipped[0].reason, "the file changed on disk since it was opened");
  EXPECT_EQ(dir.read("a.php"), "<?php $a; // theirs\n");
}

// Without the framework's conventions the component tags and route strings are not searched: the
// plan says so once, where files of that kind mention the symbol, and never with them active.
TEST(RenameFixtures, APlanSaysWhenConventionsThatWouldFindMoreAreOff) {
  Project p("laravel");
  struct Case {
    std::string file;
    uint32_t line, col;
    std::string conventions;
    bool warned;
  } cases[] = {
      {"app/View/Components/InvoiceCard.php", 7, 8, "", true},
      {"app/View/Components/InvoiceCard.php", 7, 8, "uvo-laravel", false},
      {"app/Http/Controllers/InvoiceController.php", 9, 24, "", true},
      {"app/Http/Controllers/InvoiceController.php", 9, 24, "uvo-laravel", false},
      {"app/Models/Invoice.php", 14, 22, "", false},  // a property: neither tags nor routes name it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.conventions);
    auto o = plan_at(p, c.file, c.line, c.col, c.conventions);
    ASSERT_TRUE(std::holds_alternative<php::RenamePlan>(o)) << php::outcome_json(o);
    const auto& w = std::get<php::RenamePlan>(o).warnings;
    EXPECT_EQ(std::count(w.begin(), w.end(), "noConventions"), c.warned ? 1 : 0);
    // The reply's text, written straight, is the text of its JSON value.
    EXPECT_EQ(php::outcome_json(o), dump_json(php::outcome_value(o)));
  }
}

// A view's variables come from its controller, which the model does not follow: a member the view
// uses on them may be listed uncertain or missed, and the plan says so once, whatever the conventions.
TEST(RenameFixtures, APlanSaysWhenViewUsesAreUncertain) {
  Project p("laravel");
  struct Case {
    uint32_t line, col;
    std::string conventions;
    bool warned;
  } cases[] = {
      {21, 21, "", true},              // Invoice::total(), used as $invoice->total() in the view
      {21, 21, "uvo-laravel", true},
      {14, 22, "uvo-laravel", false},  // Invoice::$number: no view names it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.line) + " " + c.conventions);
    auto o = plan_at(p, "app/Models/Invoice.php", c.line, c.col, c.conventions);
    ASSERT_TRUE(std::holds_alternative<php::RenamePlan>(o)) << php::outcome_json(o);
    const auto& w = std::get<php::RenamePlan>(o).warnings;
    EXPECT_EQ(std::count(w.begin(), w.end(), "bladeVariables"), c.warned ? 1 : 0);
  }
}

// More files than one batch holds, with a history copy of each: every file is written once its
// copy is listed in the history, the counts and the skips keep the list's order, and a file named
// twice gets its second edits after its first.
TEST(RenameApply, ManyFilesInBatchesWithTheirHistory) {
  TempDir dir;
  const fs::path history = dir / "History";
  std::vector<FileEdits> files;
  for (int i = 0; i < 520; ++i) {
    std::string name = "f" + std::to_string(i) + ".php";
    dir.write("src/" + name, "<?php\nnew Money();\n");
    files.push_back({(dir / ("src/" + name)).string(), {{2, 4, 9, "Money", "Cash"}}});
  }
  files.insert(files.begin() + 300, FileEdits{(dir / "src/missing.php").string(), {{1, 0, 1, "<", "<"}}});
  files.push_back({files[0].path, {{2, 4, 8, "Cash", "Coin"}}});
  files.push_back({files[1].path, {{2, 4, 9, "Money", "Coin"}}});  // already renamed: stale
  Ssh ssh;
  auto result = rename_apply_with_history(ssh, files, history, 30u);
  EXPECT_EQ(result.files, 521u);
  EXPECT_EQ(result.edits, 521u);
  ASSERT_EQ(result.skipped.size(), 2u);
  EXPECT_EQ(result.skipped[0].path, (dir / "src/missing.php").string());
  EXPECT_EQ(result.skipped[1].path, files[1].path);
  EXPECT_EQ(result.skipped[1].reason, "line 2 changed");
  EXPECT_EQ(dir.read("src/f0.php"), "<?php\nnew Coin();\n");
  EXPECT_EQ(dir.read("src/f519.php"), "<?php\nnew Cash();\n");
  for (int i : {0, 1, 300, 519}) {
    std::string path = (dir / ("src/f" + std::to_string(i) + ".php")).string();
    auto versions = history::list_history_entries(history / history::history_key(path));
    ASSERT_EQ(versions.size(), i == 0 ? 2u : 1u) << path;
    EXPECT_EQ(history::read_history_version(history, path, versions.back().id).value(), "<?php\nnew Money();\n");
  }
}

}  // namespace
}  // namespace uvo::rename
