#pragma once
// Small facts and services of the operating system.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace uvo {

// The process's resident set size in bytes (/proc/self/statm), absent when unreadable.
std::optional<uint64_t> resident_memory_bytes();

// The processors this process may run on (its affinity mask, as `nproc` counts them), at least
// one. The count of processors online overstates it in a container or under `taskset`, and a
// worker per processor it may not use only takes turns with the others.
unsigned usable_processors();

// Gives the free memory of the allocator's heaps back to the system. After a large request the
// allocator keeps what it freed for later use; without this a process that once read a few big
// bodies stays that large. Takes time that grows with the heaps: not for the main loop.
void release_free_memory();

// Bytes from the kernel's random-number generator; aborts if the kernel cannot supply them,
// since no caller can do anything safe without them.
void random_bytes(void* out, size_t size);

// 32 random bytes as 64 lower-case hexadecimal digits.
std::string random_token_hex();

// Raises the soft limit of open files to the hard limit; answers the soft limit now in force
// (absent when it cannot be read). Many connections and watched folders need descriptors.
std::optional<uint64_t> raise_open_file_limit();
// The soft limit of open files in force (absent when it cannot be read).
std::optional<uint64_t> open_file_limit();

// The language of messages the user chose, read from the environment as the C library reads it
// for messages: LC_ALL, else LC_MESSAGES, else LANG; when that locale is a real one (not C,
// C.<codeset> or POSIX), the first entry of the colon list LANGUAGE takes precedence. Answered as a
// language tag ("pt-BR", "de", "en-GB"), or empty when no language is chosen (the C locale).
std::string message_language(const std::function<const char*(const char*)>& getenv_of);
std::string system_message_language();

}  // namespace uvo
