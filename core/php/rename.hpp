#pragma once
// The PHP rename planner: which symbol stands at the cursor, where the project declares it,
// and every place that may name it, each graded certain, probable or maybe. Everything it reads
// comes through a RenameSource, so a local project and one on a server are planned alike. One
// run owns its context and caches on one thread and keeps nothing after it returns.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/json/read.hpp"
#include "core/php/model.hpp"
#include "core/rename/source.hpp"

namespace uvo::php {

enum class Certainty : uint8_t { Certain = 0, Probable = 1, Maybe = 2 };
enum class HitForm : uint8_t { Name = 0, Kebab = 1, Lower = 2 };

struct ClassTarget {
  std::string name;
  ClassKind kind = ClassKind::Class;
};
struct MemberTarget {
  std::string cls;
  std::string name;
  MemberKind kind = MemberKind::Method;
};
struct FunctionTarget {
  std::string name;
};
struct VariableTarget {
  std::string name;
  size_t scope = 0;
};
using RenameTarget = std::variant<ClassTarget, MemberTarget, FunctionTarget, VariableTarget>;

struct PlanHit {
  std::string old;
  std::string text;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  std::string place;
  uint32_t line = 0;
  uint32_t from = 0;
  uint32_t to = 0;
  uint32_t offset = 0;
  HitForm form = HitForm::Name;
  Certainty certainty = Certainty::Certain;
};

struct PlanFile {
  std::string path;
  std::vector<PlanHit> hits;
};

struct FileRename {
  std::string from;
  std::string dir;
  std::string name;
  std::string suffix;
};

struct RenamePlan {
  std::string name;
  std::string display;
  std::vector<PlanFile> files;
  std::vector<std::string> warnings;
  std::optional<FileRename> file_rename;
  std::string symbol;
  bool truncated = false;
  // Names that the new name must not take: other members of the same kind in the family and its
  // ancestors, other classes or functions of the namespace met while planning, other variables
  // of the scope. Compared without ASCII case for methods, classes and functions.
  std::vector<std::string> taken;
  // Files and folders of the project the source could not read: uses there are not listed.
  std::vector<std::string> unread;
  // The symbol is a parameter (a variable that is one, or a promoted property): PHP takes fewer
  // names for it.
  bool parameter = false;
};

struct NothingOutcome {
  std::string reason;
  std::string name;
};
struct ChooseOutcome {
  std::string name;
  std::string member;
  std::vector<std::string> classes;
};
// The new name the request carries is one the symbol cannot take: "identifier" (not a PHP name),
// "reserved" (a word PHP keeps for itself where the symbol stands) or "taken" (the family, the
// namespace or the scope has it already). Answered before any occurrence is searched.
struct RefusedOutcome {
  std::string reason;
  std::string name;    // the refused name
  std::string symbol;  // the symbol's word, as a plan gives it
};
using RenameOutcome = std::variant<NothingOutcome, ChooseOutcome, RenamePlan, RefusedOutcome>;

// The compact JSON text of an outcome, keys in the reply's order.
std::string outcome_json(const RenameOutcome& outcome);
Json outcome_value(const RenameOutcome& outcome);

struct FolderConventions {
  std::string folder;
  std::shared_ptr<const Conventions> conventions;
};

struct RenameOpenText {
  std::string path;
  std::string text;
  static std::expected<RenameOpenText, std::string> read(const Json& value);
};

inline constexpr uint64_t kRenameHitLimit = 20000;

// What the planner reads of a request.
struct RenameInput {
  std::string path;
  uint32_t line = 0;
  uint32_t col = 0;
  std::vector<std::string> roots;
  std::vector<RenameOpenText> open;
  std::optional<std::string> choice;
  // The name the user chose: a name the symbol cannot take is refused before the search.
  std::optional<std::string> new_name;
  std::vector<FolderConventions> folders;
  uint64_t hit_limit = kRenameHitLimit;
  // The threads that parse candidate files ahead; 0: as many as the machine has, at most 16.
  size_t parse_threads = 0;
};

using ClassDecl = std::pair<std::shared_ptr<const ParsedPhpFile>, size_t>;

// The working state of one planning run.
struct PlanContext {
  PlanContext(const RenameInput& input, rename::RenameSource& src);
  PlanContext(RenameInput&&, rename::RenameSource&) = delete;  // it keeps a reference to the input
  const RenameInput& request;
  rename::RenameSource& source;
  std::shared_ptr<const Conventions> conventions;
  std::unordered_map<std::string, std::pair<std::string, std::string>> open;
  std::unordered_map<std::string, std::vector<std::string>> file_lists;
  std::unordered_map<std::string, std::shared_ptr<const ParsedPhpFile>> parsed;
  // Parsed ahead by prefetch_models, moved to `parsed` by load_model; null: unreadable.
  std::unordered_map<std::string, std::shared_ptr<const ParsedPhpFile>> prefetched;
  std::unordered_map<std::string, std::optional<ClassDecl>> class_decls;
  std::unordered_map<std::string, std::vector<std::string>> subtypes;
  // Lower-case "class::method" to the method's return class (method_result_class).
  std::unordered_map<std::string, std::optional<std::string>> method_returns;
};

// The one empty convention set of the process.
std::shared_ptr<const Conventions> empty_conventions();

bool path_inside_folder(const rename::RenameSource& source, std::string_view key,
                        std::string_view folder);
std::shared_ptr<const Conventions> conventions_for_file(const PlanContext& ctx,
                                                        const std::string& path);
std::shared_ptr<const ParsedPhpFile> load_model(PlanContext& ctx, const std::string& path);
// Parses the files of the list that the run has not read yet on worker threads, ahead of the
// load_model calls that take them: until then the run sees them as unread.
void prefetch_models(PlanContext& ctx, std::span<const std::string> paths);
std::vector<std::string> files_mentioning(PlanContext& ctx, const std::vector<std::string>& words);

struct Psr4Root {
  std::string prefix;
  std::string folder;
};
std::vector<Psr4Root> psr4_roots(rename::RenameSource& source, const std::string& root);
std::optional<ClassDecl> find_class_declaration(PlanContext& ctx, std::string_view name);

std::optional<RenameTarget> resolve_class_target(PlanContext& ctx, std::string_view name);
std::vector<std::string> class_ancestors(PlanContext& ctx, std::string_view name);
bool is_relation_model(PlanContext& ctx, std::string_view name);
// A MemberTarget, a ChooseOutcome or a NothingOutcome "external".
std::variant<RenameTarget, RenameOutcome> resolve_member_target(PlanContext& ctx,
                                                                const Receiver& receiver,
                                                                MemberKind kind,
                                                                const std::string& name);
// The class the methods give when called in order on an object of the class, through the
// project: each is the class's own method or the one it inherits (for a trait, the one of every
// class using it, when they agree); none when one of them has no single return class.
std::optional<std::string> method_result_class(PlanContext& ctx, const MethodResult& call);
std::vector<std::string> member_family(PlanContext& ctx, const std::string& cls, MemberKind kind,
                                       const std::string& name);

struct Occurrence {
  std::shared_ptr<const ParsedPhpFile> file;
  uint64_t start = 0;
  uint64_t end = 0;
  Certainty certainty = Certainty::Certain;
  HitForm form = HitForm::Name;
  std::string_view place;
};

std::pair<std::vector<PlanFile>, bool> build_plan_files(const std::vector<Occurrence>& occurrences,
                                                        const ParsedPhpFile& start_file,
                                                        uint64_t hit_limit);
std::optional<FileRename> class_file_rename(PlanContext& ctx, const std::string& name);
RenamePlan find_php_occurrences(PlanContext& ctx, const std::shared_ptr<const ParsedPhpFile>& start,
                                const RenameTarget& target);

// Why the target cannot be renamed to the name ("identifier", "reserved", "taken"), or none.
std::optional<std::string> name_refusal(PlanContext& ctx, const ParsedPhpFile& start,
                                        const RenameTarget& target, std::string_view name);

// Never fails: every problem is a NothingOutcome with its reason word.
RenameOutcome plan_php_rename(const RenameInput& input, rename::RenameSource& source);

std::string_view place_word(Place place);
std::string_view certainty_word(Certainty c);
std::string_view form_word(HitForm f);

}  // namespace uvo::php
