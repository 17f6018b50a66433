#pragma once
// Running the project's PHP: the run's description from the front end (`RunSpec`), the local
// run (own process group, 16 MiB kept per stream, stop flag and time-out looked at every
// 40 ms), the remote command line, and the reply record.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/io_error.hpp"

namespace uvo {

inline constexpr uint64_t kRunOutputCap = 16'777'216;

struct RunSpec {
  std::string php;
  std::optional<std::string> run_as, connected;
  std::optional<uint64_t> timeout_secs;
  // An object {php, runAs, connected, timeoutSecs} or the array of the four in that order. The
  // commands taking one refuse an object naming a key twice before their payload is read.
  static std::expected<RunSpec, std::string> read(const nlohmann::ordered_json& value);
};

// 180 s when absent; otherwise held between 5 and 3600 s.
std::chrono::seconds effective_timeout(std::optional<uint64_t> timeout_secs);
// Arguments longer than 200 bytes are shown as "…".
std::string display_arg(const std::string& arg);
// "cd <root> && COLUMNS=160 exec <php> <args...>", wrapped in sudo -n or su when PHP runs as
// another user than the connected one. Every value is single-quoted.
std::string build_remote_php_command(std::string_view root, std::string_view php,
                                     const std::vector<std::string>& args,
                                     const std::optional<std::string>& run_as,
                                     std::string_view connected);

struct RunOutput {
  std::optional<int64_t> status;
  std::string stdout_text, stderr_text;
  uint64_t ms = 0;
  bool stopped = false;
  std::string command;
};
nlohmann::ordered_json run_output_json(const RunOutput& out);

struct LocalRun {
  std::optional<int64_t> status;  // a signal that ended PHP gives its number negated
  std::string stdout_bytes, stderr_bytes;
  bool stopped = false;
};

// Why a local run gave no result: PHP could not be started, or it started but the run could not
// go on (no thread to read its output with); PHP has been ended then.
struct LocalRunFailure {
  IoError error;
  bool started = false;
};

// PHP in `root` with the tool PATH and COLUMNS=160, standard input the null device. Ends
// (with its whole process group) when `stop` is raised or the time-out passes.
std::expected<LocalRun, LocalRunFailure> run_local_php(const std::filesystem::path& root,
                                               const std::string& php,
                                               const std::vector<std::string>& args,
                                               std::chrono::milliseconds timeout,
                                               const std::atomic<bool>* stop);

// Reads the descriptor to its end, keeping at most `cap` bytes (the rest is drained); closes it.
std::string read_pipe_capped(int fd, uint64_t cap = kRunOutputCap);

// Bytes as text, at most the first 16 MiB, invalid sequences replaced by U+FFFD.
std::string capped_text(std::string_view bytes);

}  // namespace uvo
