#pragma once
// A JSON payload parsed once, by whoever needs it first: the dispatcher parses a large payload
// of a synchronous command on the blocking pool so the main loop never does; otherwise the
// handler's argument taking does on first need. Plugin services read their arguments the same way.

#include <expected>
#include <memory>

#include "core/json/parse.hpp"
#include "core/json/read.hpp"
#include "shell/invocation.hpp"

namespace uvo {

struct ParsedPayload {
  std::expected<Json, JsonParseError> value;
};

// A payload of blanks only is the empty object (no arguments).
std::shared_ptr<ParsedPayload> parse_payload(const Payload& payload);

// The payload's value, parsed now unless it was parsed before; null for a raw payload.
ParsedPayload* parsed_payload(Payload& payload);

}  // namespace uvo
