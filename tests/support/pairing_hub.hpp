#pragma once
// The pairing hub of the tests (ui/e2e/pairing/hub.mjs, run by node): HTTPS and WSS on
// 127.0.0.1 with a certificate made for the test, simulated devices whose crypto is WebCrypto's,
// and a control interface under "/test/" that `control` calls. The hub ends with the object.

#include <filesystem>
#include <string>

#include "core/json/read.hpp"
#include "platform/child_process.hpp"

namespace uvo::testing_support {

class PairingHub {
 public:
  explicit PairingHub(const std::filesystem::path& work);
  // "https://127.0.0.1:PORT/remote/v1".
  std::string address() const { return "https://127.0.0.1:" + port_ + "/remote/v1"; }
  std::string ca_file() const { return cert_.string() + ".crt"; }
  // POST to "/test/<what>" with a JSON body; the JSON answer (null on failure).
  Json control(const std::string& what, const Json& body = Json::object()) const;
  // Polls `what` until `done` holds for the answer, for at most `seconds`.
  template <class Done>
  Json wait_for(const std::string& what, Done done, int seconds = 20) const;

 private:
  std::filesystem::path cert_;
  JobChild child_;
  std::string port_;
};

template <class Done>
Json PairingHub::wait_for(const std::string& what, Done done, int seconds) const {
  Json last;
  for (int i = 0; i < seconds * 20; ++i) {
    last = control(what);
    if (done(last)) return last;
    ::usleep(50'000);
  }
  return last;
}

}  // namespace uvo::testing_support
