/*
 * Turns engine results and failures into the replies the large-document commands send, and parses
 * the query and range arguments they receive. The readers return either the parsed value or a text
 * saying what was wrong with the JSON.
 */
#include "app/large/replies.hpp"

namespace uvo {

CommandError edit_error_reply(const large::EditError& error) {
  const std::string text = error.text();
  return command_error(error.key(), text, text);
}

CommandError search_error_reply(const large::SearchError& error) {
  using Kind = large::SearchError::Kind;
  std::optional<std::string> detail;
  // A kind left out of this test gets no detail, so a new kind that carries a payload has to be
  // added here.
  if (error.kind == Kind::InvalidRegex || error.kind == Kind::Spawn || error.kind == Kind::Read)
    detail = error.payload;
  return command_error(error.key(), error.text(), std::move(detail));
}

std::unexpected<CommandError> refuse_while_saving() {
  return fail("edit.saving", "the document is being saved");
}

Json edit_reply(const large::EditStateRecord& state, bool saving) {
  Json out = Json::object();
  out["version"] = state.version;
  out["len"] = state.length;
  out["modified"] = state.modified;
  // Only undo and redo are masked by a save; `editable` is passed on as the state has it.
  out["canUndo"] = state.can_undo && !saving;
  out["canRedo"] = state.can_redo && !saving;
  out["editable"] = state.editable;
  out["saving"] = saving;
  out["change"] = state.range ? Json::array({state.range->start, state.range->end}) : Json(nullptr);
  return out;
}

std::expected<QueryArg, std::string> QueryArg::read(const Json& v) {
  QueryArg out;
  JsonFields f(v, "struct QueryDto");
  f.required("pattern", out.query.pattern)
      .required("regex", out.query.regex)
      .required("caseSensitive", out.query.case_sensitive)
      .required("wholeWord", out.query.whole_word);
  return f.finish(std::move(out));
}

std::expected<OffsetPair, std::string> OffsetPair::read(const Json& v) {
  // This test comes first because an object also has a size, and the indexing below needs an
  // array.
  if (!v.is_array()) return std::unexpected(json_invalid_type(v, "a tuple of size 2"));
  if (v.size() != 2)
    return std::unexpected("invalid length " + std::to_string(v.size()) +
                           ", expected a tuple of size 2");
  auto a = read_json<uint64_t>(v[0]);
  if (!a) return std::unexpected(a.error());
  auto b = read_json<uint64_t>(v[1]);
  if (!b) return std::unexpected(b.error());
  // The order is not checked: [9, 4] gives a = 9, b = 4, so callers must cope with b below a.
  return OffsetPair{*a, *b};
}

}  // namespace uvo
