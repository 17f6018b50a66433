/*
 * Parses a call's JSON payload on first use and keeps the result in the payload.
 */
#include "shell/parsed_payload.hpp"

namespace uvo {

std::shared_ptr<ParsedPayload> parse_payload(const Payload& payload) {
  const std::string& text = payload.bytes;
  // Blank text counts as an empty object, so it never reaches the parser.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos)
    return std::make_shared<ParsedPayload>(ParsedPayload{Json::object()});
  return std::make_shared<ParsedPayload>(ParsedPayload{parse_json(text)});
}

ParsedPayload* parsed_payload(Payload& payload) {
  if (payload.kind == Payload::Kind::Raw) return nullptr;
  // Later calls reuse this value, even if bytes has changed since.
  if (!payload.parsed) payload.parsed = parse_payload(payload);
  return payload.parsed.get();
}

}  // namespace uvo
