/*
 * Pins the lexer's output on small inputs: PHP or Blade text goes in, and a readable dump, kind
 * and then text of each token, is compared with a literal list. There are two ways in: scan() runs
 * one scan mode over a bare piece of code, while file() uses the entry point that picks the
 * dialect from a path. The last tests don't expect exact tokens; they check that tokens cover the
 * text in order without a gap, on broken and deeply nested input. No state is shared between
 * tests, so each can run alone.
 */
#include "core/php/lexer.hpp"

#include <gtest/gtest.h>

#include "tests/support/php_dump.hpp"

namespace uvo::php {
namespace {

using testing_support::php_token_dump;
using Dump = std::vector<std::string>;

// No open tag is needed, as the mode says how the text is read from its first byte. The lexer is
// moved into finish_tokens, so nothing may use it after that call.
Dump scan(std::string_view code, PhpScanMode mode = PhpScanMode::Code) {
  PhpLexer lexer(code);
  tokenize_php(lexer, code.size(), mode);
  return php_token_dump(code, finish_tokens(std::move(lexer), code.size()));
}

// The path matters as much as the text: "<? $x" gives an open tag under "a.php" but one Text token
// under "views/a.blade.php".
Dump file(std::string_view path, std::string_view text) { return php_token_dump(text, tokenize_file(path, text)); }

// A row holds the full expected list, whitespace and comments included, so an extra token fails it
// just as a missing one does.
struct Case {
  const char* code;
  Dump tokens;
};

// The interpolation rows mark where code ends inside a string: in "$a->b->c" one property step is
// code and "->c" is text again, while the braced form is read as code up to its "}". Strings,
// comments and heredocs left open run to the end of the text as one token. "1 <<< 2" has no label,
// so it is cut into "<<" and "<" and opens no heredoc.
TEST(PhpLexer, CutsCodeIntoTokens) {
  const Case cases[] = {
      {"$a = 1;", {"Variable $a", "Whitespace  ", "Punct =", "Whitespace  ", "Number 1", "Punct ;"}},
      {"$a?->b", {"Variable $a", "Punct ?->", "Name b"}},
      {"A::class", {"Name A", "Punct ::", "Name class"}},
      {"\\App\\Models\\User::find", {"Name \\App\\Models\\User", "Punct ::", "Name find"}},
      {"namespace\\Foo", {"Name namespace\\Foo"}},
      {"Foo\\", {"Name Foo", "Punct \\"}},
      {"'it\\'s'", {"String 'it\\'s'"}},
      {"'open", {"String 'open"}},
      {"\"Hello $name\"", {"Part \"Hello ", "Variable $name", "Part \""}},
      {"\"{$user->name}\"",
       {"Part \"", "Punct {", "Variable $user", "Punct ->", "Name name", "Punct }", "Part \""}},
      {"\"${x}\"", {"Part \"", "Punct ${", "Name x", "Punct }", "Part \""}},
      {"\"$a[0]\"", {"Part \"", "Variable $a", "Punct [", "Number 0", "Punct ]", "Part \""}},
      {"\"$a['k']\"", {"Part \"", "Variable $a", "Part ['k']\""}},
      {"\"$a->b->c\"", {"Part \"", "Variable $a", "Punct ->", "Name b", "Part ->c\""}},
      {"\"{$a[{$b}]}x\"", {"Part \"", "Punct {", "Variable $a", "Punct [", "Punct {", "Variable $b", "Punct }",
                           "Punct ]", "Punct }", "Part x\""}},
      {"\"a\\\"b\"", {"String \"a\\\"b\""}},
      {"`ls $dir`", {"Part `ls ", "Variable $dir", "Part `"}},
      {"<<<EOT\nHi $x\n  EOT;", {"Part <<<EOT\nHi ", "Variable $x", "Part \n  EOT", "Punct ;"}},
      {"<<<'EOT'\n$x\nEOT\n", {"String <<<'EOT'\n$x\nEOT", "Whitespace \n"}},
      {"<<<\"A\"\nx\nAB\nA)", {"String <<<\"A\"\nx\nAB\nA", "Punct )"}},
      {"<<<EOT\nno end", {"String <<<EOT\nno end"}},
      {"1 <<< 2", {"Number 1", "Whitespace  ", "Punct <<", "Punct <", "Whitespace  ", "Number 2"}},
      {"/**/", {"Comment /**/"}},
      {"/** doc */", {"Doc /** doc */"}},
      {"/**@x */", {"Comment /**@x */"}},
      {"/* open", {"Comment /* open"}},
      {"// c ?> x", {"Comment // c ", "CloseTag ?>", "Text  x"}},
      {"# c\n", {"Comment # c", "Whitespace \n"}},
      {"#[Attr]", {"Punct #[", "Name Attr", "Punct ]"}},
      {"?>\r", {"CloseTag ?>", "Text \r"}},
      {"?>\r\nx", {"CloseTag ?>\r\n", "Text x"}},
      {"?>\n", {"CloseTag ?>\n"}},
      {"1..5", {"Number 1", "Punct .", "Number .5"}},
      {"1.5e-3 .5 0xFF 123abc 1_000",
       {"Number 1.5e-3", "Whitespace  ", "Number .5", "Whitespace  ", "Number 0xFF", "Whitespace  ",
        "Number 123abc", "Whitespace  ", "Number 1_000"}},
      {"$a <<= $b ** 2 ?? $c <=> $d", {"Variable $a", "Whitespace  ", "Punct <<=", "Whitespace  ", "Variable $b",
                                        "Whitespace  ", "Punct **", "Whitespace  ", "Number 2", "Whitespace  ",
                                        "Punct ??", "Whitespace  ", "Variable $c", "Whitespace  ", "Punct <=>",
                                        "Whitespace  ", "Variable $d"}},
      {"$ $$a", {"Punct $", "Whitespace  ", "Punct $", "Variable $a"}},
      {"f(...$xs)", {"Name f", "Punct (", "Punct ...", "Variable $xs", "Punct )"}},
      {"$é = 1", {"Variable $é", "Whitespace  ", "Punct =", "Whitespace  ", "Number 1"}},
  };
  // The input is streamed after the comparison, so a failure names its row.
  for (const auto& c : cases) EXPECT_EQ(scan(c.code), c.tokens) << c.code;
}

// This mode starts behind a brace that is already open. "$a" takes bytes 0 and 1, the pair "{$b}"
// bytes 2 to 5, and the "}" at byte 6 has no opener in the text, so the scan stops just behind it,
// at 7.
TEST(PhpLexer, InterpolationEndsAtTheBraceThatClosesNoPair) {
  PhpLexer lexer(std::string_view("$a{$b}} rest"));
  tokenize_php(lexer, lexer.text.size(), PhpScanMode::Interpolation);
  EXPECT_EQ(lexer.pos, 7u);  // after the second "}"
}

// Embedded mode has no page to return to: "?>" is cut into two operators and the "1" stays a
// number, where code mode would give a CloseTag and text.
TEST(PhpLexer, CloseTagIsAnOperatorOutsideCode) {
  EXPECT_EQ(scan("$a ?> 1", PhpScanMode::Embedded),
            (Dump{"Variable $a", "Whitespace  ", "Punct ?", "Punct >", "Whitespace  ", "Number 1"}));
}

// "<?php" counts as a tag before whitespace or at the end of the text, in any case, so "<?phpx"
// stays text. One newline straight after "?>" belongs to the closing tag. As a method name behind
// "->", __halt_compiler ends nothing and "$b" is still code.
TEST(PhpLexer, SplitsPlainFilesAtOpenTags) {
  const Case cases[] = {
      {"<h1>x</h1><?php echo 1; ?>\n<p>", {"Text <h1>x</h1>", "OpenTag <?php", "Whitespace  ", "Name echo",
                                           "Whitespace  ", "Number 1", "Punct ;", "Whitespace  ",
                                           "CloseTag ?>\n", "Text <p>"}},
      {"<?phpx", {"Text <?phpx"}},
      {"a<?php", {"Text a", "OpenTag <?php"}},
      {"<?PHP\n$a", {"OpenTag <?PHP", "Whitespace \n", "Variable $a"}},
      {"<?xml version", {"Text <?xml version"}},
      {"<? $a ?><?= $b", {"OpenTag <?", "Whitespace  ", "Variable $a", "Whitespace  ", "CloseTag ?>",
                          "OpenTag <?=", "Whitespace  ", "Variable $b"}},
      {"no php", {"Text no php"}},
      {"", {}},
      // After __halt_compiler and its three tokens, the rest is data, "<?php" included.
      {"<?php __HALT_COMPILER(); $a <?php b", {"OpenTag <?php", "Whitespace  ", "Name __HALT_COMPILER", "Punct (",
                                               "Punct )", "Punct ;", "Text  $a <?php b"}},
      {"<?php __halt_compiler( /* c */ ) ?>\n<?php $x", {"OpenTag <?php", "Whitespace  ", "Name __halt_compiler",
                                                         "Punct (", "Whitespace  ", "Comment /* c */",
                                                         "Whitespace  ", "Punct )", "Whitespace  ",
                                                         "CloseTag ?>\n", "Text <?php $x"}},
      {"<?php $o->__halt_compiler();$b", {"OpenTag <?php", "Whitespace  ", "Variable $o", "Punct ->",
                                          "Name __halt_compiler", "Punct (", "Punct )", "Punct ;", "Variable $b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(file("a.php", c.code), c.tokens) << c.code;
}

// The first "}}" ends an echo even inside quotes, so the opening quote becomes a String of one
// byte and the rest is text. A directive needs a boundary before its "@", and with an unclosed "("
// its arguments remain text.
TEST(PhpLexer, SplitsBladeTemplates) {
  const Case cases[] = {
      {"<p>{{ $user->name }}</p>", {"Text <p>", "Punct {{", "Whitespace  ", "Variable $user", "Punct ->",
                                    "Name name", "Whitespace  ", "Punct }}", "Text </p>"}},
      {"{!! $html !!}", {"Punct {!!", "Whitespace  ", "Variable $html", "Whitespace  ", "Punct !!}"}},
      {"@{{ $x }} a", {"Text @{{ $x }} a"}},
      {"{{-- note {{ $x }} --}}b", {"Comment {{-- note {{ $x }} --}}", "Text b"}},
      {"{{ '}}' }}", {"Punct {{", "Whitespace  ", "String '", "Punct }}", "Text ' }}"}},
      {"mail me@example.com @@if", {"Text mail me@example.com @@if"}},
      {"@if($a > 0)<b>@endif", {"Directive @if", "Punct (", "Variable $a", "Whitespace  ", "Punct >",
                                 "Whitespace  ", "Number 0", "Punct )", "Text <b>", "Directive @endif"}},
      {"x@endif", {"Text x@endif"}},
      {"@if ($a)", {"Directive @if", "Text  ", "Punct (", "Variable $a", "Punct )"}},
      {"@lang(')')", {"Directive @lang", "Punct (", "String ')'", "Punct )"}},
      {"@if($a", {"Directive @if", "Text ($a"}},
      {"@php $a = 1; @endphp", {"Directive @php", "Whitespace  ", "Variable $a", "Whitespace  ", "Punct =",
                                "Whitespace  ", "Number 1", "Punct ;", "Whitespace  ", "Directive @endphp"}},
      {"@php($a)", {"Directive @php", "Punct (", "Variable $a", "Punct )"}},
      {"@verbatim {{ $x }} @endverbatim", {"Directive @verbatim", "Text  {{ $x }} ", "Directive @endverbatim"}},
      {"<x-alert :type=\"$level\" class=\"a\">", {"Punct <", "Component x-alert", "Text  :type=\"",
                                                  "Variable $level", "Text \" class=\"a\">"}},
      {"</x-alert>", {"Punct </", "Component x-alert", "Text >"}},
      {"<livewire:counter />", {"Punct <", "Component livewire:counter", "Text  />"}},
      {"<div :a=\"$b\">", {"Text <div :a=\"$b\">"}},
      {"a<?php $x ?>b", {"Text a", "OpenTag <?php", "Whitespace  ", "Variable $x", "Whitespace  ",
                         "CloseTag ?>", "Text b"}},
      {"<? $x", {"Text <? $x"}},
      {"only markup", {"Text only markup"}},
  };
  for (const auto& c : cases) EXPECT_EQ(file("views/a.blade.php", c.code), c.tokens) << c.code;
}

// The suffix is compared without case and needs a file name in front of it, which is why
// "blade.php" alone is no template.
TEST(PhpLexer, ChoosesTheDialectByPath) {
  EXPECT_TRUE(is_blade_path("x/A.BLADE.PHP"));
  EXPECT_FALSE(is_blade_path("blade.php"));
  EXPECT_FALSE(is_blade_path("a.blade.phtml"));
}

// Every token is non-empty, they are sorted and gap-free, and their texts give back the file.
void expect_tiling(std::string_view path, std::string_view text) {
  auto tokens = tokenize_file(path, text);
  std::string joined;
  uint64_t at = 0;
  for (const auto& t : tokens) {
    // ASSERT macros return from the function they stand in, so this helper must be void; a failure
    // ends the check of this text only.
    ASSERT_EQ(t.start, at);
    ASSERT_LT(t.start, t.end);
    joined += text.substr(t.start, t.end - t.start);
    at = t.end;
  }
  // The loop shows that tokens join up, not that the last one reaches the end of the text; this
  // comparison does.
  EXPECT_EQ(joined, text);
}

TEST(PhpLexer, TokensTileAnyText) {
  // Unclosed interpolation, heredoc, index and echo, bytes that are no UTF-8, and one complete
  // file. Each also runs under the dialect it was not written for.
  const char* texts[] = {"<?php \"{$a[\"{$b}\"]} ${ x", "<?php <<<A\n{$x\nA;", "<?php $a[\"\\",
                         "{{ @php {!! <x-a :b='", "<?php /** @var */ ?>", "\xff\xfe<?php \x80\x81 $\xc3\xa9"};
  for (const char* t : texts) {
    expect_tiling("a.php", t);
    expect_tiling("a.blade.php", t);
  }
}

TEST(PhpLexer, DeeplyNestedInterpolationStopsAtItsDepthLimit) {
  std::string text = "<?php ";
  // Each turn opens a string, an interpolation and an index inside the one before: 20000 times 5
  // bytes, none closed. What counts is that scanning returns and the tokens still tile.
  for (int i = 0; i < 20000; ++i) text += "\"{$a[";
  expect_tiling("a.php", text);
  std::string braces = "<?php " + std::string(50000, '{') + std::string(50000, '(');
  expect_tiling("a.php", braces);
}

}  // namespace
}  // namespace uvo::php
