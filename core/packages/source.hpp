#pragma once
// Reading files from a package source: a web address ("https://", "http://") read with GET, or
// a folder ("file://" followed by its path, or the path itself). Web requests carry the
// product's user agent and go through the given proxy, else the system's proxy variables.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error/command_error.hpp"

namespace uvo {

struct SourceOptions {
  std::string user_agent = "Uvo Rudi/0.8.3";
  // Certificates trusted besides the system's store (tests serve their own); empty: none.
  std::string extra_ca_file;
  // A reply longer than this is refused while it arrives, before it is all held.
  uint64_t max_bytes = 256u << 20;
  // Instead of failing, a longer reply is cut to max_bytes + 1 bytes (the caller compares the
  // length with what it expected).
  bool cut_at_limit = false;
  // When set, every request made with these options ends by then ("packages.network" naming the
  // limit): a source that trickles bytes would otherwise hold the call for as long as it likes.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::string deadline_text;  // the limit as the error names it ("60 s")
};

// The file's bytes, or "packages.network".
Result<std::string> fetch_package_source(std::string_view source,
                                         const std::optional<std::string>& proxy,
                                         std::string_view name, const SourceOptions& options = {});

// The catalogue "index.json" after its signature "index.json.sig" verified with the public key
// (the Base64 of a minisign public key file; empty fails with "no public key"), parsed.
Result<nlohmann::ordered_json> verify_catalog(std::string_view source,
                                              const std::optional<std::string>& proxy,
                                              std::string_view public_key,
                                              const SourceOptions& options = {});

}  // namespace uvo
