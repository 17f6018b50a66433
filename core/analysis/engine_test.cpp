#include "core/analysis/engine.hpp"

#include <gtest/gtest.h>

#include "core/analysis/profile_reader.hpp"
#include "core/json/dump.hpp"

namespace uvo {
namespace {

using Json = nlohmann::ordered_json;
const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022";

Rules profile(std::string_view text) {
  auto rules = read_profile(text);
  EXPECT_TRUE(rules) << rules.error();
  return rules ? std::move(*rules) : Rules{};
}

std::string text_field(const SectionItem& item, const std::string& name) {
  auto it = item.fields.find(name);
  if (it == item.fields.end()) return "(none)";
  if (const auto* t = std::get_if<std::string>(&it->second)) return *t;
  std::string out = "[";
  for (const auto& s : std::get<std::vector<std::string>>(it->second)) out += s + ";";
  return out + "]";
}

std::vector<std::string> names(const SectionResult& section) {
  std::vector<std::string> out;
  for (const auto& item : section.items) out.push_back(item.name);
  return out;
}

TEST(AnalysisEngine, EnvSectionMasksSecretsAndPasswordsInUrls) {
  struct Case {
    std::string line;
    std::string value;
    std::string secret;
    std::string state;
  };
  const Case cases[] = {
      {"APP_NAME=Demo", "Demo", "(none)", "set"},
      {"DB_PASSWORD=hunter2", kMask, "yes", "set"},
      {"API_KEY=", "", "(none)", "empty"},
      {"db_auth_token=\"abc def\"", kMask, "yes", "set"},
      {"DATABASE_URL=mysql://u:secret@h/db", "mysql://u:" + kMask + "@h/db", "yes", "set"},
      {"DB_URL=mysql://u:p/s#s@h/db", "mysql://u:" + kMask + "@h/db", "yes", "set"},
      {"REDIS_URL=redis://:p%40ss@cache:6379/0", "redis://:" + kMask + "@cache:6379/0", "yes", "set"},
      {"QUEUE_URL=amqp://guest@rabbit/", "amqp://guest@rabbit/", "(none)", "set"},
      {"APP_URL=http://localhost:8000", "http://localhost:8000", "(none)", "set"},
      {"MIRRORS=https://a:x@one https://b:y@two", "https://a:" + kMask + "@one https://b:" + kMask + "@two",
       "yes", "set"},
  };
  for (const auto& c : cases) {
    ProjectFiles files{{".env", c.line + "\n"}};
    RunContext run(files);
    auto rules = profile(R"({"id":"p","sections":[{"id":"env","source":{"kind":"env","file":".env"}}]})");
    auto result = run_rules(run, rules.sections[0], RuleContext{nullptr, &files, nullptr, {}});
    ASSERT_EQ(result.items.size(), 1u) << c.line;
    const auto& item = result.items[0];
    EXPECT_EQ(text_field(item, "value"), c.value) << c.line;
    EXPECT_EQ(text_field(item, "secret"), c.secret) << c.line;
    EXPECT_EQ(text_field(item, "state"), c.state) << c.line;
  }
}

// The head's facts and the rows' fields hide a URL's password as the environment rows do; the
// conditions still see the value itself.
TEST(AnalysisEngine, FactsAndFieldsMaskPasswordsInUrls) {
  ProjectFiles files{{".env", "REDIS_URL=redis://app:s3cret@cache:6379/0\n"}, {"a.txt", "a\n"}};
  auto rules = profile(R"({
    "id": "p",
    "facts": [{"id": "cache", "from": [{"env": ["REDIS_URL"]}]},
              {"id": "named", "from": [{"env": ["REDIS_URL"], "value": {"en": "redis://x:y@h", "pt-BR": "sem senha"}}]}],
    "sections": [{"id": "s", "when": [{"fact": "cache", "is": "redis://app:s3cret@cache:6379/0"}],
                  "source": {"kind": "files", "include": ["a.txt"], "fields": {"f": {"fact": "cache"}}}}]})");
  auto result = evaluate_profile(rules, files);
  ASSERT_EQ(result.facts.size(), 2u);
  EXPECT_EQ(dump_json(fact_json(result.facts[0])),
            R"({"id":"cache","label":null,"value":"redis://app:)" + kMask + R"(@cache:6379/0"})");
  std::string named = dump_json(fact_json(result.facts[1]));
  EXPECT_EQ(named.find("y@h"), std::string::npos) << named;
  EXPECT_NE(named.find("sem senha"), std::string::npos) << named;
  ASSERT_EQ(result.sections.size(), 1u);  // the condition compared the real value
  std::string row = dump_json(section_json(result.sections[0]));
  EXPECT_EQ(row.find("s3cret"), std::string::npos) << row;
  EXPECT_NE(row.find("redis://app:" + kMask + "@cache"), std::string::npos) << row;
}

// A fact whose name, or the variable it was read from, says secret is masked in the head and in
// a row's field as the environment rows are; the profile's own fixed text is not; conditions still
// see the value itself.
TEST(AnalysisEngine, FactsNamedSecretAreMasked) {
  ProjectFiles files{{".env", "DB_PASSWORD=hunter2\nAPP_NAME=Demo\n"},
                     {"composer.json", R"({"extra": {"token": "tk-123"}})"},
                     {"a.txt", "a\n"}};
  auto rules = profile(R"({
    "id": "p",
    "facts": [{"id": "db", "from": [{"env": ["DB_PASSWORD"]}]},
              {"id": "api_token", "from": [{"json": {"file": "composer.json", "pointer": "/extra/token"}}]},
              {"id": "app", "from": [{"env": ["APP_NAME"]}]},
              {"id": "password_set", "from": [{"env": ["DB_PASSWORD"], "value": "yes"}]}],
    "sections": [{"id": "s", "when": [{"fact": "db", "is": "hunter2"}],
                  "source": {"kind": "files", "include": ["a.txt"], "fields": {"f": {"fact": "db"}}}}]})");
  auto result = evaluate_profile(rules, files);
  std::map<std::string, std::string> shown;
  for (const auto& fact : result.facts)
    shown[fact.id] = fact_json(fact)["value"].get<std::string>();
  const std::map<std::string, std::string> expected = {
      {"db", kMask}, {"api_token", kMask}, {"app", "Demo"}, {"password_set", "yes"}};
  EXPECT_EQ(shown, expected);
  ASSERT_EQ(result.sections.size(), 1u);  // the condition compared the real value
  ASSERT_EQ(result.sections[0].items.size(), 1u);
  EXPECT_EQ(text_field(result.sections[0].items[0], "f"), kMask);
}

TEST(AnalysisEngine, EnvSectionAddsMissingExampleKeysAndHonoursOnly) {
  ProjectFiles files{{".env", "DB_HOST=db\nAPP_NAME=x\n"},
                     {".env.example", "# sample\nDB_HOST=\nDB_PORT=3306\nMAIL_HOST=\n"}};
  RunContext run(files);
  auto rules = profile(R"({"id":"p","sections":[
    {"id":"a","source":{"kind":"env","file":".env","example":[".env.dist",".env.example"]}},
    {"id":"b","source":{"kind":"env","file":".env","example":".env.example","only":"^DB_"}}]})");
  RuleContext context{nullptr, &files, nullptr, {}};
  auto all = run_rules(run, rules.sections[0], context);
  EXPECT_EQ(names(all), (std::vector<std::string>{"DB_HOST", "APP_NAME", "DB_PORT", "MAIL_HOST"}));
  EXPECT_EQ(all.items[2].path, ".env.example");
  EXPECT_EQ(all.items[2].line, 3u);
  EXPECT_EQ(text_field(all.items[2], "state"), "missing");
  auto only = run_rules(run, rules.sections[1], context);
  EXPECT_EQ(names(only), (std::vector<std::string>{"DB_HOST", "DB_PORT"}));
}

TEST(AnalysisEngine, ParsesEnvFiles) {
  auto entries = parse_env_file(
      "# comment\r\nexport A=1\r\nB = \"two words\" # note\nC='x' trailing\nD=v # note\nE=a#b\n"
      "F=   # all\nbad-key=1\n=x\nnoequals\nG=\"open\nA=again\n");
  std::vector<std::tuple<std::string, std::string, uint64_t>> got;
  for (const auto& e : entries) got.emplace_back(e.key, e.value, e.line);
  std::vector<std::tuple<std::string, std::string, uint64_t>> want{
      {"A", "1", 2},   {"B", "two words", 3}, {"C", "x", 4},     {"D", "v", 5},
      {"E", "a#b", 6}, {"F", "# all", 7},     {"G", "open", 11}, {"A", "again", 12}};
  EXPECT_EQ(got, want);
}

TEST(AnalysisEngine, ComparesVersions) {
  struct Case {
    std::string a, b;
    VersionOrder order;
  };
  const Case cases[] = {
      {"8.1.0", "8.1", VersionOrder::Equal},       {"8.1.27", "8.2", VersionOrder::Less},
      {"10.0", "9.99", VersionOrder::Greater},     {"v2", "2.0.0", VersionOrder::Equal},
      {"^8.1 || ^9", "8.1", VersionOrder::Equal},  {">=8.1 <9", "8.1", VersionOrder::Equal},
      {"8.x-dev", "8", VersionOrder::Equal},       {"", "1", VersionOrder::Incomparable},
      {"main", "1", VersionOrder::Incomparable},   {"1.0.0-beta.2", "1", VersionOrder::Equal},
      {"100000000000000000000.7", "7", VersionOrder::Equal},
      {"0000000000000000000000007", "7", VersionOrder::Equal},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compare_version_values(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(AnalysisEngine, ConditionsTestValuesFilesAndSections) {
  std::vector<FactValue> facts{{"php", nullptr, "8.1.0", {}}, {"name", nullptr, "Abc", {}},
                               {"blank", nullptr, " \t", {}}};
  ProjectFiles files{{"app/User.php", std::nullopt}, {"composer.json", "{}"}};
  SectionResult routes;
  routes.id = "routes";
  routes.items = {{"a", {}, {}, {{"method", std::string("GET")}}},
                  {"b", {}, {}, {{"method", std::vector<std::string>{"GET"}}}},
                  {"a", {}, {}, {{"method", std::string("post")}}}};
  std::vector<SectionResult> sections{routes};
  RuleContext context{&facts, &files, &sections, std::string("10.2")};
  struct Case {
    std::string when;
    bool holds;
    std::optional<uint64_t> count;
  };
  const Case cases[] = {
      {R"({})", true, {}},
      {R"({"fact":"missing","empty":true})", true, {}},
      {R"({"fact":"missing","empty":false})", false, {}},
      {R"({"fact":"blank","empty":true})", true, {}},
      {R"({"fact":"name","is":"abc"})", true, {}},
      {R"({"fact":"name","not":"ABC"})", false, {}},
      {R"({"fact":"php","atLeast":"8.1"})", true, {}},
      {R"({"fact":"php","below":"8.1"})", false, {}},
      {R"({"fact":"php","atLeast":"8","below":"9"})", true, {}},
      {R"({"fact":"name","atLeast":"1"})", false, {}},
      {R"({"fact":"php","matches":"^8\\."})", true, {}},
      {R"({"fact":"php","matches":"["})", false, {}},
      {R"({"fact":"version","atLeast":"10"})", true, {}},
      {R"({"file":"app/User.php"})", true, {}},
      {R"({"file":"*.php"})", false, {}},
      {R"({"file":"app/*.php"})", true, {}},
      {R"({"file":"**/*.json"})", true, {}},
      {R"({"file":"missing.txt","exists":false})", true, {}},
      {R"({"exists":false})", true, {}},
      {R"({"section":"routes"})", true, 3},
      {R"({"section":"routes","name":"a"})", true, 2},
      {R"({"section":"routes","field":"method","is":"get"})", true, 1},
      {R"({"section":"routes","is":"get"})", true, 3},
      {R"({"section":"routes","name":"zz"})", false, 0},
      {R"({"section":"nothing"})", false, {}},
      {R"(["php", null, null, null, "8.1.0"])", true, {}},
  };
  for (const auto& c : cases) {
    auto rules = profile(R"({"id":"p","warnings":[{"message":"m","when":[)" + c.when + "]}]}");
    ASSERT_EQ(rules.warnings.size(), 1u) << c.when;
    auto outcome = check_condition(context, rules.warnings[0].when[0]);
    EXPECT_EQ(outcome.holds, c.holds) << c.when;
    EXPECT_EQ(outcome.count, c.count) << c.when;
  }
  Json raw_cases[] = {nullptr, Json::object(), Json::parse(R"([{"fact":"name","is":5}])")};
  for (const auto& raw : raw_cases) EXPECT_FALSE(eval_condition(&raw, context)) << raw.dump();
  EXPECT_TRUE(eval_condition(nullptr, context));
  Json empty = Json::array();
  EXPECT_TRUE(eval_condition(&empty, context));
}

TEST(AnalysisEngine, DetectionRules) {
  ProjectFiles files{{"artisan", std::nullopt},
                     {"composer.json", R"({"require":{"laravel/framework":null}})"},
                     {"config/a.php", "<?php return [];"},
                     {"config/b.php", "<?php // laravel"},
                     {"config/c.php", std::nullopt}};
  struct Case {
    std::string detect;
    bool holds;
  };
  const Case cases[] = {
      {R"({})", true},
      {R"({"files":["artisan","config/*.php"]})", true},
      {R"({"files":["artisan","*.php"]})", false},
      {R"({"json":[{"file":"composer.json","pointer":"/require/laravel~1framework"}]})", true},
      {R"({"json":[{"file":"composer.json","pointer":"/require/x"}]})", false},
      {R"({"regex":[{"file":"config/*.php","regex":"laravel"}]})", true},
      {R"({"regex":[{"file":"config/*.php","regex":"("}]})", false},
      {R"({"any":[{"files":["nope"]},{"files":["artisan"]}]})", true},
      {R"({"any":[{"files":["nope"]}]})", false},
      {R"({"files":["artisan"],"unless":{"files":["nope","composer.json"]}})", false},
      {R"({"files":["artisan"],"unless":{"any":[{"files":["artisan"]}]}})", true},
      {R"({"files":["artisan"],"unless":{"regex":[{"file":"*","regex":"("}]}})", true},
  };
  for (const auto& c : cases) {
    auto rules = profile(R"({"id":"p","detect":)" + c.detect + "}");
    EXPECT_EQ(eval_detect(rules.detect, files), c.holds) << c.detect;
  }
  EXPECT_FALSE(detect_is_set(profile(R"({"id":"p","detect":{"regex":[{"file":"a","regex":"b"}]}})").detect));
}

TEST(AnalysisEngine, FieldRulesDeriveValues) {
  ProjectFiles files;
  RunContext run(files);
  run.facts["framework"] = "laravel";
  auto json = nlohmann::json::parse(R"({"b":{"x":1.5},"a":{"x":true},"list":["s",{"o":1},2]})");
  FieldRow row;
  row.path = "app/Models/User.php";
  row.name = "Row";
  row.fields = {{"first", std::string("Ann")}, {"tags", std::vector<std::string>{"a", "b"}},
                {"name", std::string("field-name")}};
  row.values = {{"key", "k"}};
  row.text = "get('/a'); post('/b'); get('/c');";
  row.whole_text = row.text;
  row.json = &json;
  struct Case {
    std::string rule;
    std::string result;
  };
  const Case cases[] = {
      {R"({})", "(nothing)"},
      {R"({"all":true,"flags":"i"})", "(nothing)"},
      {R"({"path":"dir"})", "app/Models"},
      {R"({"path":"name"})", "User.php"},
      {R"({"path":"stem"})", "User"},
      {R"({"path":"whole","strip":["src/","app/"],"suffix":[".php",".inc"],"sep":"\\"})", "Models\\User"},
      {R"({"from":"name"})", "Row"},
      {R"({"compose":"{name}"})", "field-name"},
      {R"({"from":"tags"})", "[a;b;]"},
      {R"({"from":"key"})", "k"},
      {R"({"from":"nothing","or":{"fact":"framework"}})", "laravel"},
      {R"({"compose":"{first} {last}"})", "Ann"},
      {R"({"compose":"{tags} {open"})", "a, b {open"},
      {R"({"pointer":"/*/x"})", "[true;1.5;]"},
      {R"({"pointer":"","keys":true})", "[a;b;list;]"},
      {R"({"pointer":"/list"})", "[s;2;]"},
      {R"({"pointer":"/a/x","template":"v${1}-$1"})", "vtrue-true"},
      {R"~({"regex":"(get|post)\\('([^']+)"})~", "get"},
      {R"~({"regex":"(get|post)\\('([^']+)","template":"$2","all":true})~", "[/a;/b;/c;]"},
      {R"({"regex":"get","all":true})", "(nothing)"},
      {R"({"regex":"get","template":"$0","all":true,"unique":true})", "[get;]"},
      {R"({"regex":"("})", "error"},
      {R"({"from":"first","replace":[["n+","N"]],"transform":"lower"})", "aN"},
      {R"({"from":"first","replace":[["(",""]]})", "error"},
      {R"({"compose":"a,b,,c","split":","})", "[a;b;c;]"},
      {R"({"compose":" none ","drop":["none"]})", "(nothing)"},
      {R"({"compose":"UserProfile","transform":"snake | plural"})", "user_profiles"},
      {R"({"compose":"HTMLParser","transform":"snake"})", "html_parser"},
      {R"({"compose":"userID","transform":"snake"})", "user_id"},
      {R"({"compose":"BlogCategory","transform":"snakePlural"})", "blog_categories"},
      {R"({"compose":"Person","transform":"snakePlural"})", "people"},
      {R"({"compose":"App\\Models\\User::class","transform":"basename|upper"})", "User"},
  };
  for (const auto& c : cases) {
    auto rules = profile(
        R"({"id":"p","sections":[{"id":"s","source":{"kind":"files","include":[],"fields":{"f":)" +
        c.rule + "}}}]}");
    const auto& rule = std::get<FilesSource>(rules.sections[0].source).fields.at("f");
    auto outcome = eval_field_rule(run, rule, row);
    std::string got;
    if (!outcome) got = "error";
    else if (!*outcome) got = "(nothing)";
    else {
      SectionItem item;
      item.fields.emplace("f", **outcome);
      got = text_field(item, "f");
    }
    EXPECT_EQ(got, c.result) << c.rule;
  }
}

TEST(AnalysisEngine, NamingTransforms) {
  const std::pair<std::string, std::string> plurals[] = {
      {"category", "categories"}, {"day", "days"}, {"Day", "Days"}, {"box", "boxes"},
      {"church", "churches"},     {"Data", "Data"}, {"Person", "people"}, {"y", "ies"},
      {"", "s"},                  {"salesperson", "salespersons"}, {"Sheep", "Sheep"}};
  for (const auto& [word, plural] : plurals) EXPECT_EQ(plural_of(word), plural) << word;
  const std::pair<std::string, std::string> snakes[] = {
      {"UserProfile", "user_profile"}, {"Version2Name", "version2_name"}, {"A1B", "a1_b"},
      {"Foo Bar", "foo bar"}};
  for (const auto& [word, snake] : snakes) EXPECT_EQ(to_snake_case(word), snake) << word;
  EXPECT_EQ(path_stem("resources/views/welcome.blade.php"), "welcome");
  EXPECT_EQ(path_stem(".env"), "");
}

TEST(AnalysisEngine, EnclosingBlocksNameThePosition) {
  std::string text =
      "class Shop {\n  // } not here\n  function pay() { $s = \"}\"; HERE }\n}\nAFTER\n"
      "class Plain;\n";
  auto regex = compile_plain_regex(R"((?:class|function)\s+(\w+))");
  ASSERT_TRUE(regex);
  EXPECT_EQ(enclosing_names(*regex, text, text.find("HERE")), "Shop/pay");
  EXPECT_EQ(enclosing_names(*regex, text, text.find("AFTER")), "");
  std::string open = "class Open { function f() { X";
  EXPECT_EQ(enclosing_names(*regex, open, open.find('X')), "Open/f");

  // Through a section: every row of the file asks the same index.
  ProjectFiles files{{"a.php", text + "class Two { function g() { HERE } }\n"}};
  auto rules = profile(R"~({"id":"p","sections":[{"id":"s","source":{"kind":"matches",
    "include":["*.php"],"regex":"(HERE|AFTER)","fields":{"in":{"enclosing":"(?:class|function)\\s+(\\w+)"}}}}]})~");
  auto result = evaluate_profile(rules, files);
  ASSERT_EQ(result.sections[0].items.size(), 3u);
  EXPECT_EQ(text_field(result.sections[0].items[0], "in"), "Shop/pay");
  EXPECT_EQ(text_field(result.sections[0].items[1], "in"), "(none)");
  EXPECT_EQ(text_field(result.sections[0].items[2], "in"), "Two/g");
}

TEST(AnalysisEngine, PatternsAndFileSelection) {
  ProjectFiles files{{"app/User.php", ""}, {"index.php", ""}, {"vendor/x/y.php", ""}};
  EXPECT_EQ(*select_files(files, {"*.php"}, {}), std::vector<std::string>{"index.php"});
  EXPECT_EQ(*select_files(files, {"**/*.php"}, {"vendor/**"}),
            (std::vector<std::string>{"app/User.php", "index.php"}));
  auto bad = select_files(files, {"[a"}, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("error parsing glob '[a': ")) << bad.error();

  RunContext run(files);
  auto big = run.compile("(?:a|bc){60000}", "");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), "Compiled regex exceeds size limit of 4194304 bytes.");
  auto multiline = run.compile("^b", "I");
  ASSERT_TRUE(multiline);
  RegexScratch scratch(*multiline);
  EXPECT_TRUE(multiline->find("a\nb", 0, scratch));
  auto caseless = run.compile("^B.C", "is");
  RegexScratch scratch2(*caseless);
  EXPECT_TRUE(caseless->find("b\nc", 0, scratch2));
  EXPECT_FALSE(run.compile("(", "").has_value());

  std::vector<SectionItem> rows{{"beta", {}, {}, {}}, {"Alpha", {}, {}, {}}, {"alpha", {}, {}, {}}};
  sort_rows_by_name(rows);
  EXPECT_EQ(rows[0].name + rows[1].name + rows[2].name, "Alphaalphabeta");
}

TEST(AnalysisEngine, LockFilesAndPointers) {
  ProjectFiles files{
      {"composer.lock",
       R"({"packages":[{"name":"a/b","version":"v1.2.3"},{"name":"a/b","version":"2.0"}],
           "packages-dev":[{"name":"c/d","version":"V3"}]})"},
      {"package-lock.json",
       R"({"packages":{"":{"version":"0"},"node_modules/vue":{"version":"3.4.0"},
           "node_modules/vue/node_modules/x":{"version":"1"}}})"}};
  auto composer = lock_versions(files, LockAt{"composer.lock", {"/packages", "/packages-dev"}, ""});
  EXPECT_EQ(composer, (std::map<std::string, std::string>{{"a/b", "2.0"}, {"c/d", "V3"}}));
  auto npm = lock_versions(files, LockAt{"package-lock.json", {"/packages"}, ""});
  EXPECT_EQ(npm, (std::map<std::string, std::string>{{"vue", "3.4.0"}}));

  std::string raw = R"({"require": {"b": 1, "a": 2}, "list": [{"name": "x"}, {"name": "y"}]})";
  auto doc = nlohmann::json::parse(raw);
  auto in_file_order = pointer_matches(doc, "/require/*", raw);
  ASSERT_EQ(in_file_order.size(), 2u);
  EXPECT_EQ(in_file_order[0].captures, std::vector<std::string>{"b"});
  auto by_name = pointer_matches(doc, "/require/*", std::nullopt);
  EXPECT_EQ(by_name[0].captures, std::vector<std::string>{"a"});
  auto indexed = pointer_matches(doc, "/list/*/name", std::nullopt);
  ASSERT_EQ(indexed.size(), 2u);
  EXPECT_EQ(indexed[1].captures, std::vector<std::string>{"1"});
  EXPECT_TRUE(pointer_matches(doc, "/list/01/name", std::nullopt).empty());
  EXPECT_EQ(pointer_matches(doc, "/list/*/../01", std::nullopt).size(), 0u);
  auto lenient = read_project_json("\xEF\xBB\xBF{\"a\": \"// kept\", // gone\n \"b\": [1,],}");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->dump(), R"({"a":"// kept","b":[1]})");
}

// Two facts of one id: the later value is the one shown, tested by conditions and read by fields.
TEST(AnalysisEngine, LaterFactOfTheSameIdReplacesTheEarlier) {
  ProjectFiles files{{"a.txt", "a\n"}};
  auto rules = profile(R"({
    "id": "p",
    "facts": [
      {"id": "x", "from": [{"value": "one"}]},
      {"id": "y", "from": [{"value": "kept"}]},
      {"id": "x", "label": {"en": "Later"}, "from": [{"value": "two"}]},
      {"id": "x", "from": []}
    ],
    "sections": [{"id": "s", "when": [{"fact": "x", "is": "two"}],
                  "source": {"kind": "files", "include": ["a.txt"], "fields": {"f": {"fact": "x"}}}}],
    "warnings": [{"when": [{"fact": "x", "is": "one"}], "message": "earlier"},
                 {"when": [{"fact": "x", "is": "two"}], "message": "later"}]})");
  auto result = evaluate_profile(rules, files);
  std::vector<std::string> facts;
  for (const auto& f : result.facts) facts.push_back(f.id + "=" + f.value + " " + f.label.dump());
  EXPECT_EQ(facts, (std::vector<std::string>{R"(x=two {"en":"Later"})", "y=kept null"}));
  ASSERT_EQ(result.sections.size(), 1u);
  ASSERT_EQ(result.sections[0].items.size(), 1u);
  EXPECT_EQ(text_field(result.sections[0].items[0], "f"), "two");
  ASSERT_EQ(result.warnings.size(), 1u);
  EXPECT_EQ(result.warnings[0].message.dump(), R"("later")");
}

// A small project analysed from start to end: the profile's version, facts, sections,
// runtime, actions and warnings.
TEST(AnalysisEngine, EvaluatesAFixtureProject) {
  ProjectFiles files{
      {".env", "APP_NAME=Shop\nAPP_DEBUG=true\nDB_PASSWORD=pw\n"},
      {"artisan", std::nullopt},
      {"composer.json", R"({"require": {"php": "^8.2", "laravel/framework": "^11.0"},
                           "require-dev": {"phpunit/phpunit": "^11"}})"},
      {"composer.lock", R"({"packages":[{"name":"laravel/framework","version":"v11.3.1"}]})"},
      {"app/Models/User.php", "<?php\nclass User extends Model {}\n"},
      {"app/Models/order.php", "<?php\nclass Order extends Model {}\n"},
      {"app/Models/Helper.php", "<?php\n// no model here\n"},
      {"routes/web.php",
       "<?php\nRoute::get('/', fn() => 1);\nRoute::post('/pay', [Pay::class, 'x']);\n"
       "Route::get('/a', fn() => 2);\n"},
  };
  auto rules = profile(R"({
    "id": "laravel", "name": "Laravel",
    "detect": {"files": ["artisan"]},
    "version": [{"lock": {"file": "composer.lock", "name": "laravel/framework"}}],
    "facts": [
      {"id": "app", "label": {"en": "App"}, "from": [{"env": ["NAME", "APP_NAME"]}]},
      {"id": "php", "from": [{"json": {"file": "composer.json", "pointer": "/require/php"}}]},
      {"id": "debug", "hidden": true, "from": [{"env": "APP_DEBUG"}]},
      {"id": "kind", "from": [{"when": [{"fact": "version", "atLeast": "11"}], "value": {"pt-BR": "novo", "en": "new"}},
                              {"value": "old"}]},
      {"id": "none", "from": []},
      {"id": "tests", "from": [{"exists": "tests/*.php"}, {"exists": "app/Models/*.php", "value": true}]}
    ],
    "sections": [
      {"id": "models", "group": "data", "source": {"kind": "files", "include": ["app/Models/*.php"],
        "match": "extends Model", "line": "^class",
        "fields": {"table": {"path": "stem", "transform": "snakePlural"}}}},
      {"id": "routes", "source": {"kind": "matches", "include": ["routes/*.php"],
        "regex": "Route::(get|post)\\('([^']*)'", "name": "$2",
        "fields": {"method": {"template": "$1", "transform": "lower"}, "action": {"regex": "\\[(\\w+)::class"}}},
        "live": {"action": "routes", "when": [{"fact": "debug", "is": "true"}]}},
      {"id": "packages", "source": {"kind": "json", "file": "composer.json",
        "entries": [{"pointer": "/require"}, {"pointer": "/require-dev", "tag": "dev"}],
        "installed": {"file": "composer.lock"}}},
      {"id": "skipped", "when": [{"fact": "none", "empty": false}], "source": ["env", ".env"]}
    ],
    "runtime": {"kind": "php", "variants": [{"when": [{"fact": "php", "matches": "^\\^7"}], "console": "old"},
                                            {"console": "artisan", "kind": "php"}]},
    "actions": [{"label": "a", "when": [{"fact": "debug", "is": "false"}]}, {"label": "b"}, 5],
    "warnings": [
      {"level": "error", "when": [{"fact": "debug", "is": "true"}], "message": "debug on"},
      {"when": [{"section": "routes", "field": "method", "is": "get"}], "message": "{count} gets"},
      {"when": [{"section": "skipped"}], "message": "never"},
      {"when": [], "message": {"en": "always"}}
    ]})");
  auto result = evaluate_profile(rules, files);
  EXPECT_EQ(result.version, "11.3.1");

  std::vector<std::string> fact_ids;
  for (const auto& f : result.facts) fact_ids.push_back(f.id + "=" + f.value);
  EXPECT_EQ(fact_ids, (std::vector<std::string>{"app=Shop", "php=^8.2", "kind=new", "tests=true"}));
  EXPECT_EQ(result.facts[2].text->dump(), R"({"en":"new","pt-BR":"novo"})");
  EXPECT_EQ(result.facts[0].label.dump(), R"({"en":"App"})");

  ASSERT_EQ(result.sections.size(), 3u);
  const auto& models = result.sections[0];
  EXPECT_EQ(names(models), (std::vector<std::string>{"order", "User"}));
  EXPECT_EQ(models.items[1].line, 2u);
  EXPECT_EQ(text_field(models.items[1], "table"), "users");
  EXPECT_EQ(models.group, "data");

  const auto& routes = result.sections[1];
  EXPECT_EQ(names(routes), (std::vector<std::string>{"/", "/pay", "/a"}));
  EXPECT_EQ(text_field(routes.items[1], "method"), "post");
  EXPECT_EQ(text_field(routes.items[1], "action"), "Pay");
  EXPECT_EQ(text_field(routes.items[0], "action"), "(none)");
  EXPECT_EQ(routes.items[2].line, 4u);
  EXPECT_EQ(routes.live.dump(), R"({"action":"routes"})");

  const auto& packages = result.sections[2];
  EXPECT_EQ(names(packages),
            (std::vector<std::string>{"laravel/framework", "php", "phpunit/phpunit"}));
  EXPECT_EQ(text_field(packages.items[0], "installed"), "11.3.1");
  EXPECT_EQ(text_field(packages.items[1], "installed"), "(none)");
  EXPECT_EQ(text_field(packages.items[2], "tag"), "dev");
  EXPECT_EQ(text_field(packages.items[2], "value"), "^11");
  EXPECT_EQ(packages.items[1].line, 1u);
  EXPECT_EQ(packages.items[2].line, 2u);

  EXPECT_EQ(result.runtime.dump(), R"({"console":"artisan","kind":"php"})");
  EXPECT_EQ(result.actions.dump(), R"([{"label":"b"},5])");

  EXPECT_EQ(dump_json(section_json(packages)).substr(0, 160),
            R"({"id":"packages","name":null,"icon":"","group":"","columns":null,"live":null,)"
            R"("items":[{"name":"laravel/framework","path":"composer.json","line":1,"fields":{"ins)");
  EXPECT_EQ(dump_json(fact_json(result.facts[2])),
            R"({"id":"kind","label":null,"value":"new","text":{"en":"new","pt-BR":"novo"}})");

  ASSERT_EQ(result.warnings.size(), 3u);
  EXPECT_EQ(dump_json(warning_json(result.warnings[1])),
            R"({"level":"warning","message":"{count} gets","count":2})");
  EXPECT_EQ(result.warnings[0].level, "error");
  EXPECT_FALSE(result.warnings[0].count);
  EXPECT_EQ(result.warnings[1].level, "warning");
  EXPECT_EQ(result.warnings[1].count, 2u);
  EXPECT_EQ(result.warnings[2].message.dump(), R"({"en":"always"})");
}

TEST(AnalysisEngine, SectionErrorsAndLimits) {
  std::string many;
  for (int k = 0; k < 6000; ++k) many += "x;\n";
  ProjectFiles files{{"a.txt", many}, {"b.txt", "x"}};
  auto rules = profile(R"~({"id":"p","sections":[
    {"id":"all","source":{"kind":"matches","include":["*.txt"],"regex":"(x)"}},
    {"id":"one","distinct":true,"source":{"kind":"matches","include":["*.txt"],"regex":"(x)"}},
    {"id":"bad","source":{"kind":"matches","include":["*.txt"],"regex":"("}},
    {"id":"badglob","source":{"kind":"files","include":["[x"]}},
    {"id":"badfield","source":{"kind":"files","include":["*.txt"],"fields":{"f":{"regex":"(","whole":true}}}}]})~");
  auto result = evaluate_profile(rules, files);
  ASSERT_EQ(result.sections.size(), 5u);
  EXPECT_EQ(result.sections[0].items.size(), kSectionRowLimit);
  EXPECT_TRUE(result.sections[0].truncated);
  EXPECT_EQ(result.sections[0].items[0].line, 1u);
  EXPECT_EQ(text_field(result.sections[0].items[0], "value"), "(none)");
  EXPECT_EQ(result.sections[1].items.size(), 1u);
  EXPECT_FALSE(result.sections[1].truncated);
  for (size_t k = 2; k < 5; ++k) {
    EXPECT_TRUE(result.sections[k].error) << k;
    EXPECT_TRUE(result.sections[k].items.empty());
  }
  EXPECT_TRUE(result.sections[3].error->starts_with("error parsing glob '[x'"));
}

}  // namespace
}  // namespace uvo
