/*
 * Installs a package's npm dependencies into its own folder and remembers the result. The install
 * step compares the generated project text with a marker, writes "package.json", runs npm, and
 * writes the marker only after success. The npm run picks its program from the node path, starts
 * one child process and drains its two output pipes on two threads that share a locked list of
 * lines. That list supplies the error detail when npm fails.
 */
#include "core/packages/npm.hpp"

#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "core/env/path.hpp"
#include "core/lsp/framing.hpp"
#include "core/packages/ids.hpp"
#include "core/packages/install.hpp"
#include "platform/atomic_write.hpp"
#include "platform/child_process.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// The text doubles as the marker's content and is compared byte for byte, so a change in its
// layout makes each package install again.
std::string npm_project_text(const std::string& id, const Json& dependencies) {
  Json project = Json::object();
  project["dependencies"] = dependencies;
  project["name"] = "uvo-runtime-" + id;
  project["private"] = true;
  return sorted_pretty_json(project);
}

NpmProgram npm_program_for(const std::string& node) {
  fs::path folder = fs::path(node).parent_path();
  // A bare "node" has no folder to search, and a node directly under the root is not searched
  // either; both fall through to plain "npm".
  if (!folder.empty() && folder != folder.root_path()) {
    for (const char* relative : {"node_modules/npm/bin/npm-cli.js", "../lib/node_modules/npm/bin/npm-cli.js"}) {
      fs::path script = folder / relative;
      std::error_code ec;
      if (fs::is_regular_file(script, ec)) return {node, {script.string()}};
    }
  }
  return {"npm", {}};
}

namespace {

// Reads one stream line by line until it ends, fails or carries a line that is not UTF-8.
void read_npm_output(int fd, const NpmLine& on_line, std::mutex& mutex, std::vector<std::string>& lines) {
  PipeReader reader(fd);
  std::string line;
  for (;;) {
    line.clear();
    // An end, a read error, an overlong line or invalid UTF-8 all stop this stream alone; the
    // other reader carries on.
    auto n = read_pipe_line(reader, line, kMaxPipeLine);
    if (!n || *n == 0 || *n > kMaxPipeLine || !is_valid_utf8(line)) break;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (on_line) on_line(line);
    std::lock_guard lock(mutex);
    lines.push_back(line);
  }
  ::close(fd);
}

std::string exit_status_text(const ExitStatus& status) {
  if (status.signal != 0) return "signal: " + std::to_string(status.signal);
  return "exit code: " + std::to_string(status.code);
}

}  // namespace

Result<void> run_npm_install(const std::string& node, const fs::path& folder, const NpmLine& on_line) {
  NpmProgram npm = npm_program_for(node);
  ProcessCommand command;
  command.program = npm.program;
  // The script path must come before "install", since node takes its first plain argument as the
  // script to run.
  command.args = npm.leading;
  for (const char* arg : {"install", "--omit=dev", "--no-audit", "--no-fund", "--loglevel=error",
                          "--no-update-notifier"})
    command.args.push_back(arg);
  command.cwd = folder;
  command.stdin_mode = Stdio::Null;
  command.stdout_mode = command.stderr_mode = Stdio::Pipe;
  fs::path node_folder = fs::path(node).parent_path();
  // Node's own folder goes on the PATH so that npm and the scripts it starts can find that node.
  command.env = {{"PATH", node_folder.empty() ? tool_path_env() : path_with_folder(node_folder.string())}};
  auto child = spawn_in_job(command);
  if (!child) return fail("packages.npm", child.error().text());
  std::mutex mutex;
  std::vector<std::string> lines;
  int out = child->take_stdout();
  int err = child->take_stderr();
  // Each pipe has its own thread: reading them in turn could leave npm blocked on the full one.
  // The readers own and close the descriptors.
  std::thread out_reader(read_npm_output, out, std::cref(on_line), std::ref(mutex), std::ref(lines));
  std::thread err_reader(read_npm_output, err, std::cref(on_line), std::ref(mutex), std::ref(lines));
  // Both joins come before the lines are read without the lock and before the locals the threads
  // refer to go away.
  out_reader.join();
  err_reader.join();
  auto status = child->wait();
  if (!status) return fail("packages.npm", status.error().text());
  if (status->success()) return {};
  std::string detail;
  // With 30 lines the detail starts at index 18; with 12 or fewer it starts at 0.
  size_t first = lines.size() > 12 ? lines.size() - 12 : 0;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) detail += "\n";
    detail += lines[i];
  }
  return fail("packages.npm", "npm install failed (" + exit_status_text(*status) + ")", detail);
}

Result<bool> install_npm_dependencies(const fs::path& packages, const std::string& given_id,
                                      const std::string& node, const Json& dependencies,
                                      const NpmLine& on_line) {
  auto id = validate_package_id(given_id);
  if (!id) return std::unexpected(id.error());
  fs::path runtime = packages / "runtime" / *id;
  std::string project = npm_project_text(*id, dependencies);
  std::error_code ec;
  // A matching marker is not enough: a deleted "node_modules" also leads to a new run.
  if (auto marker = read_regular_file(runtime / ".installed", 16u << 20);
      marker && *marker == project && fs::exists(runtime / "node_modules", ec))
    return false;
  if (auto made = create_folders_durably(runtime); !made) return fail(made.error());
  if (auto written = write_file_atomically(runtime / "package.json", project, runtime / "package.json.tmp"); !written)
    return fail(written.error());
  // The old marker goes before npm runs. Otherwise a failed run could leave changed modules beside
  // a marker that still vouches for the earlier dependencies.
  fs::remove(runtime / ".installed", ec);
  if (auto ran = run_npm_install(node, runtime, on_line); !ran) return std::unexpected(ran.error());
  if (auto written = write_file_atomically(runtime / ".installed", project, runtime / ".installed.tmp"); !written)
    return fail(written.error());
  return true;
}

}  // namespace uvo
