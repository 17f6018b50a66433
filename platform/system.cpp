/*
 * Answers small questions about the running process by asking the kernel or the C library anew on
 * each call. Nothing is cached, so a changed environment, affinity mask or limit shows in the next
 * answer. What cannot be read comes back as an empty optional, while the processor count falls
 * back to a second source and the random bytes end the process. The functions keep no state
 * between them; the language functions share one helper, and the token is built on the random
 * bytes.
 */
#include "platform/system.hpp"

#include <malloc.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace uvo {

namespace {

// "pt_BR.UTF-8@euro" -> "pt-BR"; C, C.<codeset> and POSIX name no language.
std::string locale_tag(std::string_view locale) {
  // Without a codeset or modifier the search gives npos, and substr then keeps the whole name.
  std::string_view name = locale.substr(0, locale.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return {};
  std::string tag(name);
  for (char& c : tag)
    if (c == '_') c = '-';
  return tag;
}

}  // namespace

std::string message_language(const std::function<const char*(const char*)>& getenv_of) {
  std::string_view locale;
  // A variable set to the empty string counts as unset. The first filled one ends the search even
  // when it is C: LC_ALL=C with LANG=pt_BR.UTF-8 gives no language.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* value = getenv_of(name); value && *value) {
      locale = value;
      break;
    }
  std::string chosen = locale_tag(locale);
  // The C library consults LANGUAGE only under a real locale: C keeps its own messages.
  if (chosen.empty()) return chosen;
  if (const char* list = getenv_of("LANGUAGE"); list && *list) {
    std::string_view rest = list;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // The rest is cut before the entry is judged, so skipping an empty entry still moves on:
      // ":en_GB:pt" drops the empty start and answers "en-GB". A list of colons alone runs out and
      // leaves the locale's own tag.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (entry.empty()) continue;
      return locale_tag(entry);
    }
  }
  return chosen;
}

std::string system_message_language() {
  return message_language([](const char* name) { return std::getenv(name); });
}

void release_free_memory() { malloc_trim(0); }

std::optional<uint64_t> resident_memory_bytes() {
  // The "e" closes the descriptor on exec, so a child process does not inherit it.
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  int n = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (n != 2) return std::nullopt;
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  // The file counts pages, not bytes: 2560 resident pages of 4096 bytes give 10485760.
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
}

void random_bytes(void* out, size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  // One call may give fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from where the last one stopped. A size of zero makes no call.
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("the system random-number generator failed\n", stderr);
      std::abort();
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
}

std::string random_token_hex() {
  unsigned char raw[32];
  random_bytes(raw, sizeof raw);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char c : raw) {
    // The high half comes first, so the byte 0x3a becomes "3a".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::optional<uint64_t> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // The answer changes only once the kernel has taken the new limit; a refusal leaves the old
    // soft limit to be returned.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process id 0 means the calling thread, so a thread pinned to one processor gets 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // hardware_concurrency() may answer 0 when it does not know, hence the floor of one.
  return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<uint64_t> open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace uvo
