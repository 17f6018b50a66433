#pragma once
// Framework convention sets: where a framework names classes and methods inside strings, route
// files, Blade components and container calls. A set is a JSON-with-comments document; two are
// built in. A prepared set is never changed and is shared read-only by the models built with it.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/glob/glob.hpp"

namespace uvo::php {

struct RelativeClasses {
  std::vector<std::string> files;
  std::optional<GlobSet> file_globs;  // compiled `files`; absent when empty
  std::string ns;                     // without leading or trailing backslash once prepared
  std::optional<std::string> suffix;
  bool member = false;
};

struct RouteGroup {
  std::string call;
  std::vector<std::string> verbs;
};

struct MethodList {
  std::vector<std::string> calls;
  std::string chain;
};

struct Relations {
  std::vector<std::string> calls;
  std::vector<std::string> ancestors;
};

struct Components {
  std::string prefix;  // compared byte for byte, case kept
  std::vector<std::string> namespaces;
  std::optional<std::string> directive;
};

struct ClassCall {
  std::optional<std::string> function;
  std::optional<std::string> method;
  std::optional<std::string> chain;
  std::optional<std::string> ns;
  bool returns = false;
  bool strings = false;
  bool paths = false;
  bool property = false;
};

struct RoutePaths {
  std::vector<std::string> files;
  std::optional<GlobSet> file_globs;
};

struct Conventions {
  std::vector<RelativeClasses> relative_classes;
  std::vector<RouteGroup> route_groups;
  std::vector<MethodList> method_lists;
  std::optional<Relations> relations;
  std::vector<Components> components;
  std::vector<ClassCall> class_calls;
  std::vector<RoutePaths> route_paths;
};

struct Profile {
  std::string language;  // the set is used only when this is exactly "php"
  Conventions conventions;
};

struct BuiltinConventionSet {
  std::string_view id;
  std::string_view text;
};

// Reads a document strictly: comments and trailing commas are allowed, but a repeated key, a
// value of the wrong type or anything after the document fails. Unknown keys are skipped.
std::expected<Profile, std::string> read_profile(std::string_view text);

// Compiles the file patterns, lowers the names that code is compared with and trims the
// namespaces; fails when a pattern is invalid.
std::expected<Conventions, std::string> prepare_conventions(Conventions conventions);

// "uvo-laravel" and "uvo-codeigniter", in that order.
const std::vector<BuiltinConventionSet>& builtin_convention_sets();

// The prepared conventions of a built-in set, or nothing for another id.
std::shared_ptr<const Conventions> builtin_conventions(std::string_view id);

// Appends the source's entries to the target's lists; the first set that brings relations keeps
// them.
void merge_conventions(Conventions& target, const Conventions& source);

// The classes that may implement a Blade component name, one per namespace of the first entry
// whose prefix begins the name.
std::vector<std::string> component_class_names(const std::vector<Components>& components,
                                               std::string_view name);

// One piece of a component name in StudlyCase: "user-card" gives "UserCard".
std::string studly_piece(std::string_view piece);

}  // namespace uvo::php
