#pragma once
// A server of the test written in Python, started on 127.0.0.1: the script gets its arguments
// and, for HTTPS, the prefix of a certificate made for 127.0.0.1 by openssl in the test's folder
// (".crt" and ".key"), which clients trust only through their own options. The script prints
// its port on its first line; the server ends with the object.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_process.hpp"

namespace uvo::testing_support {

class PythonServer {
 public:
  PythonServer(const std::filesystem::path& work, const std::string& script,
               std::vector<std::string> args, bool tls);
  // "http(s)://127.0.0.1:PORT".
  const std::string& address() const { return address_; }
  std::string ca_file() const { return cert_.string() + ".crt"; }

 private:
  std::filesystem::path cert_;
  JobChild child_;
  std::string address_;
};

}  // namespace uvo::testing_support
