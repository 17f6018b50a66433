/*
 * Writes the given script to a file, starts it with python3 as a child process and builds the
 * server's address from the port that the script prints. With TLS a certificate is made first, as
 * its path prefix is the script's last argument.
 */
#include "tests/support/python_server.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "core/git/process.hpp"

namespace uvo::testing_support {
namespace fs = std::filesystem;

PythonServer::PythonServer(const fs::path& work, const std::string& script, std::vector<std::string> args,
                           bool tls) {
  static int counter = 0;
  // The counter is shared by all servers of the process, so two in one folder keep separate
  // scripts and certificates.
  fs::path file = work / ("server-" + std::to_string(++counter) + ".py");
  std::ofstream(file) << script;
  ProcessCommand command;
  command.program = "/usr/bin/python3";
  command.args = {file.string()};
  command.args.insert(command.args.end(), args.begin(), args.end());
  if (tls) {
    cert_ = work / ("cert-" + std::to_string(counter));
    auto made = run_process(ProcessRun{{"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", cert_.string() + ".key", "-out",
                    cert_.string() + ".crt"}});
    EXPECT_TRUE(made && made->status == 0) << "openssl could not make the test's certificate";
    command.args.push_back(cert_.string());
  }
  command.stdout_mode = Stdio::Pipe;
  command.stdin_mode = Stdio::Null;
  auto child = spawn_in_job(command);
  EXPECT_TRUE(child) << "python3 did not start";
  // EXPECT_TRUE only records the failure, so the constructor returns here and leaves the address
  // empty.
  if (!child) return;
  child_ = std::move(*child);
  std::string port;
  // Blocks until the script ends its first line or closes its output.
  char c;
  while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') port.push_back(c);
  address_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + port;
}

}  // namespace uvo::testing_support
