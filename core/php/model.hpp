#pragma once
// The code model of one PHP or Blade file: its classes with their members, its function-like
// bodies with their variables, and every place where it names a class, function, member,
// variable or Blade component, each with its byte range. Built once, read-only afterwards.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/php/conventions.hpp"
#include "core/php/lexer.hpp"

namespace uvo::php {

enum class ClassKind : uint8_t { Class = 0, Interface = 1, Trait = 2, Enum = 3 };
enum class MemberKind : uint8_t { Method = 0, Property = 1, Constant = 2 };

// Where a name stands; the occurrence search shows these as words.
enum class Place : uint8_t {
  Declaration = 0,
  Import = 1,
  Code = 2,
  Type = 3,
  Docblock = 4,
  String = 5,
  Callable = 6,
  Route = 7,
  Component = 8,
};

// The names of classes, members and scopes are views into the model's NameStore (below), as
// those of its references are.
struct PhpMember {
  std::optional<size_t> constructor_scope;  // a property promoted from a constructor parameter
  std::string_view name;                    // as written, without "$"
  std::optional<std::string_view> type;     // a class name when one is known
  bool is_private = false;
  MemberKind kind = MemberKind::Method;
  // A method declared to return static or $this: its result is of the class it is called on,
  // which `type` (the declaring class) stands for only when called on that class itself.
  bool late_static = false;
};

// "T::m insteadof U": the class takes m from T, so U's m is not one of its members.
struct TraitExclusion {
  std::string_view trait;  // U, full name
  std::string_view method;
};

struct PhpClass {
  std::string_view name;  // full name without a leading backslash; "class@anonymous#<offset>"
  std::vector<std::string_view> supertypes;
  std::vector<TraitExclusion> excluded;
  std::vector<PhpMember> members;
  std::optional<std::string_view> parent;
  bool anonymous = false;
  ClassKind kind = ClassKind::Class;
};

enum class ScopeKind : uint8_t { File = 0, Function = 1, Closure = 2, Arrow = 3 };

struct VariableScope {
  std::optional<size_t> parent;
  std::optional<size_t> class_index;
  std::vector<std::string_view> captures;
  std::vector<std::string_view> params;
  std::string_view function;  // a named function's full name or a method's name; else empty
  uint64_t start = 0;
  ScopeKind kind = ScopeKind::File;
};

// The names of references and receivers are views: those of a parsed file lie in its model's
// NameStore, so a reference costs no allocation of its own. A view stays valid while the model
// (or a copy of it, which shares the store) lives.
class NameStore {
 public:
  // The first chunk holds at least `first_chunk` bytes.
  explicit NameStore(size_t first_chunk = 0) : first_chunk_(first_chunk) {}
  // A lasting copy of the bytes.
  std::string_view keep(std::string_view s);
  // a, b and c as one lasting name.
  std::string_view keep(std::string_view a, std::string_view b, std::string_view c);
  // A lasting copy in ASCII lower case.
  std::string_view keep_lower(std::string_view s);

 private:
  char* claim(size_t size);

  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t used_ = 0;
  size_t capacity_ = 0;
  size_t first_chunk_ = 0;
};

// The class side of a member reference; the variant index is the receiver kind 0 to 4.
struct ReceiverClass {
  std::string_view name;
};
struct ReceiverVariable {
  size_t scope;
  std::string_view name;
};
struct ReceiverProperty {
  size_t class_index;
  std::string_view name;
};
struct ReceiverMethodResult {
  size_t class_index;
  std::string_view name;
};
// The result of calling the methods in order on an object of the class: the model leaves it to
// the planner when the first method is not declared in this file's class (it is inherited from
// another file, or comes from a trait's user), since only the project knows its return type.
// A step "$name" reads the property instead of calling a method. With `constant`, the object is
// first the class's constant of that name, which is an object of the class when it is an enum case.
struct MethodResult {
  std::string cls;
  std::vector<std::string> methods;
  std::optional<std::string> constant;
  bool operator==(const MethodResult&) const = default;
};
struct ReceiverNone {
  std::optional<std::string_view> hint;
  std::shared_ptr<const MethodResult> result_of;  // shared: references stay small
};
using Receiver =
    std::variant<ReceiverClass, ReceiverVariable, ReceiverProperty, ReceiverMethodResult, ReceiverNone>;

struct ClassDeclaration {
  std::string_view name;
};
struct ClassRef {
  std::string_view name;
  bool bare = false;  // unqualified, no namespace, not imported
};
struct ClassInString {
  std::string_view name;
  bool sure = false;
};
// The functions a call may mean, in order of preference: one, or a namespace's function and
// then the global one PHP falls back to. Held in place, as function calls are many.
class FunctionCandidates {
 public:
  FunctionCandidates() = default;
  explicit FunctionCandidates(std::string_view name) { push_back(name); }
  // A third name is not kept: no call means more than two functions.
  void push_back(std::string_view name) {
    if (size_ < names_.size()) names_[size_++] = name;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view operator[](size_t i) const { return names_[i]; }
  const std::string_view* begin() const { return names_.data(); }
  const std::string_view* end() const { return names_.data() + size_; }

 private:
  std::array<std::string_view, 2> names_{};
  uint8_t size_ = 0;
};

struct FunctionRef {
  FunctionCandidates candidates;
  bool declared = false;
};
struct MemberDeclaration {
  std::string_view name;
  size_t class_index;
  MemberKind kind;
};
struct MemberRef {
  Receiver receiver;
  std::string_view name;
  MemberKind kind;
};
struct VariableRef {
  std::string_view name;
  size_t scope;
};
struct ComponentRef {
  std::string_view name;
};
// A named argument (f(rate: 2)): the parameter of the function, method or constructor called.
struct ArgumentCall {
  std::string callee;                  // the method as written; "__construct" for new
  Receiver receiver = ReceiverNone{};  // the class side of a method or constructor call
  FunctionCandidates functions;        // a function call's candidates, as in FunctionRef
};
struct ArgumentRef {
  std::string_view name;  // the parameter, without "$"
  std::shared_ptr<ArgumentCall> call;  // apart, as named arguments are rare
};
using RefTarget = std::variant<ClassDeclaration, ClassRef, ClassInString, FunctionRef,
                               MemberDeclaration, MemberRef, VariableRef, ComponentRef, ArgumentRef>;

struct PhpReference {
  RefTarget target;
  uint64_t start = 0;
  uint64_t end = 0;  // always above start
  Place place = Place::Code;
};

struct PhpModel {
  std::vector<PhpClass> classes;
  std::vector<VariableScope> scopes;  // 0 is the file's top level
  std::vector<PhpReference> references;
  std::shared_ptr<NameStore> names;  // what the references' names view
};

// The parsed form of one file; shared by reference counting and never changed.
struct ParsedPhpFile {
  std::string path;
  std::string text;
  std::vector<uint64_t> line_starts;
  std::vector<PhpToken> tokens;
  PhpModel model;
  std::shared_ptr<const Conventions> conventions;
};

// Tokenizes and models one file; never fails. A null convention handle reads as an empty set.
std::shared_ptr<const ParsedPhpFile> parse_php_file(std::string path, std::string text,
                                                    std::shared_ptr<const Conventions> conventions);

// The line-start offsets; "\n", "\r\n" and a lone "\r" end a line.
std::vector<uint64_t> line_starts(std::string_view text);

// The first member of the kind with the name: methods without ASCII case, others byte for byte.
const PhpMember* find_symbol_by_name(const std::vector<PhpMember>& members, MemberKind kind,
                                     std::string_view name);

// ASCII-only case folding, as PHP compares names.
bool equals_no_case(std::string_view a, std::string_view b);
std::string lowercase_text(std::string_view text);

}  // namespace uvo::php
