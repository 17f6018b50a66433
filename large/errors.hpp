#pragma once
// The failures of whole-file writes (the safe write, the large-file saves). Each variant has one
// fixed text and one message key; commands turn them into CommandErrors with both.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/io_error.hpp"

namespace uvo {

struct SaveError {
  // In this order: the key table follows the positions.
  enum class Kind { ChangedOnDisk, Deleted, Exists, NoSpace, Cancelled, InUse, SameFile, Io };

  Kind kind;
  uint64_t needed = 0;        // NoSpace only
  uint64_t free = 0;          // NoSpace only
  std::optional<IoError> io;  // InUse and Io

  static SaveError changed_on_disk() { return {Kind::ChangedOnDisk}; }
  static SaveError deleted() { return {Kind::Deleted}; }
  static SaveError exists() { return {Kind::Exists}; }
  static SaveError no_space(uint64_t needed, uint64_t free) {
    return {Kind::NoSpace, needed, free};
  }
  static SaveError cancelled() { return {Kind::Cancelled}; }
  static SaveError in_use(IoError error) { return {Kind::InUse, 0, 0, std::move(error)}; }
  static SaveError same_file() { return {Kind::SameFile}; }
  static SaveError io_error(IoError error) { return {Kind::Io, 0, 0, std::move(error)}; }
};

// "the file changed on disk since it was opened", "not enough disk space: 1000 bytes needed,
// 10 free", "the file is in use by another program: <io text>", ...
std::string save_error_text(const SaveError& error);

// "save.originalChanged", "save.originalMissing", "save.exists", "save.noSpace",
// "save.cancelled", "save.locked", "save.sameFile", "io".
const char* save_error_key(const SaveError& error);

// A full disk or quota becomes NoSpace (both numbers 0); anything else Io carrying the error.
SaveError io_to_save_error(IoError error);

// The not-found kind of an I/O error (a missing file or a missing folder on its way).
bool io_is_not_found(const IoError& error);

// The storage-full kind (no room left on the device, or the quota is used up).
bool io_is_storage_full(const IoError& error);

}  // namespace uvo
