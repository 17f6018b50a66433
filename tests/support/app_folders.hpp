#pragma once
// The set-once application folders of a test process, handed out by set-up itself under one
// temporary XDG_CONFIG_HOME: every test that goes through set-up sees the same folders, in
// whatever order the tests run. Returns the application-data folder (not created).

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "app/startup/setup.hpp"

namespace uvo::testing_support {

inline const std::filesystem::path& app_data_for_tests() {
  static const std::filesystem::path data = [] {
    char tmpl[] = "/tmp/uvo-setup-XXXXXX";
    const std::filesystem::path dir(::mkdtemp(tmpl));
    const char* old = ::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    (void)store_app_folders();
    saved ? ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    return dir / "com.quenlow.uvorudi";
  }();
  return data;
}

}  // namespace uvo::testing_support
