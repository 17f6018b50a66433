#pragma once
// Refused edits and failed searches as closed kinds: each variant has a fixed text and a message
// key for the CommandError the commands answer with.

#include <string>
#include <variant>

#include "platform/io_error.hpp"

namespace uvo::large {

struct EditError {
  enum class Kind { NotIndexed, Saving, Unencodable, Io };
  Kind kind = Kind::Io;
  char32_t character = 0;  // Unencodable
  IoError io = IoError::with_text("");

  static EditError not_indexed() { return {Kind::NotIndexed}; }
  static EditError saving() { return {Kind::Saving}; }
  static EditError unencodable(char32_t c) { return {Kind::Unencodable, c}; }
  static EditError from_io(IoError error) { return {Kind::Io, 0, std::move(error)}; }

  std::string text() const;
  const char* key() const;
};

struct SearchError {
  enum class Kind { EmptyPattern, InvalidRegex, MatchesEmpty, Spawn, Read };
  Kind kind = Kind::EmptyPattern;
  std::string payload;  // the engine's or the system's message

  std::string text() const;
  const char* key() const;
};

}  // namespace uvo::large
