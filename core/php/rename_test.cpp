#include "core/php/rename.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/regex/regex.hpp"
#include "nlohmann/json.hpp"

namespace uvo::php {
namespace {

// A project held in memory, with server-style paths.
class MemorySource final : public rename::RenameSource {
 public:
  explicit MemorySource(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::string path_key(std::string_view p) const override { return std::string(p); }
  const std::vector<std::string>& roots() const override { return roots_; }
  void set_roots(std::vector<std::string> r) override { roots_ = std::move(r); }
  std::vector<std::string> candidate_files(const std::vector<std::string>& words) override {
    ++scans;
    RegexOptions o;
    o.caseless = true;
    auto re = Regex::compile(rename::whole_word_pattern(words), o);
    std::vector<std::string> out;
    if (!re) return out;
    RegexScratch scratch(*re);
    for (const auto& [p, t] : files_) {
      bool inside = false;
      for (const auto& r : roots_) inside = inside || p.starts_with(r + "/");
      if (inside && p.ends_with(".php") && re->find(t, 0, scratch)) out.push_back(p);
    }
    return out;
  }
  std::optional<std::string> read_text(const std::string& p) override {
    ++reads[p];
    auto it = files_.find(p);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> find_upward(const std::string& folder, const std::string& name) override {
    std::string d = folder;
    for (int i = 0; i < 12; ++i) {
      if (files_.contains(d + "/" + name)) return d;
      auto p = parent(d);
      if (!p || *p == d) break;
      d = *p;
    }
    return std::nullopt;
  }
  std::string join(const std::string& b, const std::string& r) const override { return b + "/" + r; }
  std::optional<std::string> parent(const std::string& p) const override {
    auto i = p.rfind('/');
    if (i == std::string::npos) return std::nullopt;
    return i == 0 ? "/" : p.substr(0, i);
  }
  std::optional<std::string> failure() const override { return std::nullopt; }

  int scans = 0;
  std::map<std::string, int> reads;

 private:
  std::map<std::string, std::string> files_;
  std::vector<std::string> roots_;
};

const char* kComposer = R"({"autoload": {"psr-4": {"App\\": "app/"}}})";

std::map<std::string, std::string> shop() {
  return {
      {"/p/composer.json", kComposer},
      {"/p/app/Models/Invoice.php", R"php(<?php
namespace App\Models;

/** An invoice; see Invoice.php for nothing. */
class Invoice extends Base
{
    private int $count = 0;
    public function total(): int { return $this->count; }
    private function secret() {}
}
)php"},
      {"/p/app/Models/Base.php", R"php(<?php
namespace App\Models;

abstract class Base
{
    public function total(): int { return 0; }
}
)php"},
      {"/p/app/Models/Credit.php", R"php(<?php
namespace App\Models;

class Credit extends Invoice
{
    public function total(): int { return -1; }
}
)php"},
      {"/p/app/Cart.php", R"php(<?php
namespace App;

class Cart
{
    public function total() { return 1; }
}
)php"},
      {"/p/app/Http/Pay.php", R"php(<?php
namespace App\Http;

use App\Models\Invoice;

// Pays every Invoice.
class Pay
{
    public function run(Invoice $invoice, $x)
    {
        $sum = $invoice->total();
        $x->total();
        return new Invoice();
    }
}
)php"},
      {"/p/app/helpers.php", R"php(<?php
function money($v) { return $v; }
)php"},
      {"/p/app/Use.php", R"php(<?php
namespace App;

echo money(5);
$total = 1;
echo $total + $_SESSION['x'];
)php"},
  };
}

RenameInput at(std::string path, uint32_t line, uint32_t col) {
  RenameInput in;
  in.path = std::move(path);
  in.line = line;
  in.col = col;
  in.roots = {"/p"};
  return in;
}

struct HitView {
  std::string path;
  uint32_t line;
  std::string certainty;
  std::string place;
  bool operator==(const HitView&) const = default;
  friend void PrintTo(const HitView& h, std::ostream* os) {
    *os << h.path << ":" << h.line << " " << h.certainty << " " << h.place;
  }
};

std::vector<HitView> hits(const RenameOutcome& o) {
  std::vector<HitView> out;
  const auto& plan = std::get<RenamePlan>(o);
  for (const auto& f : plan.files)
    for (const auto& h : f.hits)
      out.push_back({f.path, h.line, std::string(certainty_word(h.certainty)), h.place});
  return out;
}

TEST(RenamePlanner, ClassAcrossFilesWithImportsCommentsAndFileOffer) {
  MemorySource src(shop());
  // The cursor on "Invoice" of "new Invoice()" in Pay.php.
  auto o = plan_php_rename(at("/p/app/Http/Pay.php", 13, 20), src);
  ASSERT_TRUE(std::holds_alternative<RenamePlan>(o));
  const auto& plan = std::get<RenamePlan>(o);
  EXPECT_EQ(plan.symbol, "class");
  EXPECT_EQ(plan.display, "App\\Models\\Invoice");
  EXPECT_EQ(plan.name, "Invoice");
  std::vector<HitView> want{
      {"/p/app/Http/Pay.php", 4, "certain", "import"},
      {"/p/app/Http/Pay.php", 6, "maybe", "comment"},
      {"/p/app/Http/Pay.php", 9, "certain", "type"},
      {"/p/app/Http/Pay.php", 13, "certain", "rudi"},
      {"/p/app/Models/Credit.php", 4, "certain", "rudi"},
      // "Invoice.php" in Invoice.php's docblock names a file, not the class.
      {"/p/app/Models/Invoice.php", 5, "certain", "declaration"},
  };
  EXPECT_EQ(hits(o), want);
  ASSERT_TRUE(plan.file_rename);
  EXPECT_EQ(plan.file_rename->from, "/p/app/Models/Invoice.php");
  EXPECT_EQ(plan.file_rename->dir, "/p/app/Models");
  EXPECT_EQ(plan.file_rename->name, "Invoice.php");
  // Every PHP file was read once, however often the planner needed it (composer.json is read
  // anew by each autoload lookup).
  for (const auto& [path, n] : src.reads)
    if (path.ends_with(".php")) EXPECT_EQ(n, 1) << path;
}

TEST(RenamePlanner, MethodFamilyAndUnrelatedClass) {
  MemorySource src(shop());
  // "total" declared in Invoice: its family is Invoice, Base (declares it), Credit (subtype).
  auto o = plan_php_rename(at("/p/app/Models/Invoice.php", 8, 22), src);
  ASSERT_TRUE(std::holds_alternative<RenamePlan>(o));
  EXPECT_EQ(std::get<RenamePlan>(o).display, "Invoice::total()");
  std::vector<HitView> want{
      {"/p/app/Models/Invoice.php", 8, "certain", "declaration"},
      {"/p/app/Http/Pay.php", 11, "certain", "rudi"},
      // Cart also declares total, so an unknown receiver is only a maybe.
      {"/p/app/Http/Pay.php", 12, "maybe", "rudi"},
      {"/p/app/Models/Base.php", 6, "certain", "declaration"},
      {"/p/app/Models/Credit.php", 6, "certain", "declaration"},
  };
  EXPECT_EQ(hits(o), want);

  // The unknown receiver $x->total(): Base's family and Cart compete.
  auto choose = plan_php_rename(at("/p/app/Http/Pay.php", 12, 14), src);
  ASSERT_TRUE(std::holds_alternative<ChooseOutcome>(choose));
  EXPECT_EQ(std::get<ChooseOutcome>(choose).member, "method");
  EXPECT_EQ(std::get<ChooseOutcome>(choose).classes,
            (std::vector<std::string>{"App\\Cart", "App\\Models\\Base", "App\\Models\\Credit",
                                      "App\\Models\\Invoice"}));
  auto in = at("/p/app/Http/Pay.php", 12, 14);
  in.choice = "app\\cart";
  MemorySource again(shop());
  auto chosen = plan_php_rename(in, again);
  ASSERT_TRUE(std::holds_alternative<RenamePlan>(chosen));
  EXPECT_EQ(std::get<RenamePlan>(chosen).display, "Cart::total()");
}

TEST(RenamePlanner, PrivateMemberStaysInItsClass) {
  MemorySource src(shop());
  auto in = at("/p/app/Models/Invoice.php", 1, 0);  // the context keeps a reference to it
  PlanContext ctx(in, src);
  src.set_roots({"/p"});
  EXPECT_EQ(member_family(ctx, "App\\Models\\Invoice", MemberKind::Method, "secret"),
            std::vector<std::string>{"App\\Models\\Invoice"});
  EXPECT_EQ(class_ancestors(ctx, "App\\Models\\Credit"),
            (std::vector<std::string>{"App\\Models\\Invoice", "App\\Models\\Base"}));
}

TEST(RenamePlanner, FunctionsVariablesAndRefusals) {
  MemorySource src(shop());
  // money() in namespace App resolves to the global function declared in helpers.php.
  auto fn = plan_php_rename(at("/p/app/Use.php", 4, 6), src);
  ASSERT_TRUE(std::holds_alternative<RenamePlan>(fn));
  EXPECT_EQ(std::get<RenamePlan>(fn).display, "money()");
  EXPECT_EQ(hits(fn), (std::vector<HitView>{{"/p/app/Use.php", 4, "certain", "rudi"},
                                           {"/p/app/helpers.php", 2, "certain", "declaration"}}));

  struct Case {
    uint32_t line, col;
    std::string outcome;  // a variable name, or "reason:name"
  } cases[] = {
      {5, 0, "total"},                    // on the "$"
      {5, 6, "total"},                    // right behind the last letter
      {6, 17, "superglobal:_SESSION"},
      {2, 0, "nothing:"},                 // a keyword
      {40, 0, "nothing:"},                // past the last line
      {4, 40, "nothing:"},                // past the line's end
  };
  for (const auto& c : cases) {
    MemorySource s(shop());
    auto o = plan_php_rename(at("/p/app/Use.php", c.line, c.col), s);
    if (auto* p = std::get_if<RenamePlan>(&o)) {
      EXPECT_EQ(p->symbol, "variable");
      EXPECT_EQ(p->name, c.outcome);
      EXPECT_EQ(p->files.at(0).hits.size(), 2u);
    } else {
      auto& n = std::get<NothingOutcome>(o);
      EXPECT_EQ(n.reason + ":" + n.name, c.outcome) << c.line << ":" << c.col;
    }
  }
  MemorySource missing(shop());
  auto unreadable = plan_php_rename(at("/p/app/Gone.php", 1, 0), missing);
  EXPECT_EQ(outcome_json(unreadable), R"({"outcome":"nothing","reason":"unreadable","name":""})");
}

// Small projects, the cursor on the first occurrence of a text in a file, and the hits the
// plan must list with their grades.
struct PlanCase {
  std::string name;
  std::map<std::string, std::string> files;
  std::string path;
  std::string at;  // the cursor stands on the first occurrence of this text
  std::string display;
  std::vector<HitView> want;
  std::vector<std::string> taken;
};

RenameInput cursor_on(const std::map<std::string, std::string>& files, const std::string& path,
                      const std::string& needle) {
  const std::string& text = files.at(path);
  size_t pos = text.find(needle);
  EXPECT_NE(pos, std::string::npos) << needle;
  uint32_t line = 1 + static_cast<uint32_t>(std::count(text.begin(), text.begin() + pos, '\n'));
  size_t start = text.rfind('\n', pos);
  uint32_t col = static_cast<uint32_t>(start == std::string::npos ? pos : pos - start - 1);
  return at(path, line, col);
}

std::vector<PlanCase> plan_cases() {
  const std::string model = R"php(<?php
namespace App;

class Model
{
    use HasRelations, HasTimestamps;
    const CREATED_AT = 'created_at';
    public function getKeyName() { return 'id'; }
    public function other() {}
}
)php";
  const std::string relations = R"php(<?php
namespace App;

trait HasRelations
{
    public function key()
    {
        return $this->getKeyName();
    }
}
)php";
  const std::string timestamps = R"php(<?php
namespace App;

trait HasTimestamps
{
    public function touchCreated()
    {
        return static::CREATED_AT . self::CREATED_AT;
    }
}
)php";
  const std::string str = R"php(<?php
namespace App;

class Str
{
    public static function snake($value) { return $value; }
}
)php";
  const std::string helpers = R"php(<?php
namespace App;

function snake($v) { return $v; }
$a = array_map([Str::class, 'snake'], ['A']);
usort($a, [Str::class, 'snake']);
call_user_func('\App\snake', 'x');
)php";
  const std::string query = R"php(<?php
namespace App\Query;

class Builder
{
    public $wheres = [];
    /** @return static */
    public function nested() { return $this; }
}
)php";
  const std::string eloquent = R"php(<?php
namespace App;

class Builder
{
    /**
     * @return \App\Query\Builder
     */
    public function getQuery() { return $this->query; }

    public function merge()
    {
        $query = $this->getQuery();
        return [$this->getQuery()->wheres, $query->wheres];
    }
}
)php";
  const std::string route = R"php(<?php
namespace App;

class Route
{
    public $wheres = [];
}
)php";
  // getQuery is declared, typed by its docblock only, in another file than the chains using it.
  const std::string base = R"php(<?php
namespace App;

abstract class BaseBuilder
{
    /** @return \App\Query\Builder */
    public function getQuery() { return $this->query; }
    /** @return Route */
    public function getRoute() { return $this->route; }
}
)php";
  const std::string derived = R"php(<?php
namespace App;

class Builder extends BaseBuilder
{
    public function merge(Builder $from)
    {
        $query = $this->getQuery();
        return [$this->getQuery()->wheres, $query->wheres, $from->getQuery()->wheres, $this->getRoute()->wheres,
                $this->getQuery()->nested()->wheres];
    }
}
)php";
  const std::string uses_base = R"php(<?php
namespace App;

trait MergesWheres
{
    public function wheresOf() { return $this->getQuery()->wheres; }
}
)php";
  const std::string user = R"php(<?php
namespace App;

class Eloquent extends BaseBuilder
{
    use MergesWheres;
}
)php";
  // Variables holding chains: through methods of other files, and through another such variable.
  const std::string held = R"php(<?php
namespace App;

class Holder extends BaseBuilder
{
    public function merge()
    {
        $g = $this->getQuery()->nested();
        $r = $this->getRoute();
        $h = $g->nested();
        return [$g->wheres, $r->wheres, $h->wheres];
    }
}
)php";
  const std::string refreshed = R"php(<?php
namespace App;
class User extends Model {
  public $email;
  public function mail(User $user) {
    $fresh = $user->refresh();
    $again = $this->refresh()->refresh();
    return [$fresh->email, $again->email];
  }
}
)php";
  const std::string strings = R"php(<?php
function show($value)
{
    return "${value} and {$value} and $value";
}
)php";
  const std::string halted = R"php(<?php
namespace App;

class Job
{
    public function run() {}
}
__halt_compiler();
$x->run(); class Other { public function run() {} }
)php";
  const std::string caller = R"php(<?php
$x->run();
)php";
  const std::string invoice = R"php(<?php
namespace App;

class Invoice
{
    public function total() {}
    public function sum() {}
    public $total;
}
class Credit extends Invoice
{
    public function TAX() {}
    public function total() {}
}
)php";
  // A trait used by Model and by an unrelated class declaring the same method; another trait
  // that never names the method, shared with a third class.
  const std::string keyed = R"php(<?php
namespace App;

class Model
{
    use HasKey, Quiet;
    public function getKeyName() { return 'id'; }
}
)php";
  const std::string has_key = R"php(<?php
namespace App;

trait HasKey
{
    public function qualified() { return $this->getKeyName(); }
}
)php";
  const std::string other_keyed = R"php(<?php
namespace App;

class Base { public function getKeyName() { return 'uuid'; } }
class Other extends Base
{
    use HasKey;
    public function getKeyName() { return 'code'; }
}
class Leaf extends Other {}
class Third { use Quiet; public function getKeyName() {} }
trait Quiet { public function nothing() {} }
)php";
  // A generic collection: its template parameter is no class; nor is a class the project lacks.
  const std::string generic = R"php(<?php
namespace App;

/** @template TValue */
class Collection
{
    /** @return TValue|null */
    public function first() {}
    /** @return Missing */
    public function missing() {}
}
)php";
  const std::string generic_user = R"php(<?php
namespace App;

class User
{
    public function save() {}
    public function keep(Collection $c) { return [$c->first()->save(), $c->missing()->save()]; }
}
)php";
  // The class named by a string: a full name, with or without its leading backslash.
  const std::string named = R"php(<?php
namespace Other;

$a = array_map(['App\Str', 'snake'], ['A']);
usort($a, ['\App\Str', 'snake']);
call_user_func(["App\\Str", 'snake'], 'x');
$b = method_exists('App\Str', 'snake');
$c = array_map(['Str', 'snake'], ['A']);
)php";
  return {
      {"a trait's $this is also the other classes using it: their method is renamed along",
       {{"/p/app/Model.php", keyed}, {"/p/app/HasKey.php", has_key}, {"/p/app/Other.php", other_keyed}},
       "/p/app/Model.php",
       "getKeyName",
       "Model::getKeyName()",
       {{"/p/app/Model.php", 7, "certain", "declaration"},
        {"/p/app/HasKey.php", 6, "certain", "rudi"},
        {"/p/app/Other.php", 4, "certain", "declaration"},
        {"/p/app/Other.php", 8, "certain", "declaration"}},
       {}},
      {"a template parameter or a missing class leaves the chain untyped",
       {{"/p/app/Collection.php", generic}, {"/p/app/User.php", generic_user}},
       "/p/app/User.php",
       "save",
       "User::save()",
       {{"/p/app/User.php", 6, "certain", "declaration"},
        {"/p/app/User.php", 7, "probable", "rudi"},
        {"/p/app/User.php", 7, "probable", "rudi"}},
       {}},
      {"the cursor on a call through a template parameter finds the method",
       {{"/p/app/Collection.php", generic}, {"/p/app/User.php", generic_user}},
       "/p/app/User.php",
       "save(),",
       "User::save()",
       {{"/p/app/User.php", 6, "certain", "declaration"},
        {"/p/app/User.php", 7, "probable", "rudi"},
        {"/p/app/User.php", 7, "probable", "rudi"}},
       {}},
      {"a class named by a string in an array callable is read as a full name",
       {{"/p/app/Str.php", str}, {"/p/app/named.php", named}},
       "/p/app/Str.php",
       "snake",
       "Str::snake()",
       {{"/p/app/Str.php", 6, "certain", "declaration"},
        {"/p/app/named.php", 4, "certain", "callable"},
        {"/p/app/named.php", 5, "certain", "callable"},
        {"/p/app/named.php", 6, "certain", "callable"},
        {"/p/app/named.php", 7, "certain", "callable"}},
       {}},
      {"a trait's $this is every class using it",
       {{"/p/app/Model.php", model}, {"/p/app/HasRelations.php", relations}, {"/p/app/HasTimestamps.php", timestamps}},
       "/p/app/HasRelations.php",
       "getKeyName",
       "Model::getKeyName()",
       {{"/p/app/HasRelations.php", 8, "certain", "rudi"}, {"/p/app/Model.php", 8, "certain", "declaration"}},
       {"key", "other", "touchCreated"}},
      {"a trait's static and self name the class's constant",
       {{"/p/app/Model.php", model}, {"/p/app/HasRelations.php", relations}, {"/p/app/HasTimestamps.php", timestamps}},
       "/p/app/Model.php",
       "CREATED_AT",
       "Model::CREATED_AT",
       {{"/p/app/Model.php", 7, "certain", "declaration"},
        {"/p/app/HasTimestamps.php", 8, "certain", "rudi"},
        {"/p/app/HasTimestamps.php", 8, "certain", "rudi"}},
       {}},
      {"an array callable inside array_map and usort is the method, not the function",
       {{"/p/app/Str.php", str}, {"/p/app/helpers.php", helpers}},
       "/p/app/Str.php",
       "snake",
       "Str::snake()",
       {{"/p/app/Str.php", 6, "certain", "declaration"},
        {"/p/app/helpers.php", 5, "certain", "callable"},
        {"/p/app/helpers.php", 6, "certain", "callable"}},
       {}},
      {"the function snake keeps its own uses",
       {{"/p/app/Str.php", str}, {"/p/app/helpers.php", helpers}},
       "/p/app/helpers.php",
       "snake",
       "App\\snake()",
       {{"/p/app/helpers.php", 4, "certain", "declaration"}, {"/p/app/helpers.php", 7, "certain", "callable"}},
       {}},
      {"a docblock @return types the chain",
       {{"/p/app/Query/Builder.php", query}, {"/p/app/Builder.php", eloquent}, {"/p/app/Route.php", route}},
       "/p/app/Query/Builder.php",
       "wheres",
       "Builder::$wheres",
       {{"/p/app/Query/Builder.php", 6, "certain", "declaration"},
        {"/p/app/Builder.php", 14, "certain", "rudi"},
        {"/p/app/Builder.php", 14, "certain", "rudi"}},
       {}},
      {"a docblock @return in another file types the chain; a chain typed to another class is no hit",
       {{"/p/app/Query/Builder.php", query},
        {"/p/app/BaseBuilder.php", base},
        {"/p/app/Builder.php", derived},
        {"/p/app/MergesWheres.php", uses_base},
        {"/p/app/Eloquent.php", user},
        {"/p/app/Route.php", route}},
       "/p/app/Query/Builder.php",
       "wheres",
       "Builder::$wheres",
       {{"/p/app/Query/Builder.php", 6, "certain", "declaration"},
        {"/p/app/Builder.php", 9, "certain", "rudi"},
        {"/p/app/Builder.php", 9, "certain", "rudi"},
        {"/p/app/Builder.php", 9, "certain", "rudi"},
        {"/p/app/Builder.php", 10, "certain", "rudi"},
        {"/p/app/MergesWheres.php", 6, "certain", "rudi"}},
       {}},
      {"a method returning $this declared on an ancestor gives the class it is called on",
       {{"/p/app/Model.php", "<?php\nnamespace App;\nclass Model {\n  /** @return $this */\n  public function refresh() { return $this; }\n}\n"},
        {"/p/app/User.php", "<?php\nnamespace App;\nclass User extends Model {\n  public $email;\n  public function mail(User $user) { return $user->refresh()->email; }\n}\n"}},
       "/p/app/User.php",
       "email",
       "User::$email",
       {{"/p/app/User.php", 4, "certain", "declaration"}, {"/p/app/User.php", 5, "certain", "rudi"}},
       {}},
      {"a variable assigned a chain is typed through it",
       {{"/p/app/Query/Builder.php", query}, {"/p/app/BaseBuilder.php", base}, {"/p/app/Holder.php", held},
        {"/p/app/Route.php", route}},
       "/p/app/Query/Builder.php",
       "wheres",
       "Builder::$wheres",
       {{"/p/app/Query/Builder.php", 6, "certain", "declaration"},
        {"/p/app/Holder.php", 11, "certain", "rudi"},
        {"/p/app/Holder.php", 11, "certain", "rudi"}},
       {}},
      {"the cursor on a variable holding a chain finds the typed class",
       {{"/p/app/Query/Builder.php", query}, {"/p/app/BaseBuilder.php", base}, {"/p/app/Holder.php", held},
        {"/p/app/Route.php", route}},
       "/p/app/Holder.php",
       "wheres, $r",
       "Builder::$wheres",
       {{"/p/app/Holder.php", 11, "certain", "rudi"},
        {"/p/app/Holder.php", 11, "certain", "rudi"},
        {"/p/app/Query/Builder.php", 6, "certain", "declaration"}},
       {}},
      {"a method returning static or null declared on an ancestor gives the class it is called on",
       {{"/p/app/Model.php", "<?php\nnamespace App;\nclass Model {\n  /** @return static|null */\n  public function find() { return null; }\n}\n"},
        {"/p/app/User.php", "<?php\nnamespace App;\nclass User extends Model {\n  public $email;\n  public function mail(User $user) { return $user->find()->email; }\n}\n"}},
       "/p/app/User.php",
       "email",
       "User::$email",
       {{"/p/app/User.php", 4, "certain", "declaration"}, {"/p/app/User.php", 5, "certain", "rudi"}},
       {}},
      {"a variable holding a chain through an ancestor's $this method has the class it is called on",
       {{"/p/app/Model.php", "<?php\nnamespace App;\nclass Model {\n  /** @return $this */\n  public function refresh() { return $this; }\n}\n"},
        {"/p/app/User.php", refreshed}},
       "/p/app/User.php",
       "email",
       "User::$email",
       {{"/p/app/User.php", 4, "certain", "declaration"},
        {"/p/app/User.php", 8, "certain", "rudi"},
        {"/p/app/User.php", 8, "certain", "rudi"}},
       {}},
      {"the cursor on a chain across files finds the typed class",
       {{"/p/app/Query/Builder.php", query}, {"/p/app/BaseBuilder.php", base}, {"/p/app/Builder.php", derived},
        {"/p/app/Route.php", route}},
       "/p/app/Builder.php",
       "wheres, $query",
       "Builder::$wheres",
       {{"/p/app/Builder.php", 9, "certain", "rudi"},
        {"/p/app/Builder.php", 9, "certain", "rudi"},
        {"/p/app/Builder.php", 9, "certain", "rudi"},
        {"/p/app/Builder.php", 10, "certain", "rudi"},
        {"/p/app/Query/Builder.php", 6, "certain", "declaration"}},
       {}},
      {"${value} in a string is the variable",
       {{"/p/app/show.php", strings}},
       "/p/app/show.php",
       "$value",
       "$value",
       {{"/p/app/show.php", 2, "certain", "rudi"},
        {"/p/app/show.php", 4, "certain", "rudi"},
        {"/p/app/show.php", 4, "certain", "rudi"},
        {"/p/app/show.php", 4, "certain", "rudi"}},
       {}},
      {"text after __halt_compiler is data",
       {{"/p/app/Job.php", halted}, {"/p/app/caller.php", caller}},
       "/p/app/Job.php",
       "run",
       "Job::run()",
       // No competing declaration after the halt: the unknown receiver stays probable.
       {{"/p/app/Job.php", 6, "certain", "declaration"}, {"/p/app/caller.php", 2, "probable", "rudi"}},
       {}},
      {"the names the family already has are refused",
       {{"/p/app/Invoice.php", invoice}},
       "/p/app/Invoice.php",
       "total",
       "Invoice::total()",
       {{"/p/app/Invoice.php", 6, "certain", "declaration"}, {"/p/app/Invoice.php", 13, "certain", "declaration"}},
       {"TAX", "sum"}},
  };
}

TEST(RenamePlanner, ProjectsTable) {
  for (const auto& c : plan_cases()) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> files = c.files;
    files["/p/composer.json"] = kComposer;
    MemorySource src(files);
    auto o = plan_php_rename(cursor_on(files, c.path, c.at), src);
    ASSERT_TRUE(std::holds_alternative<RenamePlan>(o)) << outcome_json(o);
    EXPECT_EQ(std::get<RenamePlan>(o).display, c.display);
    EXPECT_EQ(hits(o), c.want);
    if (!c.taken.empty()) EXPECT_EQ(std::get<RenamePlan>(o).taken, c.taken);
  }
}

TEST(RenamePlanner, TakenNamesOfClassesAndVariables) {
  std::map<std::string, std::string> files{
      {"/p/composer.json", kComposer},
      {"/p/app/Bill.php", "<?php\nnamespace App;\nclass Bill {}\nclass Receipt { function f(Bill $b) {} }\n"},
      {"/p/app/vars.php", "<?php\nfunction f($a) { $b = 1; return $a + $b; }\n"},
  };
  MemorySource src(files);
  auto cls = plan_php_rename(cursor_on(files, "/p/app/Bill.php", "Bill"), src);
  EXPECT_EQ(std::get<RenamePlan>(cls).taken, std::vector<std::string>{"Receipt"});
  MemorySource again(files);
  auto var = plan_php_rename(cursor_on(files, "/p/app/vars.php", "$b"), again);
  EXPECT_EQ(std::get<RenamePlan>(var).taken, std::vector<std::string>{"a"});
}

// A new name that the symbol cannot take is refused once the symbol is known, before any
// occurrence is searched; a name it can take gives the plan.
TEST(RenamePlanner, NamesAreRefusedBeforeTheSearch) {
  std::map<std::string, std::string> files{
      {"/p/composer.json", kComposer},
      {"/p/app/Invoice.php",
       "<?php\nnamespace App;\nclass Invoice {\n  const RATE = 1;\n  public function total() {}\n  public function sum() {}\n"
       "  public $total;\n}\nclass Credit extends Invoice {\n  public function TAX() {}\n}\n"},
      {"/p/app/helpers.php", "<?php\nnamespace App;\nfunction snake($v) { return $v; }\nfunction camel($v) { return $v; }\n"},
      {"/p/app/vars.php", "<?php\nfunction f($a) { $b = 1; return $a + $b; }\n"},
  };
  struct Case {
    std::string path, at, name, want;  // want: the reason, or "found"
  } cases[] = {
      {"/p/app/Invoice.php", "total()", "grand total", "identifier"},
      {"/p/app/Invoice.php", "total()", "2fast", "identifier"},
      {"/p/app/Invoice.php", "total()", "sum", "taken"},
      {"/p/app/Invoice.php", "total()", "tax", "taken"},  // a subclass's, without case
      {"/p/app/Invoice.php", "total()", "list", "found"},  // methods may take keywords
      {"/p/app/Invoice.php", "total()", "Total", "found"},
      {"/p/app/Invoice.php", "total;", "sum", "found"},  // a property beside a method
      {"/p/app/Invoice.php", "RATE", "class", "reserved"},
      {"/p/app/Invoice.php", "Invoice", "Credit", "taken"},
      {"/p/app/Invoice.php", "Invoice", "Match", "reserved"},
      {"/p/app/Invoice.php", "Invoice", "Mixed", "reserved"},
      {"/p/app/Invoice.php", "Invoice", "Bill", "found"},
      {"/p/app/helpers.php", "snake", "Camel", "taken"},
      {"/p/app/helpers.php", "snake", "exit", "reserved"},
      {"/p/app/helpers.php", "snake", "kebab", "found"},
      {"/p/app/vars.php", "$b", "a", "taken"},
      {"/p/app/vars.php", "$b", "this", "reserved"},
      {"/p/app/vars.php", "$b", "c", "found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at + " to " + c.name);
    MemorySource src(files);
    auto in = cursor_on(files, c.path, c.at);
    in.new_name = c.name;
    auto o = plan_php_rename(in, src);
    if (c.want == "found") {
      EXPECT_TRUE(std::holds_alternative<RenamePlan>(o)) << outcome_json(o);
    } else {
      ASSERT_TRUE(std::holds_alternative<RefusedOutcome>(o)) << outcome_json(o);
      EXPECT_EQ(std::get<RefusedOutcome>(o).reason, c.want);
      EXPECT_EQ(std::get<RefusedOutcome>(o).name, c.name);
    }
  }
  MemorySource src(files);
  auto in = cursor_on(files, "/p/app/Invoice.php", "total()");
  in.new_name = "sum";
  EXPECT_EQ(outcome_json(plan_php_rename(in, src)),
            R"({"outcome":"refused","reason":"taken","name":"sum","symbol":"method"})");
}

std::shared_ptr<const ParsedPhpFile> parsed_file(std::string path, std::string text) {
  return parse_php_file(std::move(path), std::move(text), nullptr);
}

TEST(RenameHits, MergingOrderLimitAndPreview) {
  auto b = parsed_file("B.php", "<?php\nInvoice;\n");
  auto a = parsed_file("a.php", "<?php Invoice; Invoice;\r\n");
  auto start = parsed_file("z.php", "\xF0\x9F\x98\x80 Invoice");
  std::vector<Occurrence> occ{
      {a, 6, 13, Certainty::Probable, HitForm::Name, "string"},
      {a, 6, 13, Certainty::Certain, HitForm::Name, "rudi"},
      {a, 6, 13, Certainty::Maybe, HitForm::Name, "comment"},
      {a, 15, 22, Certainty::Maybe, HitForm::Name, "comment"},
      {b, 6, 13, Certainty::Certain, HitForm::Name, "rudi"},
      {start, 5, 12, Certainty::Certain, HitForm::Name, "rudi"},
  };
  auto [files, truncated] = build_plan_files(occ, *start, 20000);
  EXPECT_FALSE(truncated);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].path, "z.php");
  EXPECT_EQ(files[1].path, "B.php");
  EXPECT_EQ(files[2].path, "a.php");
  EXPECT_EQ(files[0].hits[0].from, 3u);  // the astral character counts two units
  EXPECT_EQ(files[2].hits.size(), 2u);
  EXPECT_EQ(files[2].hits[0].certainty, Certainty::Certain);
  EXPECT_EQ(files[2].hits[0].place, "rudi");
  EXPECT_EQ(files[2].hits[1].text, "<?php Invoice; Invoice;");

  auto [cut, cut_truncated] = build_plan_files(occ, *start, 2);
  EXPECT_TRUE(cut_truncated);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[1].hits.size(), 1u);

  auto [exact, exact_truncated] = build_plan_files(occ, *start, 4);
  EXPECT_FALSE(exact_truncated);

  std::string line(1000, 'a');
  line.replace(900, 7, "Invoice");
  auto longf = parsed_file("l.php", line);
  auto [w, wt] = build_plan_files({{longf, 900, 907, Certainty::Certain, HitForm::Name, "rudi"},
                                   {longf, 50, 57, Certainty::Maybe, HitForm::Name, "rudi"}},
                                  *longf, 10);
  EXPECT_EQ(w[0].hits[1].offset, 820u);
  EXPECT_EQ(w[0].hits[1].text.size(), 180u);
  EXPECT_EQ(w[0].hits[1].ranges, (std::vector<std::pair<uint32_t, uint32_t>>{{80, 87}}));
  EXPECT_EQ(w[0].hits[0].offset, 0u);
  EXPECT_EQ(w[0].hits[0].text.size(), 600u);
}

TEST(RenameHits, ManyHitsAtOnePlaceMergeInLinearTime) {
  // Hundreds of thousands of duplicates of a few positions: grouping looks entries up by start.
  std::string text = "<?php " + std::string(2000, 'x');
  auto f = parsed_file("f.php", text);
  std::vector<Occurrence> occ;
  for (int round = 0; round < 200; ++round)
    for (uint64_t s = 6; s < 2006; ++s) occ.push_back({f, s, s + 1, Certainty::Maybe, HitForm::Name, "comment"});
  auto [files, truncated] = build_plan_files(occ, *f, 20000);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].hits.size(), 2000u);
}

TEST(RenamePsr4, RootsAndLookup) {
  MemorySource src(std::map<std::string, std::string>{{"/r/composer.json", R"({"autoload":{"psr-4":{"Z\\":"z","\\App\\":["./src/",5,"lib//"],"R\\":"./"}},
                      "autoload-dev":{"psr-4":{"A\\":"tests"}}})"},
                    {"/r/src/Models/User.php", "<?php namespace App\\Models; class User {}"}});
  // Members in byte order of their keys as written: \App\ sorts after Z\.
  auto roots = psr4_roots(src, "/r");
  std::vector<std::pair<std::string, std::string>> got;
  for (auto& r : roots) got.emplace_back(r.prefix, r.folder);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"R\\", "/r"}, {"Z\\", "/r/z"}, {"App\\", "/r/src"}, {"App\\", "/r/lib"}, {"A\\", "/r/tests"}}));
  src.set_roots({"/r"});
  RenameInput in = at("/r/x.php", 1, 0);
  PlanContext ctx(in, src);
  auto d = find_class_declaration(ctx, "app\\models\\user");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->first->path, "/r/src/Models/User.php");
  EXPECT_FALSE(find_class_declaration(ctx, "App\\Missing"));
  int scans = src.scans;
  EXPECT_FALSE(find_class_declaration(ctx, "APP\\MISSING"));  // cached as none
  EXPECT_EQ(src.scans, scans);
}

TEST(RenameContext, FoldersOpenTextsAndWordLists) {
  MemorySource src(std::map<std::string, std::string>{{"/w/a.php", "<?php echo 1;"}});
  RenameInput in = at("/w/shop/app/User.php", 1, 0);
  auto first = std::make_shared<const Conventions>();
  auto second = std::make_shared<const Conventions>();
  in.folders = {{"/w", first}, {"/w/shop/", second}};
  in.open = {{"/w/a.php", "<?php getName();"}, {"/elsewhere/b.php", "<?php getName();"}};
  src.set_roots({"/w"});
  PlanContext ctx(in, src);
  EXPECT_EQ(conventions_for_file(ctx, "/w/shop/app/User.php"), second);
  EXPECT_EQ(conventions_for_file(ctx, "/x/y.php"), empty_conventions());
  EXPECT_TRUE(path_inside_folder(src, "/w/shop/x.php", "/w/shop/"));
  EXPECT_FALSE(path_inside_folder(src, "/w/shop", "/w/shop/"));
  EXPECT_TRUE(path_inside_folder(src, "/any", "/"));
  // The unsaved text brings a.php in; the open text outside the roots is ignored.
  EXPECT_EQ(files_mentioning(ctx, {"getName"}), std::vector<std::string>{"/w/a.php"});
  int scans = src.scans;
  EXPECT_EQ(files_mentioning(ctx, {"GETNAME"}), std::vector<std::string>{"/w/a.php"});
  EXPECT_EQ(src.scans, scans);
  EXPECT_TRUE(files_mentioning(ctx, {"", ""}).empty());
  EXPECT_EQ(src.scans, scans);
}

TEST(RenameOutcomeJson, KeysInOrder) {
  RenamePlan plan;
  plan.symbol = "class";
  plan.name = "A";
  plan.display = "A";
  PlanHit h;
  h.old = "A";
  h.text = "class A";
  h.ranges = {{6, 7}};
  h.place = "declaration";
  h.line = 1;
  h.from = 6;
  h.to = 7;
  h.form = HitForm::Kebab;
  plan.files = {{"a.php", {h}}};
  EXPECT_EQ(outcome_json(plan),
            R"({"outcome":"found","symbol":"class","name":"A","display":"A","files":[{"path":"a.php","hits":[{"line":1,"from":6,"to":7,"old":"A","form":"kebab","certainty":"certain","place":"declaration","text":"class A","ranges":[[6,7]],"offset":0}]}],"fileRename":null,"warnings":[],"truncated":false,"taken":[],"unread":[],"parameter":false})");
  EXPECT_EQ(outcome_json(ChooseOutcome{"total", "method", {"Zeta", "alpha"}}),
            R"({"outcome":"choose","name":"total","member":"method","classes":["Zeta","alpha"]})");
}

}  // namespace
}  // namespace uvo::php
