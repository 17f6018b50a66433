/*
 * Gives failed saves their message text and key, and sorts I/O errors by system code. A low-level
 * IoError enters through io_to_save_error, which picks NoSpace or Io; the text and key functions
 * then read the resulting kind.
 */
#include "large/errors.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace uvo {

std::string save_error_text(const SaveError& error) {
  switch (error.kind) {
    case SaveError::Kind::ChangedOnDisk:
      return "the file changed on disk since it was opened";
    case SaveError::Kind::Deleted:
      return "the file was deleted since it was opened";
    case SaveError::Kind::Exists:
      return "the file already exists";
    case SaveError::Kind::NoSpace:
      return fmt::format("not enough disk space: {} bytes needed, {} free", error.needed,
                         error.free);
    case SaveError::Kind::Cancelled:
      return "save cancelled";
    case SaveError::Kind::InUse:
      return "the file is in use by another program: " +
             (error.io ? error.io->text() : std::string());
    case SaveError::Kind::SameFile:
      return "the selection cannot go over its own file";
    case SaveError::Kind::Io:
      return error.io ? error.io->text() : std::string();
  }
  // Reached only if kind holds a value outside the enum; without a default label, compilers can
  // warn about an unhandled kind.
  return {};
}

const char* save_error_key(const SaveError& error) {
  static constexpr const char* kKeys[] = {
      "save.originalChanged", "save.originalMissing", "save.exists",   "save.noSpace",
      "save.cancelled",       "save.locked",          "save.sameFile", "io",
  };
  // There is no range check: a ninth Kind without its own entry would read past the eight strings.
  return kKeys[static_cast<int>(error.kind)];
}

SaveError io_to_save_error(IoError error) {
  // The error must be inspected before the next line moves it away.
  if (io_is_storage_full(error)) return SaveError::no_space(0, 0);
  return SaveError::io_error(std::move(error));
}

bool io_is_not_found(const IoError& error) {
  return error.os_code() == ENOENT;
}

bool io_is_storage_full(const IoError& error) {
  return error.os_code() == ENOSPC || error.os_code() == EDQUOT;
}

}  // namespace uvo
