/*
 * Turns the PHP parser's tokens and references into plain strings, so that a test can compare a
 * whole table with a list of expected lines. A token dump names each token's kind and adds the
 * text its range covers. A reference dump goes through the references of a parsed file, and for
 * each one tests which target the variant holds and lets helpers spell out receivers and member
 * kinds. Ranges are byte offsets, so the text given must be the one that was parsed.
 */
#pragma once
// One-line descriptions of PHP tokens and model references, so that tests compare tables.

#include <string>
#include <string_view>
#include <vector>

#include "core/php/model.hpp"

namespace uvo::testing_support {

// The enumerator's value is the index into the table, so the names must stay in the enumeration's
// order and a new kind needs its name at the same position.
inline std::string php_kind_name(php::PhpTokenKind k) {
  static const char* names[] = {"Text",     "OpenTag", "CloseTag", "Whitespace", "Comment",
                                "Doc",      "Variable", "Name",    "Number",     "String",
                                "Part",     "Punct",   "Component", "Directive"};
  return names[static_cast<int>(k)];
}

// "Kind text" per token.
inline std::vector<std::string> php_token_dump(std::string_view text, const std::vector<php::PhpToken>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens)
    out.push_back(php_kind_name(t.kind) + " " + std::string(text.substr(t.start, t.end - t.start)));
  return out;
}

inline std::string php_receiver(const php::Receiver& r) {
  using namespace php;
  if (auto* c = std::get_if<ReceiverClass>(&r)) return "class " + std::string(c->name);
  if (auto* v = std::get_if<ReceiverVariable>(&r)) return "var " + std::string(v->name);
  if (auto* p = std::get_if<ReceiverProperty>(&r)) return "prop " + std::string(p->name);
  if (auto* m = std::get_if<ReceiverMethodResult>(&r)) return "result " + std::string(m->name);
  // The last alternative is taken with std::get, which throws std::bad_variant_access should a
  // receiver ever hold a kind that is not tested above.
  const auto& n = std::get<ReceiverNone>(r);
  return n.hint ? "none(" + std::string(*n.hint) + ")" : "none";
}

inline const char* php_member_kind(php::MemberKind k) {
  return k == php::MemberKind::Method ? "method" : k == php::MemberKind::Property ? "property" : "constant";
}

// "<place> <what> \"<text under the range>\"".
inline std::string php_reference(std::string_view text, const php::PhpReference& ref) {
  using namespace php;
  // Indexed by the place's value like the kind names above, so the order counts here too.
  static const char* places[] = {"declaration", "import",  "code",  "type",     "docblock",
                                 "string",      "callable", "route", "component"};
  // Stays empty for a target that no branch below names; the line then shows two blanks between
  // the place and the quoted text.
  std::string what;
  if (auto* d = std::get_if<ClassDeclaration>(&ref.target)) {
    what = "class-decl " + std::string(d->name);
  } else if (auto* c = std::get_if<ClassRef>(&ref.target)) {
    what = "class " + std::string(c->name) + (c->bare ? " bare" : "");
  } else if (auto* s = std::get_if<ClassInString>(&ref.target)) {
    what = "class-string " + std::string(s->name) + (s->sure ? " sure" : " maybe");
  } else if (auto* f = std::get_if<FunctionRef>(&ref.target)) {
    what = f->declared ? "function-decl" : "function";
    // The first candidate follows a blank and later ones a bar: candidates "App\trim" and "trim"
    // give "function App\trim|trim".
    for (size_t i = 0; i < f->candidates.size(); ++i) what.append(i ? "|" : " ").append(f->candidates[i]);
  } else if (auto* md = std::get_if<MemberDeclaration>(&ref.target)) {
    what = std::string("member-decl ") + php_member_kind(md->kind) + " " + std::string(md->name) + " of #" +
           std::to_string(md->class_index);
  } else if (auto* m = std::get_if<MemberRef>(&ref.target)) {
    what = std::string("member ") + php_member_kind(m->kind) + " " + std::string(m->name) + " on " + php_receiver(m->receiver);
  } else if (auto* v = std::get_if<VariableRef>(&ref.target)) {
    what = "var " + std::string(v->name) + "@" + std::to_string(v->scope);
  } else if (auto* comp = std::get_if<ComponentRef>(&ref.target)) {
    what = "component " + std::string(comp->name);
  } else if (auto* a = std::get_if<ArgumentRef>(&ref.target)) {
    what = "argument " + std::string(a->name) + " of " + a->call->callee + " on " + php_receiver(a->call->receiver);
  }
  return std::string(places[static_cast<int>(ref.place)]) + " " + what + " \"" +
         std::string(text.substr(ref.start, ref.end - ref.start)) + "\"";
}

inline std::vector<std::string> php_reference_dump(const php::ParsedPhpFile& file) {
  std::vector<std::string> out;
  for (const auto& r : file.model.references) out.push_back(php_reference(file.text, r));
  return out;
}

}  // namespace uvo::testing_support
