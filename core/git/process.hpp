#pragma once
// Runs a program found on the tool PATH (`tool_path_env()`) with argv (never a shell string),
// optional input on its standard input, and its outputs captured. The input is written while the
// outputs are read, so no pipe can fill up and stall either side. This is the one place git is
// started.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/io_error.hpp"

namespace uvo {

struct ProcessRun {
  std::vector<std::string> argv;                         // argv[0] is the program's name
  // Added to (or replacing in) ours; PATH is the tool PATH unless given here.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> input;  // absent: standard input is the null device
  bool capture_stderr = true;        // false: standard error goes to the null device
  // Past either limit the whole process group is killed and the run ends with what came.
  std::optional<std::chrono::milliseconds> time_limit;  // absent: no time limit
  size_t max_output = 0;                                 // bytes per stream; 0: no limit
};

struct ProcessResult {
  std::optional<int> status;  // absent when the process was ended by a signal
  std::string out, err;
  std::optional<IoError> input_error;  // writing the input failed (the run still completed)
  bool timed_out = false;              // killed at the time limit
  bool output_too_large = false;       // killed when a stream passed `max_output`
  int signal = 0;                      // the signal that ended the process; 0 when it exited
};

// Fails when the program cannot be started.
std::expected<ProcessResult, IoError> run_process(const ProcessRun& run);

}  // namespace uvo
