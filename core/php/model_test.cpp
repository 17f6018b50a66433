/*
 * Feeds short PHP and Blade sources to the parser and checks the model that comes back, mostly by
 * comparing a text dump of its references with the full expected list. A source goes through
 * parse, then references turns the result into lines, and matching narrows them where a test is
 * about one kind of line. A dump line gives the place, the target and, quoted, the piece of source
 * text; "#0" is a class index and "@1" a scope index. What the dump does not carry, such as member
 * types, scopes, tokens and line starts, is read from the parsed file or from the helper functions
 * directly. The tests share no state, so they can run in any order.
 */
#include "core/php/model.hpp"

#include <gtest/gtest.h>

#include "tests/support/php_dump.hpp"

namespace uvo::php {
namespace {

using Dump = std::vector<std::string>;

// The defaults suit plain PHP under the Laravel conventions; Blade tests pass a path ending in
// ".blade.php". The caller has to hold the returned pointer for as long as it reads names from the
// model, as those are views into storage the model keeps alive.
std::shared_ptr<const ParsedPhpFile> parse(std::string_view source, std::string path = "src/a.php",
                                           std::string_view conventions = "uvo-laravel") {
  // The text is copied into a string that the parsed file can own, so the view passed in may end
  // with the call.
  return parse_php_file(std::move(path), std::string(source), builtin_conventions(conventions));
}

Dump references(std::string_view source, std::string path = "src/a.php", std::string_view conventions = "uvo-laravel") {
  // The parsed file is a temporary that dies at the end of this statement. That is fine because
  // the dump is made of strings of its own, not of views into the model.
  return testing_support::php_reference_dump(*parse(source, std::move(path), conventions));
}

// The references whose dump line contains the text.
Dump matching(const Dump& all, std::string_view part) {
  Dump out;
  // A plain substring test that keeps order and repeats, so a comparison with the result also
  // checks how often a reference occurs. A short part can match more than one kind of line: "var
  // query" would take a docblock line as well as a code line.
  for (const auto& l : all)
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

TEST(PhpModel, DeclarationsImportsAndMembers) {
  // The raw literal keeps backslashes, quotes and dollar signs as PHP sees them, and it opens with
  // the PHP tag at once so that no markup comes first. The names are chosen to resolve in
  // different ways: User and A are imported, Model falls into the namespace App, and \Countable is
  // global.
  const char* source = R"php(<?php
namespace App;

use App\Models\User;
use function App\Support\format_price;
use Foo\{A, function b, const C};

/** @property-read Carbon $created_at */
class Post extends Model implements HasName, \Countable
{
    use HasFactory, B { A::hello insteadof B; B::hello as greet; hello as protected; }
    const ONE = 1, TWO = self::ONE;
    private $a, $b;
    protected ?User $owner;
    /** @var Collection */
    public $items;

    public function __construct(private readonly Foo $foo, int $n = 1, protected $bar) {}

    public function save(User $user): ?static
    {
        $this->items->count();
        $this->owner->name;
        $user->save();
        $x = new User;
        $x->refresh();
        static::create();
        parent::boot();
        self::$cache;
        Foo::BAR;
        format_price(1);
        strlen('a');
        \strlen('a');
        $f = fn($y) => $y + $z;
        $g = function () use ($user, &$x) { return $user; };
        return $this->repo()->find();
    }
}
enum Suit: string { case Hearts = 'H'; }
function helper() { switch (1) { case 2: break; } }
$anon = new class(1) extends Base { public function m(): self {} };
)php";
  // The order is part of the check and does not follow the source throughout: the promoted foo and
  // bar are declared before the type Foo. Scopes are 0 the file, 1 the constructor, 2 save, 3 the
  // arrow function. So $y is y@3, while $z, which the arrow function reads from outside, is z@2,
  // and the captured $user stays user@2 inside the closure. An unqualified strlen has two
  // candidates, the namespace's and the global one; \strlen has one. "hello as protected" names no
  // trait and goes to the first one used, HasFactory.
  EXPECT_EQ(references(source, "src/Post.php", "uvo-laravel"), (Dump{
      "import class App\\Models\\User \"User\"",
      "import function App\\Support\\format_price \"format_price\"",
      "import class Foo\\A \"A\"",
      "import function Foo\\b \"b\"",
      "declaration class-decl App\\Post \"Post\"",
      "code class App\\Model \"Model\"",
      "code class App\\HasName \"HasName\"",
      "code class Countable \"Countable\"",
      "docblock class App\\Carbon \"Carbon\"",
      "docblock member-decl property created_at of #0 \"created_at\"",
      "code class App\\HasFactory \"HasFactory\"",
      "code class App\\B \"B\"",
      "code class Foo\\A \"A\"",
      "code member method hello on class Foo\\A \"hello\"",
      "code class App\\B \"B\"",
      "code class App\\B \"B\"",
      "code member method hello on class App\\B \"hello\"",
      "code member method hello on class App\\HasFactory \"hello\"",
      "declaration member-decl constant ONE of #0 \"ONE\"",
      "declaration member-decl constant TWO of #0 \"TWO\"",
      "code member constant ONE on class App\\Post \"ONE\"",
      "declaration member-decl property a of #0 \"a\"",
      "declaration member-decl property b of #0 \"b\"",
      "type class App\\Models\\User \"User\"",
      "declaration member-decl property owner of #0 \"owner\"",
      "declaration member-decl property items of #0 \"items\"",
      "docblock class App\\Collection \"Collection\"",
      "declaration member-decl method __construct of #0 \"__construct\"",
      "declaration member-decl property foo of #0 \"foo\"",
      "declaration member-decl property bar of #0 \"bar\"",
      "type class App\\Foo \"Foo\"",
      "code var foo@1 \"foo\"",
      "code var n@1 \"n\"",
      "code var bar@1 \"bar\"",
      "declaration member-decl method save of #0 \"save\"",
      "type class App\\Models\\User \"User\"",
      "code var user@2 \"user\"",
      "code member property items on class App\\Post \"items\"",
      "code member method count on class App\\Collection \"count\"",
      "code member property owner on class App\\Post \"owner\"",
      "code member property name on class App\\Models\\User \"name\"",
      "code var user@2 \"user\"",
      "code member method save on class App\\Models\\User \"save\"",
      "code var x@2 \"x\"",
      "code class App\\Models\\User \"User\"",
      "code var x@2 \"x\"",
      "code member method refresh on none(x) \"refresh\"",  // a closure takes it by reference
      "code member method create on class App\\Post \"create\"",
      "code member method boot on class App\\Model \"boot\"",
      "code member property cache on class App\\Post \"cache\"",
      "code class App\\Foo \"Foo\"",
      "code member constant BAR on class App\\Foo \"BAR\"",
      "code function App\\Support\\format_price \"format_price\"",
      "code function App\\strlen|strlen \"strlen\"",
      "code function strlen \"strlen\"",
      "code var f@2 \"f\"",
      "code var y@3 \"y\"",
      "code var y@3 \"y\"",
      "code var z@2 \"z\"",
      "code var g@2 \"g\"",
      "code var user@2 \"user\"",
      "code var x@2 \"x\"",
      "code var user@2 \"user\"",
      "code member method repo on class App\\Post \"repo\"",
      "code member method find on none(repo) \"find\"",
      "declaration class-decl App\\Suit \"Suit\"",
      "declaration member-decl constant Hearts of #1 \"Hearts\"",
      "declaration function-decl App\\helper \"helper\"",
      "code var anon@0 \"anon\"",
      "code class App\\Base \"Base\"",
      "declaration member-decl method m of #2 \"m\""}));
}

// Every built-in argument that takes a callable reads a function's name in a string, the variadic
// array_udiff family's from the end; other arguments of the same calls do not.
TEST(PhpModel, CallableStringsOfEveryBuiltInThatTakesOne) {
  // The position decides: 'cmpv' as the last argument of array_udiff is a callback, as the first
  // it is data and gives nothing. The two Lib cases differ in escaping: four backslashes here are
  // two in PHP and two here are one, and both read as a single separator. fromCallable counts on
  // Closure, not on a variable of unknown class.
  struct Case {
    const char* code;
    // Just the lines with "callable function", in argument order. Other references of the snippet,
    // such as its variables, are left out of the comparison.
    Dump callables;
  } cases[] = {
      {"array_udiff($a, $b, 'cmpv');", {"callable function cmpv \"cmpv\""}},
      {"array_udiff('cmpv', $b, $c);", {}},
      {"array_udiff_uassoc($a, $b, 'cmpv', 'cmpk');", {"callable function cmpv \"cmpv\"", "callable function cmpk \"cmpk\""}},
      {"array_intersect_ukey($a, $b, 'Lib\\\\cmpk');", {"callable function Lib\\cmpk \"cmpk\""}},
      {"session_set_save_handler('op', 'cl', 'rd', 'wr', 'ds', 'gc');",
       {"callable function op \"op\"", "callable function cl \"cl\"", "callable function rd \"rd\"",
        "callable function wr \"wr\"", "callable function ds \"ds\"", "callable function gc \"gc\""}},
      {"libxml_set_external_entity_loader('load');", {"callable function load \"load\""}},
      {"Closure::fromCallable('gfn');", {"callable function gfn \"gfn\""}},
      {"\\Closure::fromCallable('gfn');", {"callable function gfn \"gfn\""}},
      {"$x->fromCallable('gfn');", {}},
      {"new ReflectionFunction('Lib\\cmpf');", {"callable function Lib\\cmpf \"cmpf\""}},
      {"str_replace('a', 'b', $c);", {}},
  };
  for (const auto& c : cases) {
    // The cases share one expectation, so without the trace a failure would not say which snippet
    // it came from.
    SCOPED_TRACE(c.code);
    EXPECT_EQ(matching(references(std::string("<?php\n") + c.code + "\n", "src/a.php", ""), "callable function"),
              c.callables);
  }
}

TEST(PhpModel, FrameworkNamesInStrings) {
  // There is no namespace here, so unqualified classes are dumped as "bare" and a function has one
  // candidate. Some strings are there to give nothing: 'auth', the invalid variable name 'a b',
  // and the 'save' after foo(), whose class is unknown.
  const char* source = R"php(<?php
class Ctl extends Controller {
    public function __construct() {
        $this->middleware('auth')->only('index', 'show');
        usort($list, 'cmp');
        usort($list, '\App\cmp');
        function_exists('foo');
        compact('user', 'posts', 'a b');
        method_exists($this, 'save');
        method_exists(foo(), 'save');
        property_exists(new Foo, 'bar');
        User::with('posts.comments:id')->get();
        $repo = app(Repo::class);
        $repo->find();
        $r2 = app(Repo::class)->fresh();
        $r2->x();
        $c = [$this, 'handle'];
        $d = [Foo::class, 'run'];
        Route::controller(UserController::class)->group(function () {
            Route::get('/users', 'index');
        });
        Route::get('/x', 'index');
        $s = 'App\\Models\\User';
        $t = 'UserController@index';
        $u = 'Report@build';
        resolve('Thing');
    }
}
)php";
  // The strings of only() belong to Ctl, though the receiver of only() itself is unknown.
  // 'posts.comments:id' splits at the dot into two relations and drops the column after the colon.
  // app(Repo::class) types $repo, but a further ->fresh() does not pass that type on to $r2.
  // 'index' is a route method of UserController inside the controller group; the same string after
  // the group gives no reference. 'UserController@index' is taken as a possible controller,
  // 'Report@build' is not.
  EXPECT_EQ(references(source, "app/Ctl.php", "uvo-laravel"), (Dump{
      "declaration class-decl Ctl \"Ctl\"",
      "code class Controller bare \"Controller\"",
      "declaration member-decl method __construct of #0 \"__construct\"",
      "code member method middleware on class Ctl \"middleware\"",
      "code member method only on none(middleware) \"only\"",
      "callable member method index on class Ctl \"index\"",
      "callable member method show on class Ctl \"show\"",
      "code function usort \"usort\"",
      "code var list@1 \"list\"",
      "callable function cmp \"cmp\"",
      "code function usort \"usort\"",
      "code var list@1 \"list\"",
      "callable function App\\cmp \"cmp\"",
      "code function function_exists \"function_exists\"",
      "string function foo \"foo\"",
      "code function compact \"compact\"",
      "string var user@1 \"user\"",
      "string var posts@1 \"posts\"",
      "code function method_exists \"method_exists\"",
      "callable member method save on class Ctl \"save\"",
      "code function method_exists \"method_exists\"",
      "code function foo \"foo\"",
      "code function property_exists \"property_exists\"",
      "code class Foo bare \"Foo\"",
      "callable member property bar on class Foo \"bar\"",
      "code class User bare \"User\"",
      "code member method with on class User \"with\"",
      "callable member method posts on none(relation) \"posts\"",
      "callable member method comments on none(relation) \"comments\"",
      "code member method get on none(User) \"get\"",
      "code var repo@1 \"repo\"",
      "code function app \"app\"",
      "code class Repo bare \"Repo\"",
      "code var repo@1 \"repo\"",
      "code member method find on class Repo \"find\"",
      "code var r2@1 \"r2\"",
      "code function app \"app\"",
      "code class Repo bare \"Repo\"",
      "code member method fresh on class Repo \"fresh\"",
      "code var r2@1 \"r2\"",
      "code member method x on none(r2) \"x\"",
      "code var c@1 \"c\"",
      "callable member method handle on class Ctl \"handle\"",
      "code var d@1 \"d\"",
      "code class Foo bare \"Foo\"",
      "callable member method run on class Foo \"run\"",
      "code class Route bare \"Route\"",
      "code member method controller on class Route \"controller\"",
      "code class UserController bare \"UserController\"",
      "code member method group on none(Route) \"group\"",
      "code class Route bare \"Route\"",
      "code member method get on class Route \"get\"",
      "route member method index on class UserController \"index\"",
      "code class Route bare \"Route\"",
      "code member method get on class Route \"get\"",
      "code var s@1 \"s\"",
      "string class App\\Models\\User \"User\"",
      "code var t@1 \"t\"",
      "route class-string App\\Http\\Controllers\\UserController maybe \"UserController\"",
      "route member method index on class App\\Http\\Controllers\\UserController \"index\"",
      "code var u@1 \"u\"",
      "code function resolve \"resolve\""}));
}

TEST(PhpModel, BladeComponentsDirectivesAndEchoes) {
  // The component's :type attribute holds PHP code, so its variable has to be found. P is an
  // alias, which makes P::count() a use of App\Models\Post although the source never writes that
  // name there.
  const char* source = R"php(@use('App\Models\Post', 'P')
<x-alert.title :type="$level" />
<livewire:counter />
@livewire('search-box')
{{ P::count() }}
@foreach($posts as $post) {{ $post->title }} @endforeach
)php";
  // Both Livewire spellings, the tag and the directive, end up under the same "livewire:" prefix.
  // The quoted text of x-alert.title is its last segment, "title". The loop variable $post sits in
  // the file's scope 0, and as nothing tells the class of $posts, the title read from it has no
  // receiver class.
  EXPECT_EQ(references(source, "views/c.blade.php", "uvo-laravel"), (Dump{
      "string class App\\Models\\Post \"Post\"",
      "component component x-alert.title \"title\"",
      "code var level@0 \"level\"",
      "component component livewire:counter \"counter\"",
      "component component livewire:search-box \"search-box\"",
      "code class App\\Models\\Post \"P\"",
      "code member method count on class App\\Models\\Post \"count\"",
      "code var posts@0 \"posts\"",
      "code var post@0 \"post\"",
      "code var post@0 \"post\"",
      "code member property title on none(post) \"title\""}));
}

TEST(PhpModel, DocblockTags) {
  // Near misses stand among the valid tags: a tag with two tool prefixes (for $nope), @param and
  // @var in the middle of a line (for $y and $q), a @var for $this, parent:: in a class without a
  // parent, and a @property whose name lacks its "$". None of them may declare or name a variable
  // or member.
  const char* source = R"php(<?php
namespace App;
use Vendor\Foo;
class K {
    /**
     * @param int|string $id
     * @param User $user
     * @param User|Admin $x
     * @PHPStan-Param User &...$users
     * @phpstan-psalm-param User $nope
     * @return Foo\Bar
     * @see User::find()
     * @see self::$items
     * @see parent::boot()
     * @template T of Model
     * @throws \RuntimeException mail me@x.com @param Y $y
     */
    public function f($id, $user, $x, ...$users) { $user->a(); }
}
/** @var Foo $this */
/** @var Bar $bar */
$bar->go();
/**
 * @method static Builder|Post published(int $days)
 * @property Carbon created_at
 */
class M {}
/** trailing @var Q $q */
)php";
  // Tag names match without case, so @PHPStan-Param counts, and "&..." before $users is skipped.
  // Foo\Bar goes through the import of Vendor\Foo and becomes Vendor\Foo\Bar. The template T gives
  // no class, but its bound Model does. The malformed @property still gives its type Carbon.
  // Docblock lines follow the code they describe: the two for $bar come after $bar->go().
  EXPECT_EQ(references(source, "src/K.php", "uvo-laravel"), (Dump{
      "import class Vendor\\Foo \"Foo\"",
      "declaration class-decl App\\K \"K\"",
      "declaration member-decl method f of #0 \"f\"",
      "code var id@1 \"id\"",
      "code var user@1 \"user\"",
      "code var x@1 \"x\"",
      "code var users@1 \"users\"",
      "docblock var id@1 \"id\"",
      "docblock class App\\User \"User\"",
      "docblock var user@1 \"user\"",
      "docblock class App\\User \"User\"",
      "docblock class App\\Admin \"Admin\"",
      "docblock var x@1 \"x\"",
      "docblock class App\\User \"User\"",
      "docblock var users@1 \"users\"",
      "docblock class Vendor\\Foo\\Bar \"Bar\"",
      "docblock class App\\User \"User\"",
      "docblock member method find on class App\\User \"find\"",
      "docblock member property items on class App\\K \"items\"",
      "docblock class App\\Model \"Model\"",
      "docblock class RuntimeException \"RuntimeException\"",
      "code var user@1 \"user\"",
      "code member method a on class App\\User \"a\"",
      "code var bar@0 \"bar\"",
      "code member method go on class App\\Bar \"go\"",
      "docblock class App\\Bar \"Bar\"",
      "docblock var bar@0 \"bar\"",
      "declaration class-decl App\\M \"M\"",
      "docblock class App\\Builder \"Builder\"",
      "docblock class App\\Post \"Post\"",
      "docblock member-decl method published of #1 \"published\"",
      "docblock class App\\Carbon \"Carbon\""}));
}

TEST(PhpModel, CodeIgniterRoutesAndLoaders) {
  // The same kind of route string is written once relative and once in full. The key
  // 'admin/users/edit' is used as an array index and as a plain value, and in neither case does it
  // name a class.
  const char* source = R"php(<?php
$routes->get('/', 'Home::index');
$routes->get('x', '\App\Controllers\Admin::index');
$m = model('User');
$m->find();
class C { function f() { $this->load->model('admin/Users_model'); $this->load->library(['Email', 'Cart']); } }
$route['admin/users/edit'] = 'x';
$route = 'admin/users/edit';
)php";
  // 'Home::index' is completed to App\Controllers\Home and marked sure, while
  // '\App\Controllers\Admin::index' is already a full name and becomes a plain string reference.
  // model('User') also types $m, so find() lands on App\Models\User. The loader drops the
  // directory of 'admin/Users_model', and library() takes a list: each of 'Email' and 'Cart' gives
  // a reference of its own.
  EXPECT_EQ(references(source, "app/Config/Routes.php", "uvo-codeigniter"), (Dump{
      "code var routes@0 \"routes\"",
      "code member method get on none(routes) \"get\"",
      "route class-string App\\Controllers\\Home sure \"Home\"",
      "route member method index on class App\\Controllers\\Home \"index\"",
      "code var routes@0 \"routes\"",
      "code member method get on none(routes) \"get\"",
      "string class App\\Controllers\\Admin \"Admin\"",
      "string member method index on class App\\Controllers\\Admin \"index\"",
      "code var m@0 \"m\"",
      "code function model \"model\"",
      "string class-string App\\Models\\User sure \"User\"",
      "code var m@0 \"m\"",
      "code member method find on class App\\Models\\User \"find\"",
      "declaration class-decl C \"C\"",
      "declaration member-decl method f of #0 \"f\"",
      "code member property load on class C \"load\"",
      "code member method model on none(load) \"model\"",
      "string class-string Users_model sure \"Users_model\"",
      "code member property load on class C \"load\"",
      "code member method library on none(load) \"library\"",
      "string class-string Email sure \"Email\"",
      "string class-string Cart sure \"Cart\"",
      "code var route@0 \"route\"",
      "code var route@0 \"route\""}));
}

TEST(PhpModel, ClassesMembersAndScopes) {
  // Held in a variable until the test ends, because the references taken from the model below, and
  // the names they view, live in this file.
  auto file = parse(R"php(<?php
namespace App;
class Post extends Model implements HasName {
    private $a, $b;
    public function __CONSTRUCT(private readonly Foo $foo, int $n = 1, protected $bar) {}
    public function find(int $id): ?User;
    public function both(): User|Post {}
    public function items(): static { $f = function () use ($a, &$b) { return $a + $c; }; }
}
interface I extends J, K {}
)php");
  const auto& m = file->model;
  ASSERT_EQ(m.classes.size(), 2u);
  const PhpClass& post = m.classes[0];
  EXPECT_EQ(post.name, "App\\Post");
  EXPECT_EQ(post.parent, "App\\Model");
  // The parent comes first, then the interfaces, each with its full name.
  EXPECT_EQ(post.supertypes, (std::vector<std::string_view>{"App\\Model", "App\\HasName"}));
  const PhpClass& i = m.classes[1];
  EXPECT_EQ(i.kind, ClassKind::Interface);
  // An interface may extend several others, so none of them is the parent; J and K are listed as
  // supertypes alone.
  EXPECT_FALSE(i.parent);
  EXPECT_EQ(i.supertypes, (std::vector<std::string_view>{"App\\J", "App\\K"}));

  struct Expected {
    const char* name;
    MemberKind kind;
    std::optional<std::string> type;
    bool is_private;
    bool promoted;
  };
  // In the order of declaration, with the promoted foo and bar right after the constructor. ?User
  // gives App\User, as null does not count as a type; User|Post names two classes and so gives
  // none; static stands for the declaring class App\Post. The constructor's name keeps its odd
  // case, and its parameters are promoted all the same.
  const Expected expected[] = {
      {"a", MemberKind::Property, std::nullopt, true, false},
      {"b", MemberKind::Property, std::nullopt, false, false},
      {"__CONSTRUCT", MemberKind::Method, std::nullopt, false, false},
      {"foo", MemberKind::Property, "App\\Foo", true, true},
      {"bar", MemberKind::Property, std::nullopt, false, true},
      {"find", MemberKind::Method, "App\\User", false, false},
      {"both", MemberKind::Method, std::nullopt, false, false},
      {"items", MemberKind::Method, "App\\Post", false, false},
  };
  // Fatal on a mismatch, since the loop below indexes both lists with the same k and would read
  // past the end of a shorter one.
  ASSERT_EQ(post.members.size(), std::size(expected));
  for (size_t k = 0; k < std::size(expected); ++k) {
    const PhpMember& member = post.members[k];
    EXPECT_EQ(member.name, expected[k].name);
    EXPECT_EQ(member.kind, expected[k].kind) << member.name;
    EXPECT_EQ(member.type, expected[k].type) << member.name;
    EXPECT_EQ(member.is_private, expected[k].is_private) << member.name;
    EXPECT_EQ(member.constructor_scope.has_value(), expected[k].promoted) << member.name;
  }
  // The constructor's scope holds all three parameters; n is not promoted. The interface method
  // has its parameter scope and no body.
  ASSERT_EQ(m.scopes.size(), 6u);
  // The six scopes in order: 0 the file, 1 __CONSTRUCT, 2 find, 3 both, 4 items, 5 the closure
  // inside items. Members, parents and the "@" numbers of the dump refer to them by these indexes.
  EXPECT_EQ(m.scopes[1].params, (std::vector<std::string_view>{"foo", "n", "bar"}));
  // Member 3 is foo, whose promoted property is tied to the constructor's scope 1, where the
  // parameter $foo lives.
  EXPECT_EQ(post.members[3].constructor_scope, 1u);
  EXPECT_EQ(m.scopes[2].params, (std::vector<std::string_view>{"id"}));
  EXPECT_EQ(m.scopes[5].kind, ScopeKind::Closure);
  EXPECT_EQ(m.scopes[5].parent, 4u);
  // Captures are listed without "$" or "&", so by-value $a and by-reference $b look alike here.
  EXPECT_EQ(m.scopes[5].captures, (std::vector<std::string_view>{"a", "b"}));
  // The captured $a in the closure's body is the variable of items, a@4, just as it is in the use
  // list. $c is not captured, so it is a new variable of the closure, c@5.
  EXPECT_EQ(matching(testing_support::php_reference_dump(*file), "code var"),
            (Dump{"code var foo@1 \"foo\"", "code var n@1 \"n\"", "code var bar@1 \"bar\"", "code var id@2 \"id\"",
                  "code var f@4 \"f\"", "code var a@4 \"a\"", "code var b@4 \"b\"", "code var a@4 \"a\"",
                  "code var c@5 \"c\""}));
}

TEST(PhpModel, DocblockReturnTypesAMethodWithoutANativeOne) {
  // A single class is needed for a type. Null is dropped, so User|null gives App\User; type
  // arguments are dropped, so Collection<int, User> gives App\Collection; static and $this give
  // the class itself. Unions and intersections of classes, arrays and scalars give nothing. With
  // "@template T" a plain T is no class, but \T is a full name and still means the class T.
  const struct {
    const char* head;  // the docblock's @return and the method's own return type
    std::optional<std::string> type;
  } cases[] = {
      {"@return \\App\\Query\\Builder */ function m()", "App\\Query\\Builder"},
      {"@return ?User */ function m()", "App\\User"},
      {"@return User|null Some text */ function m()", "App\\User"},
      {"@return static */ function m()", "App\\Post"},
      {"@return $this */ function m()", "App\\Post"},
      {"@return Collection<int, User> */ function m()", "App\\Collection"},
      {"@return User|Post */ function m()", std::nullopt},
      {"@return User[] */ function m()", std::nullopt},
      {"@return User&Post */ function m()", std::nullopt},
      {"@return int */ function m()", std::nullopt},
      {"@return array<User> */ function m()", std::nullopt},
      // The native type wins, even when it gives no class.
      {"@return User */ function m(): int", std::nullopt},
      {"@return User */ function m(): Post", "App\\Post"},
      // A template parameter stands for any type, whether declared before or after the @return.
      {"@template TValue\n * @return TValue */ function m()", std::nullopt},
      {"@return TValue|null\n * @template TValue */ function m()", std::nullopt},
      {"@psalm-template T of User\n * @psalm-return T */ function m()", std::nullopt},
      {"@phpstan-template-covariant T\n * @phpstan-return ?T */ function m()", std::nullopt},
      {"@template T\n * @return static<T> */ function m()", "App\\Post"},
      {"@template T\n * @return \\T */ function m()", "T"},
  };
  for (const auto& c : cases) {
    std::string source = std::string("<?php\nnamespace App;\nclass Post {\n    /** ") + c.head + " {}\n}\n";
    auto file = parse(source);
    // Fatal, because the next line reads member 0.
    ASSERT_EQ(file->model.classes.at(0).members.size(), 1u) << c.head;
    EXPECT_EQ(file->model.classes[0].members[0].type, c.type) << c.head;
  }
}

TEST(PhpModel, ClassTemplatesAreNoClasses) {
  // Here the templates are declared on the class rather than on the method, so they have to reach
  // the docblocks of its methods and its own @method line, but not those of Other.
  auto file = parse(R"php(<?php
namespace App;
/**
 * @template TKey
 * @template-covariant TValue
 * @method TValue last()
 */
class Collection {
    /** @return TValue|null */
    public function first() {}
    /** @return static<TKey, TValue> */
    public function values() {}
}
class Other {
    /** @return TValue */
    public function first() {}
}
)php");
  const auto& members = file->model.classes.at(0).members;
  // Three, as last() from the class's @method line is a member like the two written in code. Both
  // last() and first() return TValue and stay untyped.
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].type, std::nullopt) << members[0].name;
  EXPECT_EQ(members[1].type, std::nullopt) << members[1].name;
  // This is values(): static still means the declaring class when it has type arguments.
  EXPECT_EQ(members[2].type, std::optional<std::string>("App\\Collection")) << members[2].name;
  // Another class's docblock does not see those templates.
  EXPECT_EQ(file->model.classes.at(1).members.at(0).type, std::optional<std::string>("App\\TValue"));
}

TEST(PhpModel, MethodResultsTypeChainsAndVariables) {
  auto refs = references(R"php(<?php
namespace App;
class Builder {
    /** @return Query */
    public function getQuery() {}
    public function run() {
        $query = $this->getQuery();
        return [$this->getQuery()->wheres, $query->wheres, "${query}"];
    }
}
)php");
  // The two lines are the direct chain on getQuery() and the read through $query. Both get
  // App\Query from the method's docblock, the second by way of the assignment.
  EXPECT_EQ(matching(refs, "wheres"), (Dump{"code member property wheres on class App\\Query \"wheres\"",
                                            "code member property wheres on class App\\Query \"wheres\""}));
  // The assignment, the read and the "${query}" inside a string each count as a use. Scope 2 is
  // run, after the file and getQuery.
  EXPECT_EQ(matching(refs, "var query"), (Dump{"code var query@2 \"query\"", "code var query@2 \"query\"",
                                               "code var query@2 \"query\""}));
}

// Each step of a chain holds the steps before it: held in full up to a length, a file of one
// endless chain would hold the square of its length. Counted in steps held, not in time.
TEST(PhpModel, AnEndlessCallChainIsTypedOnlyToALength) {
  // Parses one chain of the given number of calls and returns the steps held over all receivers
  // and the most held by one. Foo is not declared in the file, so the result of zork() stays open
  // and is kept as a MethodResult. The first call has Foo itself as its receiver and holds no
  // steps.
  auto held = [](size_t steps) {
    std::string code = "<?php\n$x = new Foo();\n$x";
    for (size_t i = 0; i < steps; ++i) code += "->zork()";
    code += ";\n";
    auto file = parse(code);
    size_t total = 0, longest = 0;
    for (const auto& r : file->model.references)
      if (auto* m = std::get_if<MemberRef>(&r.target))
        if (auto* n = std::get_if<ReceiverNone>(&m->receiver); n && n->result_of) {
          total += n->result_of->methods.size();
          longest = std::max(longest, n->result_of->methods.size());
        }
    return std::pair{total, longest};
  };
  // A short chain keeps every step: the third call is on Foo's zork() of zork().
  EXPECT_EQ(held(3), (std::pair<size_t, size_t>{1 + 2, 2}));
  auto [total, longest] = held(5000);
  EXPECT_LE(longest, 64u);
  // Without a limit, 5000 calls would hold 0 + 1 + ... + 4999 = 12,497,500 steps. With at most 64
  // per call the total stays within 320,000, so it grows with the length and not with its square.
  EXPECT_LE(total, 64u * 5000);
}

TEST(PhpModel, VariableTypesFollowEveryAssignment) {
  // A variable has one type for its whole scope, whatever the order of statements: in the second
  // case the call comes before the assignment and still gets User. Writes must agree, so User and
  // then Admin gives none. A parameter counts as a write: Foo|int fits a later new Foo, while int
  // does not. In "none(...)" stands the last name known before the call, such as b for
  // $a->b->save().
  const struct {
    const char* code;
    // The only line with "method save" that the snippet may give.
    const char* call;
  } cases[] = {
      {"$user = new User; $user->save();", "code member method save on class User \"save\""},
      {"$user->save(); $user = new User;", "code member method save on class User \"save\""},
      {"$user = new User; $user = new Admin; $user->save();", "code member method save on none(user) \"save\""},
      {"$x = new class {}; $x = new Foo; $x->save();", "code member method save on none(x) \"save\""},
      {"$repo = app(Repo::class); $repo->save();", "code member method save on class Repo \"save\""},
      {"$repo = app(Repo::class)->fresh(); $repo->save();", "code member method save on none(repo) \"save\""},
      {"function f(int|Foo $x) { $x->save(); }", "code member method save on class Foo \"save\""},
      {"function f(Foo|Bar $x) { $x->save(); }", "code member method save on none(x) \"save\""},
      {"function f(Foo|int $x) { $x = new Foo; $x->save(); }", "code member method save on class Foo \"save\""},
      {"function f(int $x) { $x = new Foo; $x->save(); }", "code member method save on none(x) \"save\""},
      {"try {} catch (Oops $e) { $e->save(); }", "code member method save on class Oops \"save\""},
      {"(new Foo)->save();", "code member method save on class Foo \"save\""},
      {"$list[0]->save();", "code member method save on none(list) \"save\""},
      {"$a->b->save();", "code member method save on none(b) \"save\""},
      {"User::query()->save();", "code member method save on none(User) \"save\""},
      {"$this->save();", "code member method save on none(this) \"save\""},
      // Any write the model does not type leaves the variable untyped in its whole scope.
      {"$user = new User; $user = foo(); $user->save();", "code member method save on none(user) \"save\""},
      {"$user = new User; $user->save(); foreach ($all as $user) {}", "code member method save on none(user) \"save\""},
      {"$user = new User; foreach ($all as $k => $user) {} $user->save();", "code member method save on none(user) \"save\""},
      {"$user = new User; foreach ($all as [$a, $user]) {} $user->save();", "code member method save on none(user) \"save\""},
      {"$user = new User; list($a, $user) = f(); $user->save();", "code member method save on none(user) \"save\""},
      {"$user = new User; [$a, [$user]] = f(); $user->save();", "code member method save on none(user) \"save\""},
      {"$user = new User; ['k' => $user] = f(); $user->save();", "code member method save on none(user) \"save\""},
      {"$user = new User; $x = &$user; $user->save();", "code member method save on none(user) \"save\""},
      {"$user = new User; $f = function () use (&$user) {}; $user->save();", "code member method save on none(user) \"save\""},
      {"function f() { global $user; $user = new User; $user->save(); }", "code member method save on none(user) \"save\""},
      {"function f() { static $n, $user; $user = new User; $user->save(); }", "code member method save on none(user) \"save\""},
      {"$user = new User; $user .= g(); $user->save();", "code member method save on none(user) \"save\""},
      {"$user = new User; extract($data); $user->save();", "code member method save on none(user) \"save\""},
      {"$user = new User; $$name = 1; $user->save();", "code member method save on none(user) \"save\""},
      // Copies, docblocks that name the variable, and the elements of a list of one class.
      {"$u = new User; $c = clone $u; $c->save();", "code member method save on class User \"save\""},
      {"$u = new User; (clone $u)->save();", "code member method save on class User \"save\""},
      {"class A { function f() { $c = clone $this; $c->save(); } }", "code member method save on class A \"save\""},
      {"/** @var User $u */\n$u = make(); $u->save();", "code member method save on class User \"save\""},
      {"/** @param User[] $all */ function f(array $all) { foreach ($all as $u) { $u->save(); } }",
       "code member method save on class User \"save\""},
      {"/** @var array<int, User> $all */\n$all = f(); foreach ($all as $k => $u) { $u->save(); }",
       "code member method save on class User \"save\""},
      {"/** @param User[] $all */ function f(array $all) { $all->save(); }", "code member method save on none(all) \"save\""},
      // Reads, by-value captures and index writes do not.
      {"$user = new User; $rows[$user] = 1; $f = function () use ($user) {}; compact('user'); $user->save();",
       "code member method save on class User \"save\""},
  };
  for (const auto& c : cases) {
    const Dump all = references(std::string("<?php ") + c.code);
    // Comparing a whole list of one, rather than looking for a line, also fails when the call is
    // missing or reported twice. A snippet added to the table therefore needs exactly one save()
    // call.
    EXPECT_EQ(matching(all, "method save"), (Dump{c.call})) << c.code;
  }
}

// A named argument names the parameter of what is called: a function, a method on its receiver,
// or the constructor of the class made.
TEST(PhpModel, NamedArgumentsNameTheCalleesParameter) {
  // The last line has colons that name no argument: the one of the ternary and the two of D::E.
  // Names and values stand in the same call syntax, so both could be mistaken for "B:" or "D:".
  const Dump all = references(R"php(<?php
namespace App;
$u = new User(age: 3, name: 'x');
$u->withRate(rate: 2);
scaled(rate: 4);
f($a ? B : C, D::E);
)php");
  // For new the callee is __construct on the class made. withRate finds App\User through the type
  // of $u. scaled is a plain function, so its class side stays none.
  EXPECT_EQ(matching(all, "argument"),
            (Dump{"code argument age of __construct on class App\\User \"age\"",
                  "code argument name of __construct on class App\\User \"name\"",
                  "code argument rate of withRate on class App\\User \"rate\"",
                  "code argument rate of scaled on none \"rate\""}));
}

TEST(PhpModel, ClassNamesInStringsFollowTheRelativeRules) {
  const struct {
    const char* path;
    const char* literal;
    Dump refs;
  } cases[] = {
      {"routes/web.php", "'UserController@index'",
       {"route class-string App\\Http\\Controllers\\UserController sure \"UserController\"",
        "route member method index on class App\\Http\\Controllers\\UserController \"index\""}},
      {"routes/web.php", "'Admin\\UserController@show'",
       {"route class-string App\\Http\\Controllers\\Admin\\UserController sure \"UserController\"",
        "route member method show on class App\\Http\\Controllers\\Admin\\UserController \"show\""}},
      {"routes/web.php", "'App\\Http\\Controllers\\UserController@index'",
       {"string class App\\Http\\Controllers\\UserController \"UserController\"",
        "string member method index on class App\\Http\\Controllers\\UserController \"index\""}},
      {"routes/web.php", "'Config'", {"route class-string App\\Http\\Controllers\\Config sure \"Config\""}},
      {"src/a.php", "'UserController@index'",
       {"route class-string App\\Http\\Controllers\\UserController maybe \"UserController\"",
        "route member method index on class App\\Http\\Controllers\\UserController \"index\""}},
      {"src/a.php", "'UserController'", {}},
      {"src/a.php", "'Report@build'", {}},
      {"src/a.php", "'Config'", {}},
      {"src/a.php", "'App\\\\Models\\\\User'", {"string class App\\Models\\User \"User\""}},
      {"src/a.php", "'\\App\\Models\\User'", {"string class App\\Models\\User \"User\""}},
      {"src/a.php", "'user@index'", {}},
      {"src/a.php", "'Foo Bar'", {}},
      {"src/a.php", "'App\\'", {}},
      {"src/a.php", "'Foo@'", {}},
      {"src/a.php", "'Foo@bar-baz'", {}},
      {"src/a.php", "'1Foo'", {}},
  };
  for (const auto& c : cases) {
    // Every literal is passed to f(), so the call itself always gives the first line and the case
    // lists just what the string adds.
    Dump expected{"code function f \"f\""};
    expected.insert(expected.end(), c.refs.begin(), c.refs.end());
    EXPECT_EQ(references(std::string("<?php f(") + c.literal + ");", c.path), expected) << c.literal << " in " << c.path;
  }
}

TEST(PhpModel, FindsMembersByPhpsRules) {
  // The fields are the promoted scope, the name, the type, privacy and the kind. Two properties
  // share a name so that the test can tell the first match from a later one, and the last method
  // has a name with non-ASCII letters in UTF-8.
  const std::vector<PhpMember> members = {
      {std::nullopt, "getName", std::nullopt, false, MemberKind::Method},
      {std::nullopt, "name", std::nullopt, false, MemberKind::Property},
      {std::nullopt, "name", "Second", false, MemberKind::Property},
      {std::nullopt, "\xc3\xa9t\xc3\xa9", std::nullopt, false, MemberKind::Method},
  };
  // Addresses are compared, as the result points into the given vector. It is therefore valid only
  // while that vector lives unchanged.
  EXPECT_EQ(find_symbol_by_name(members, MemberKind::Method, "GETNAME"), &members[0]);
  EXPECT_EQ(find_symbol_by_name(members, MemberKind::Property, "Name"), nullptr);
  EXPECT_EQ(find_symbol_by_name(members, MemberKind::Property, "name"), &members[1]);
  // The accented letters differ in case by their second byte, 89 against a9, and such bytes are
  // not folded, so this finds nothing.
  EXPECT_EQ(find_symbol_by_name(members, MemberKind::Method, "\xc3\x89T\xc3\x89"), nullptr);
  // Here the accented bytes are equal and only the ASCII t differs, which folding evens out.
  EXPECT_EQ(find_symbol_by_name(members, MemberKind::Method, "\xc3\xa9T\xc3\xa9"), &members[3]);
  EXPECT_EQ(find_symbol_by_name({}, MemberKind::Method, "x"), nullptr);
}

TEST(PhpModel, LineStarts) {
  // Even an empty text has a first line, so the result is never empty here and a lookup has a line
  // to land on.
  EXPECT_EQ(line_starts(""), (std::vector<uint64_t>{0}));
  // "\r\n" at offsets 1 and 2 ends one line, not two, so the next starts at 3. The lone "\r" at 4
  // gives 5 and the last feed at 6 gives 7, the size of the text: a final line end opens an empty
  // last line.
  EXPECT_EQ(line_starts("a\r\nb\rc\n"), (std::vector<uint64_t>{0, 3, 5, 7}));
  // A long text is read many bytes at a time: lines of every short length, feeds side by side,
  // bytes that differ from a feed in one bit only, and a tail shorter than a step.
  std::string text;
  std::vector<uint64_t> expected{0};
  for (size_t k = 0; text.size() < 200; ++k) {
    // For k = 0 to 3 the lines are 1, 2, 3 and 6 bytes long with their feed, as k = 3 adds the two
    // near-feed bytes, so the starts begin 0, 1, 3, 6, 12. At k = 7 the line is a bare feed right
    // after another.
    text.append(k % 7, 'x').append(k % 5 == 3 ? "\x8a\x0b" : "").push_back('\n');
    // The size after appending a feed is the offset of the byte behind it, which is where the next
    // line starts.
    expected.push_back(text.size());
  }
  text += "tail";
  // The tail has no line end, so it adds no start of its own.
  EXPECT_EQ(line_starts(text), expected);
}

TEST(PhpModel, FilesWithoutCode) {
  auto empty = parse("");
  EXPECT_TRUE(empty->tokens.empty());
  // The file's top level is a scope even when nothing is in it, so index 0 can be relied on.
  EXPECT_EQ(empty->model.scopes.size(), 1u);
  EXPECT_EQ(empty->line_starts, (std::vector<uint64_t>{0}));
  auto markup = parse("<p>no code</p>\n");
  // Without an opening tag the whole text is one token of markup. Fatal on a mismatch because
  // token 0 is read next.
  ASSERT_EQ(markup->tokens.size(), 1u);
  EXPECT_EQ(markup->tokens[0].kind, PhpTokenKind::Text);
  EXPECT_TRUE(markup->model.references.empty());
  // The three are $a in the code, then the class Foo and the name $a in the docblock, which counts
  // though no code follows it.
  EXPECT_EQ(parse("<?php\n$a = 1;\n/** @var Foo $a */")->model.references.size(), 3u);  // the trailing docblock
}

// Nested constructs that a recursive reader would follow into the stack stay flat beyond the
// nesting limit (each input here would need tens of thousands of frames).
TEST(PhpModel, HostileNestingDoesNotOverflowTheStack) {
  const auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  // Mostly openings that are never closed, each aimed at a different nested construct: parameter
  // defaults, class arguments, arrow bodies, blocks, arrays, types, call chains and string
  // interpolation. The last one is a docblock with a long run of tags and blanks.
  const std::string inputs[] = {
      "<?php " + repeat("function($a = ", 20000),
      "<?php " + repeat("new class(", 20000),
      "<?php class A { const X = " + repeat("new class(", 20000),
      "<?php " + repeat("fn() => ", 20000) + "$x;",
      "<?php " + repeat("{", 40000) + repeat("}", 40000),
      "<?php " + repeat("[", 20000) + repeat("'a', ", 20000),
      "<?php class A { " + repeat("$a ", 20000) + "}",
      "<?php " + repeat("(A ", 20000) + "$x",
      "<?php $x" + repeat("->a()", 20000) + "->only('a');",
      "<?php " + repeat("{$a[\"", 20000),
      "<?php /** " + repeat("@param ", 20000) + repeat(" ", 40000) + "*/ $x;",
  };
  // The real check is that parsing returns at all; the tokens only show that the text was read.
  // The message is cut to 40 characters because the inputs run to many thousands.
  for (const auto& text : inputs) EXPECT_FALSE(parse(text)->tokens.empty()) << text.substr(0, 40);
}

// Directives whose "(" never closes stay markup; each used to scan to the end of the text, which
// made a megabyte of them take minutes.
TEST(PhpModel, UnclosedBladeDirectivesStayMarkupInOnePass) {
  // The second text adds a quote after each bracket, so a search for the closing bracket would
  // also meet strings that may not end. The sizes are 1,000,000 and 1,250,000 bytes.
  std::string many, quoted;
  for (int i = 0; i < 250000; ++i) many += "@if(";
  for (int i = 0; i < 250000; ++i) quoted += "@if(\"";
  auto file = parse(many, "views/a.blade.php");
  size_t directives = 0;
  // Adds 1 for each token of the kind, as a comparison counts as 0 or 1 in a sum.
  for (const auto& token : file->tokens) directives += token.kind == PhpTokenKind::Directive;
  // Each unclosed directive still gets a token of its own; only its bracket is not taken as the
  // start of arguments.
  EXPECT_EQ(directives, 250000u);
  EXPECT_FALSE(parse(quoted, "views/q.blade.php")->tokens.empty());
  // A closed one among them still reads its arguments as code.
  auto closed = parse("@if( @if(($a)) b", "views/b.blade.php");
  size_t variables = 0;
  for (const auto& token : closed->tokens) variables += token.kind == PhpTokenKind::Variable;
  EXPECT_EQ(variables, 1u);
}

}  // namespace
}  // namespace uvo::php
