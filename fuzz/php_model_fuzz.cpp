// libFuzzer target for the PHP tokenizer, the model builder and the convention-set reader. The
// first byte chooses the dialect, the convention set and the file's path; the rest is the text.
// Besides crashes and sanitizer findings it stops on a broken invariant: the tokens must tile the
// text and every reference must lie inside it with valid indices.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/php/conventions.hpp"
#include "core/php/model.hpp"

namespace {

using namespace uvo::php;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_file(const ParsedPhpFile& f) {
  uint64_t at = 0;
  for (const auto& t : f.tokens) {
    check(t.start == at && t.start < t.end);
    at = t.end;
  }
  check(at == f.text.size());
  const auto& m = f.model;
  for (const auto& r : m.references) {
    check(r.start < r.end && r.end <= f.text.size());
    if (auto* member = std::get_if<MemberRef>(&r.target)) {
      const size_t kind = member->receiver.index();
      check(kind == 0 || kind == 4);
    }
    if (auto* v = std::get_if<VariableRef>(&r.target)) check(v->scope < m.scopes.size());
    if (auto* d = std::get_if<MemberDeclaration>(&r.target)) check(d->class_index < m.classes.size());
  }
  for (const auto& s : m.scopes) {
    if (s.parent) check(*s.parent < m.scopes.size());
    if (s.class_index) check(*s.class_index < m.classes.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const auto laravel = builtin_conventions("uvo-laravel");
  static const auto codeigniter = builtin_conventions("uvo-codeigniter");
  const uint8_t choice = data[0];
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (choice % 6) {
    case 0: check_file(*parse_php_file("src/a.php", std::move(text), nullptr)); break;
    case 1: check_file(*parse_php_file("routes/web.php", std::move(text), laravel)); break;
    case 2: check_file(*parse_php_file("views/a.blade.php", std::move(text), laravel)); break;
    case 3: check_file(*parse_php_file("app/Config/Routes.php", std::move(text), codeigniter)); break;
    case 4: check_file(*parse_php_file("application/config/routes.php", std::move(text), codeigniter)); break;
    default:
      if (auto profile = read_profile(text)) (void)prepare_conventions(std::move(profile->conventions));
      break;
  }
  return 0;
}
