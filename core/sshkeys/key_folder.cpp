#include "core/sshkeys/key_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/analysis/engine.hpp"
#include "core/ssh/host_key.hpp"
#include "core/sshkeys/openssh_key.hpp"
#include "platform/atomic_write.hpp"
#include "platform/credentials.hpp"
#include "platform/file_io.hpp"
#include "platform/io_error.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

constexpr uint64_t kMaxPublicFileBytes = 1 << 20;

bool exists_at(const std::filesystem::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

CommandError exists_error(const std::filesystem::path& private_key, const std::string& name) {
  return CommandError{"ssh.keyExists", utf8_lossy(private_key.string()) + " exists", name};
}

CommandError write_error(const std::filesystem::path& path, const IoError& e) {
  if (e.os_code() == EEXIST) return CommandError{"ssh.keyExists", utf8_lossy(path.string()) + " exists", utf8_lossy(path.filename().string())};
  return io_error_to_command_error(e);
}

}  // namespace

Result<void> write_new_key_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  // O_NOFOLLOW on a link already there answers ELOOP, O_EXCL on anything there EEXIST.
  if (fd < 0) return std::unexpected(write_error(path, errno == ELOOP ? IoError::from_errno(EEXIST) : IoError::last()));
  auto fail = [&] {
    IoError e = IoError::last();
    ::close(fd);
    ::unlink(path.c_str());
    return std::unexpected(write_error(path, e));
  };
  if (::fchmod(fd, mode) != 0) return fail();
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail();
    done += size_t(n);
  }
  if (::fsync(fd) != 0) return fail();
  ::close(fd);
  return {};
}

Result<void> replace_key_file(const std::filesystem::path& target, std::string_view bytes) {
  std::filesystem::path temp = target;
  temp += ".uvo-code-tmp";
  if (auto w = write_new_key_file(temp, bytes, 0600); !w) return w;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    IoError e = IoError::last();
    ::unlink(temp.c_str());
    return std::unexpected(write_error(target, e));
  }
  (void)sync_folder(target.parent_path());
  return {};
}

std::filesystem::path key_folder() {
  if (const char* dir = std::getenv("UVO_RUDI_SSH_DIR")) return std::filesystem::path(dir);
  return std::filesystem::path(expand_home("~/.ssh"));
}

KeyPairInfo read_key_info(const std::filesystem::path& private_key, const PublicKey& pub) {
  KeyPairInfo info;
  info.path = utf8_lossy(private_key.string());
  info.public_line = public_key_line(pub);
  info.algorithm = pub.algorithm;
  info.fingerprint = key_fingerprint(pub.blob);
  info.comment = comment_text(pub.comment);
  auto loaded = load_private_key(private_key, std::nullopt);
  if (!loaded) info.encrypted = lower_text(loaded.error()).find("encrypted") != std::string::npos;
  return info;
}

std::vector<KeyPairInfo> list_key_pairs(const std::filesystem::path& folder) {
  std::vector<std::pair<std::filesystem::path, KeyPairInfo>> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return {};
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    if (path.extension() != ".pub" || path.stem().empty()) continue;
    auto text = read_regular_file(path, kMaxPublicFileBytes);
    if (!text || !is_valid_utf8(*text)) continue;
    auto pub = parse_public_key_line(*text);
    if (!pub) continue;
    std::filesystem::path private_key = path.parent_path() / path.stem();
    struct stat st;
    if (::stat(private_key.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    found.emplace_back(private_key, read_key_info(private_key, *pub));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<KeyPairInfo> out;
  for (auto& [path, info] : found) out.push_back(std::move(info));
  return out;
}

bool valid_key_name(std::string_view name) {
  if (name.empty() || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

KeyResult new_ed25519_key(std::string comment) {
  SecretBytes seed(std::string(32, '\0'));
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed.bytes().data()), 32) != 1)
    return std::unexpected(std::string("the random generator failed"));
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.bytes().data()), 32);
  unsigned char pub[32];
  size_t len = sizeof pub;
  bool ok = key && EVP_PKEY_get_raw_public_key(key, pub, &len) == 1 && len == 32;
  EVP_PKEY_free(key);
  if (!ok) return std::unexpected(std::string("the Ed25519 key could not be made"));
  std::string blob;
  put_string(blob, "ssh-ed25519");
  put_string(blob, std::string_view(reinterpret_cast<char*>(pub), 32));
  std::vector<SecretBytes> secret;
  secret.push_back(std::move(seed));
  return make_private_key("ssh-ed25519", std::move(blob), std::move(comment), std::move(secret));
}

Result<KeyPairInfo> generate_ed25519_key(const std::filesystem::path& folder, const std::string& name,
                                         const std::optional<std::string>& passphrase, const std::string& comment) {
  if (!valid_key_name(name)) return std::unexpected(CommandError{"ssh.keyName", "bad key name", name});
  std::filesystem::path private_key = folder / name;
  std::filesystem::path public_key = public_key_path(private_key);
  if (exists_at(private_key) || exists_at(public_key)) return std::unexpected(exists_error(private_key, name));
  // The comment goes into line-based files; control characters would break their lines.
  auto key = new_ed25519_key(clean_comment(comment));
  if (!key) return fail("io", key.error());
  auto text = encode_openssh_key(*key, passphrase);
  if (!text) return fail("io", text.error());
  auto io_fail = [&](const IoError& e) -> Result<KeyPairInfo> { return fail("io", e.text()); };
  // A lost race answers for the pair, named by its private key.
  auto write_fail = [&](const CommandError& e) -> Result<KeyPairInfo> {
    if (e.rudi == std::string_view("ssh.keyExists")) return std::unexpected(exists_error(private_key, name));
    return std::unexpected(e);
  };
  if (auto made = create_folders_durably(folder); !made) return io_fail(made.error());
  if (auto w = write_new_key_file(private_key, text->bytes(), 0600); !w) return write_fail(w.error());
  if (auto w = write_new_key_file(public_key, public_key_line(key->pub) + "\n", 0644); !w) {
    // The pair is made whole or not at all: the private key just written goes again.
    ::unlink(private_key.c_str());
    return write_fail(w.error());
  }
  if (auto synced = sync_folder(folder); !synced) return io_fail(synced.error());
  KeyPairInfo info = read_key_info(private_key, key->pub);
  info.encrypted = passphrase && !passphrase->empty();
  return info;
}

}  // namespace uvo
