#pragma once
// Reading whole files and opening files for writing safely: only regular files are read or
// written, so a FIFO or a device can never block or flood the caller.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <sys/types.h>

#include "platform/io_error.hpp"

namespace uvo {

// A read-only descriptor (close-on-exec) of a regular file. The file is opened without waiting
// and its type checked before anything reads it, so a FIFO never blocks the caller. A folder fails
// with the system's "Is a directory"; FIFOs, sockets and devices fail with "not a regular file".
std::expected<int, IoError> open_regular_read(const std::filesystem::path& path);

// The whole file. A folder fails with the system's "Is a directory"; FIFOs, sockets and devices
// fail with "not a regular file"; a file larger than max_bytes fails with "file too large".
std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path,
                                                      uint64_t max_bytes = UINT64_MAX);

// A write-only descriptor (close-on-exec) of a regular file, opened with `flags` besides
// (O_CREAT, O_TRUNC, O_APPEND), never through a link at its name and without waiting, so a FIFO
// there never blocks the caller. A FIFO, a socket or a device fails with "not a regular file"
// and is never written to.
std::expected<int, IoError> open_regular_write(const std::filesystem::path& path, int flags, mode_t mode = 0600);

}  // namespace uvo
