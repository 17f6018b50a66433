#pragma once
// What the large-document commands share: the error replies of the engine's failures, the edit
// state as the front end receives it, and the query and range arguments.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "app/state/sessions.hpp"
#include "core/json/read.hpp"
#include "large/large_errors.hpp"
#include "large/search.hpp"
#include "large/session.hpp"

namespace uvo {

// Code by kind ("edit.notIndexed", "edit.saving", "edit.unencodable", "io"); message and
// detail are the error's text.
CommandError edit_error_reply(const large::EditError& error);

// Code by kind; message the error's text; detail the payload alone (none for the kinds
// without one).
CommandError search_error_reply(const large::SearchError& error);

// The refusal of a command made while a save forbids it.
std::unexpected<CommandError> refuse_while_saving();

// The edit state with the save state folded in: a registered save masks undo and redo.
Json edit_reply(const large::EditStateRecord& state, bool saving);

// A query argument: {pattern, regex, caseSensitive, wholeWord}.
struct QueryArg {
  large::QueryDto query;
  static std::expected<QueryArg, std::string> read(const Json& v);
};

// A pair [a, b] of unsigned offsets.
struct OffsetPair {
  uint64_t a = 0, b = 0;
  static std::expected<OffsetPair, std::string> read(const Json& v);
};

}  // namespace uvo
