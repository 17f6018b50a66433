#pragma once
// The SSH wire encoding (RFC 4251) that key blobs and key files are made of: big-endian 32-bit
// numbers, length-prefixed strings and mpints. The reader never reads past its bytes, and once a
// read fails every later read fails too, so checking the last read of a sequence checks them all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace uvo {

// Bytes that hold key material: wiped before their memory is released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  const std::string& bytes() const { return bytes_; }
  std::string& bytes() { return bytes_; }
  size_t size() const { return bytes_.size(); }
  void wipe();

 private:
  std::string bytes_;
};

void put_u32(std::string& out, uint32_t value);
void put_string(std::string& out, std::string_view bytes);
// Leading zero bytes dropped, a zero byte put in front when the top bit is set; zero is empty.
void put_mpint(std::string& out, std::string_view big_endian);

class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : rest_(bytes) {}
  std::optional<uint32_t> u32();
  std::optional<std::string_view> string();
  // An mpint's magnitude with its leading zero bytes dropped; nothing for a negative one.
  std::optional<std::string_view> mpint();
  std::optional<std::string_view> take(size_t n);
  std::string_view rest() const { return rest_; }
  bool empty() const { return rest_.empty() && !failed_; }

 private:
  std::optional<std::string_view> failure();
  std::string_view rest_;
  bool failed_ = false;
};

}  // namespace uvo
