/*
 * The non-template half of command handling: it hands take() the parsed payload and turns results,
 * argument failures and errors into replies on the invocation.
 */
#include "shell/command.hpp"

#include "shell/parsed_payload.hpp"

namespace uvo::detail {

Json* ArgTaker::payload() {
  ParsedPayload* parsed = parsed_payload(inv_.payload);
  // Leaves parse_error_ empty, so take() reports a missing key, or an absent optional, instead of
  // malformed JSON.
  if (!parsed) return nullptr;
  if (!parsed->value) {
    parse_error_ = parsed->value.error().what;
    return nullptr;
  }
  return &*parsed->value;
}

bool is_path_key(std::string_view key) {
  // Whole keys are compared: "path" matches, "file_path" does not. take() refuses NUL bytes only
  // under keys listed here, so a new path key must be added.
  static constexpr std::string_view kPathKeys[] = {"path", "paths", "root", "roots", "dir",
                                                   "target", "cwd", "folder"};
  return std::find(std::begin(kPathKeys), std::end(kPathKeys), key) != std::end(kPathKeys);
}

std::string ArgTaker::fail_text(const char* key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + inv_.command + "`: " +
         std::string(reason);
}

void ArgTaker::fail(const char* key, std::string_view reason) {
  inv_.answer(Reply::bridge_text(fail_text(key, reason)));
}

void answer_json(Invocation& inv, const Json& value) { inv.answer(Reply::json(dump_json(value))); }

void answer_failure(Invocation& inv, std::string_view what) {
  inv.answer(Reply::bridge_text("command " + inv.command + " failed: " + std::string(what)));
}

void answer_error(Invocation& inv, const CommandError& error) {
  inv.answer(Reply::error(dump_json(Json(error))));
}

}  // namespace uvo::detail
