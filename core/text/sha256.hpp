#pragma once
// SHA-256 over bytes that arrive a piece at a time (a file read from a server, an upload being
// written), so that nothing holds the whole file to hash it.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace uvo {

using Sha256Digest = std::array<unsigned char, 32>;

class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;

  void add(std::string_view bytes);
  // The digest of everything added; none when the library failed. The stream is spent after it.
  std::optional<Sha256Digest> finish();
  // The same as 64 lower-case hexadecimal digits.
  std::optional<std::string> finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  bool ok_ = false;
};

std::string sha256_hex(const Sha256Digest& digest);

}  // namespace uvo
