#include "core/sshkeys/key.hpp"

#include "core/analysis/engine.hpp"
#include "core/ssh/host_key.hpp"
#include "core/text/base64.hpp"
#include "platform/file_io.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

// A key file is small; anything larger is not one.
constexpr uint64_t kMaxKeyFileSize = 1 << 20;

KeyKind kind_of(std::string_view algorithm) {
  if (algorithm == "ssh-ed25519") return KeyKind::Ed25519;
  if (algorithm == "ssh-rsa") return KeyKind::Rsa;
  if (algorithm == "ssh-dss") return KeyKind::Dsa;
  if (algorithm == "ecdsa-sha2-nistp256" || algorithm == "ecdsa-sha2-nistp384" ||
      algorithm == "ecdsa-sha2-nistp521")
    return KeyKind::Ecdsa;
  return KeyKind::Other;
}

// Whether `blob` is a well-formed public key of `algorithm`.
bool blob_is_key(std::string_view algorithm, std::string_view blob) {
  WireReader r(blob);
  auto name = r.string();
  if (!name || *name != algorithm) return false;
  auto strings = [&](int n) {
    for (int i = 0; i < n; ++i)
      if (!r.string()) return false;
    return true;
  };
  if (algorithm == "ssh-ed25519") {
    auto pk = r.string();
    return pk && pk->size() == 32 && r.empty();
  }
  if (algorithm == "sk-ssh-ed25519@openssh.com") {
    auto pk = r.string();
    return pk && pk->size() == 32 && strings(1) && r.empty();
  }
  if (algorithm == "ssh-rsa") return r.mpint() && r.mpint() && r.empty();
  if (algorithm == "ssh-dss") return r.mpint() && r.mpint() && r.mpint() && r.mpint() && r.empty();
  if (algorithm.starts_with("ecdsa-sha2-") || algorithm == "sk-ecdsa-sha2-nistp256@openssh.com") {
    std::string_view curve = algorithm.starts_with("sk-") ? "nistp256" : algorithm.substr(11);
    auto c = r.string();
    auto q = r.string();
    if (!c || *c != curve || !q || q->empty() || (*q)[0] != 4) return false;
    if (algorithm.starts_with("sk-") && !strings(1)) return false;
    return r.empty() && (curve == "nistp256" || curve == "nistp384" || curve == "nistp521");
  }
  return false;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace

std::filesystem::path public_key_path(const std::filesystem::path& path) {
  return std::filesystem::path(path.native() + ".pub");
}

std::string comment_text(std::string_view bytes) { return std::string(bytes.substr(0, utf8_valid_prefix(bytes))); }

std::optional<PublicKey> parse_public_key_line(std::string_view line) {
  std::string trimmed = trim_white(line);
  std::string_view rest = trimmed;
  size_t cut = rest.find_first_of(" \t");
  if (cut == std::string_view::npos) return std::nullopt;
  std::string algorithm(rest.substr(0, cut));
  rest.remove_prefix(cut);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  cut = std::min(rest.find_first_of(" \t"), rest.size());
  auto blob = base64_decode(rest.substr(0, cut));
  if (!blob || !blob_is_key(algorithm, *blob)) return std::nullopt;
  rest.remove_prefix(cut);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  return PublicKey{algorithm, *blob, std::string(rest)};
}

std::string clean_comment(std::string_view bytes) {
  std::string valid = comment_text(bytes);
  std::string comment;
  for (size_t i = 0; i < valid.size();) {
    size_t start = i;
    char32_t c = uint8_t(valid[i]);
    size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    if (len == 2) c = (c & 0x1f) << 6 | (uint8_t(valid[i + 1]) & 0x3f);
    i += len;
    if (is_control(c))
      comment += ' ';
    else
      comment.append(valid, start, len);
  }
  while (!comment.empty() && comment.back() == ' ') comment.pop_back();
  comment.erase(0, std::min(comment.find_first_not_of(' '), comment.size()));
  return comment;
}

std::string public_key_line(const PublicKey& key) {
  std::string line = key.algorithm + " " + base64_encode(key.blob);
  std::string comment = clean_comment(key.comment);
  if (!comment.empty()) line += " " + comment;
  return line;
}

std::optional<std::string> public_key_fingerprint(std::string_view line) {
  auto key = parse_public_key_line(line);
  if (!key) return std::nullopt;
  return key_fingerprint(key->blob);
}

std::optional<std::pair<std::string, std::string>> split_key_line(std::string_view line) {
  auto words = split_words(line);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w.starts_with("ssh-") || w.starts_with("ecdsa-") || w.starts_with("sk-")) {
      if (i + 1 >= words.size()) return std::nullopt;
      return std::make_pair(w, words[i + 1]);
    }
  }
  return std::nullopt;
}

KeyResult make_private_key(std::string algorithm, std::string blob, std::string comment,
                           std::vector<SecretBytes> secret) {
  PrivateKey key;
  key.kind = kind_of(algorithm);
  size_t wanted = key.kind == KeyKind::Rsa ? 4 : 1;
  if (key.kind == KeyKind::Other) return std::unexpected("unsupported key type " + algorithm);
  if (!blob_is_key(algorithm, blob) || secret.size() != wanted ||
      (key.kind == KeyKind::Ed25519 && secret[0].size() != 32))
    return std::unexpected(std::string("the key file is damaged"));
  key.pub = {std::move(algorithm), std::move(blob), std::move(comment)};
  key.secret = std::move(secret);
  return key;
}

KeyResult decode_private_key(std::string_view text, const std::optional<std::string>& passphrase) {
  if (text.find("-----BEGIN OPENSSH PRIVATE KEY-----") != std::string_view::npos)
    return decode_openssh_key(text, passphrase);
  if (text.starts_with("PuTTY-User-Key-File-")) return decode_ppk_key(text, passphrase);
  if (text.find("-----BEGIN ") != std::string_view::npos) return decode_pem_key(text, passphrase);
  return std::unexpected(std::string("the file is not a private key in a known format"));
}

KeyResult load_private_key(const std::filesystem::path& path, const std::optional<std::string>& passphrase) {
  auto text = read_regular_file(path, kMaxKeyFileSize);
  if (!text) return std::unexpected(text.error().text());
  SecretBytes held(std::move(*text));
  return decode_private_key(held.bytes(), passphrase);
}

SshResult<std::string> read_public_key(const std::filesystem::path& path,
                                       const std::optional<std::string>& passphrase) {
  if (auto text = read_regular_file(public_key_path(path), kMaxKeyFileSize); text && is_valid_utf8(*text))
    if (auto key = parse_public_key_line(*text)) return public_key_line(*key);
  auto key = load_private_key(path, passphrase);
  if (!key) return std::unexpected(SshError::key(key.error()));
  return public_key_line(key->pub);
}

}  // namespace uvo
