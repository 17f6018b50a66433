#pragma once
// The credential store under the application's service name (the configured product name,
// "Uvo Rudi" when none is given).

#include <optional>
#include <string>
#include <string_view>

#include "platform/credentials.hpp"
#include "shell/app.hpp"

namespace uvo {

inline std::string secret_service(const App& app) {
  return app.config().product_name.empty() ? std::string("Uvo Rudi") : app.config().product_name;
}

inline SecretKept secret_set(const App& app, std::string_view entry, std::string_view secret) {
  return secret_set(secret_service(app), entry, secret);
}

inline std::optional<std::string> secret_get(const App& app, std::string_view entry) {
  return secret_get(secret_service(app), entry);
}

inline void secret_delete(const App& app, std::string_view entry) {
  secret_delete(secret_service(app), entry);
}

}  // namespace uvo
