/*
 * Starts a node script as a local HTTPS hub for tests and sends it control requests. The
 * constructor makes a certificate, spawns the script with the certificate's path and reads the
 * port from its first output line. control() builds its address from that port, so it depends on
 * the constructor having got that far.
 */
#include "tests/support/pairing_hub.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/ai/http.hpp"
#include "core/git/process.hpp"
#include "core/json/parse.hpp"
#include "tests/support/build_paths.hpp"

namespace uvo::testing_support {
namespace fs = std::filesystem;

namespace {

// Climbs from the build folder towards the root, so the build folder may sit at any depth below
// the source tree. Empty when no parent holds the script.
fs::path hub_script() {
  for (fs::path dir = binary_dir(); !dir.empty() && dir != dir.root_path(); dir = dir.parent_path())
    if (fs::exists(dir / "ui/e2e/pairing/hub.mjs")) return dir / "ui/e2e/pairing/hub.mjs";
  return {};
}

}  // namespace

PairingHub::PairingHub(const fs::path& work) {
  cert_ = work / "hub-cert";
  // Clients match an IP address against subjectAltName, not the CN, so the address has to be there
  // too.
  auto made = run_process(ProcessRun{{"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                      "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                      "subjectAltName=IP:127.0.0.1", "-keyout", cert_.string() + ".key", "-out",
                                      cert_.string() + ".crt"}});
  EXPECT_TRUE(made && made->status == 0) << "openssl could not make the hub's certificate";
  fs::path script = hub_script();
  // ASSERT_ macros cannot be used in a constructor, so failures are recorded with EXPECT_ and an
  // early return leaves port_ empty.
  EXPECT_FALSE(script.empty()) << "the test hub's script is not beside the build";
  // Without its script node would read one from the pipe and never print the port.
  if (script.empty()) return;
  ProcessCommand command;
  command.program = "node";
  command.args = {script.string(), cert_.string()};
  command.stdin_mode = Stdio::Pipe;  // the hub ends when this closes
  command.stdout_mode = Stdio::Pipe;
  auto child = spawn_in_job(command);
  EXPECT_TRUE(child) << "node did not start";
  if (!child) return;
  child_ = std::move(*child);
  // One byte at a time, so nothing after the newline is consumed; end of output also ends the
  // loop.
  char c;
  while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') port_.push_back(c);
  EXPECT_FALSE(port_.empty()) << "the hub did not start (is `npm ci` done in ui/?)";
}

// Returns null alike for no client, no answer or a body that is not JSON; the HTTP status is not
// looked at.
Json PairingHub::control(const std::string& what, const Json& body) const {
  auto client = HttpClient::create(HttpOptions{std::nullopt, 20, ca_file()});
  if (!client) return nullptr;
  HttpRequest request;
  request.method = "POST";
  request.url = "https://127.0.0.1:" + port_ + "/test/" + what;
  request.headers = {"content-type: application/json"};
  request.body = body.dump();
  auto answer = client->fetch(request);
  if (!answer) return nullptr;
  auto parsed = parse_json(answer->body);
  return parsed ? *parsed : Json(nullptr);
}

}  // namespace uvo::testing_support
