#include "shell/command.hpp"

namespace uvo::detail {

const Json* ArgTaker::payload() {
  if (inv_.payload.kind == Payload::Kind::Raw) return nullptr;
  if (!parsed_once_) {
    parsed_once_ = true;
    const std::string& text = inv_.payload.bytes;
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
      parsed_ = Json::object();
    } else {
      try {
        parsed_ = Json::parse(text);
      } catch (const Json::parse_error& e) {
        parse_error_ = e.what();
      }
    }
  }
  return parsed_ ? &*parsed_ : nullptr;
}

std::string ArgTaker::fail_text(const char* key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + inv_.command + "`: " +
         std::string(reason);
}

void ArgTaker::fail(const char* key, std::string_view reason) {
  inv_.answer(Reply::bridge_text(fail_text(key, reason)));
}

void answer_json(Invocation& inv, const Json& value) { inv.answer(Reply::json(dump_json(value))); }

void answer_error(Invocation& inv, const CommandError& error) {
  inv.answer(Reply::error(dump_json(Json(error))));
}

}  // namespace uvo::detail
