#include "core/ssh/compare.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <future>

#include "core/sftp/sftp.hpp"
#include "core/ssh/exec.hpp"
#include "core/ssh/remote_output.hpp"
#include "core/text/shell_quote.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

constexpr uint64_t kMostDigestOutput = 16u << 20;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path.empty() ? "/" : std::string(path);
}

std::string remote_child(const std::string& root, std::string_view rel) {
  if (rel.empty()) return root;
  return root == "/" ? "/" + std::string(rel) : root + "/" + std::string(rel);
}

// Incremental SHA-256: one piece at a time, never the whole file.
class Sha256Stream {
 public:
  Sha256Stream() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void add(std::string_view bytes) { ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1; }
  std::optional<Sha256> finish() {
    Sha256 out{};
    unsigned len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != 32) return std::nullopt;
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
  bool ok_ = false;
};

SshResult<FolderListing> walk_remote_side(const CompareSide& side, const std::vector<std::string>& skip,
                                          const std::atomic<bool>& cancel) {
  auto opened = sftp::sftp_open(side.handle);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<sftp::Sftp> files = *opened;
  std::string root = without_trailing_slashes(side.path);
  FolderListing listing;
  std::vector<std::string> stack{""};
  while (!stack.empty() && !cancel.load() && listing.size() < kMaxListingEntries) {
    std::string rel = std::move(stack.back());
    stack.pop_back();
    std::string full = remote_child(root, rel);
    auto entries = sftp::sftp_read_dir(*files, full);
    if (!entries) {
      if (rel.empty()) {
        sftp::sftp_close(files);
        return std::unexpected(SshError::sftp("cannot list " + full));
      }
      continue;
    }
    for (const auto& e : *entries) {
      if (std::find(skip.begin(), skip.end(), e.name) != skip.end()) continue;
      if (!e.is_dir && !e.is_file) continue;  // as the find listing: opening a FIFO never ends
      std::string child = rel.empty() ? e.name : rel + "/" + e.name;
      if (e.is_dir && !e.is_link) stack.push_back(child);
      listing[child] = ListingEntry{e.is_dir, e.is_dir ? 0 : e.size};
    }
  }
  sftp::sftp_close(files);
  return listing;
}

SshResult<FolderListing> list_remote_side(const CompareSide& side, const std::vector<std::string>& skip,
                                          const std::atomic<bool>& cancel) {
  // Read as it streams: a tree of millions of entries is never held, find is stopped once the
  // listing is full or a record cannot be used, and its messages are not kept at all.
  RemoteListingReader reader;
  bool output_seen = false;
  ExecFeed feed;
  feed.close_input = true;
  feed.on_data = [&](std::string_view bytes, bool is_stderr) {
    if (is_stderr) return true;
    output_seen = output_seen || !bytes.empty();
    return reader.add(bytes);
  };
  auto ended = ssh_exec_feed(*side.handle, sh_c_command(remote_listing_command(side.path, skip)), std::move(feed));
  if (!ended) return std::unexpected(ended.error());
  if (!ended->stopped) reader.finish();
  if ((ended->stopped || ended->exit == 0u || output_seen) && !reader.unusable()) return reader.take();
  return walk_remote_side(side, skip, cancel);
}

// The digests read over SFTP, each file streamed through the hash a piece at a time.
SshResult<void> digest_over_sftp(const CompareSide& side, const std::vector<std::string>& rels,
                                 const std::atomic<bool>& cancel, FileDigests& into) {
  auto opened = sftp::sftp_open(side.handle);
  if (!opened) return std::unexpected(opened.error());
  std::shared_ptr<sftp::Sftp> files = *opened;
  std::string root = side.path;
  while (!root.empty() && root.back() == '/') root.pop_back();
  for (const std::string& rel : rels) {
    if (cancel.load()) break;
    Sha256Stream hash;
    auto read = sftp::sftp_read_pieces(*files, root + "/" + rel, UINT64_MAX, [&](std::string_view piece) {
      hash.add(piece);
      return true;
    });
    if (!read) continue;
    if (auto digest = hash.finish()) into[rel] = *digest;
  }
  sftp::sftp_close(files);
  return {};
}

SshResult<FileDigests> digest_remote_side(const CompareSide& side, const std::vector<std::string>& rels,
                                          const std::atomic<bool>& cancel) {
  FileDigests digests;
  for (const auto& batch : digest_batches(rels)) {
    if (cancel.load()) return digests;
    // A batch's lines are a few bytes for each path; more than this is no sha256sum's output.
    ExecLimits limits;
    limits.keep_per_stream = kMostDigestOutput;
    limits.cancel = &cancel;
    auto out = ssh_exec(*side.handle, sh_c_command(remote_digest_command(side.path, batch)), limits);
    // Stopped: the batch that was running is left unsettled, the ones before it stand.
    if (!out && out.error().kind == SshError::Kind::Cancelled) return digests;
    if (!out) return std::unexpected(out.error());
    if (out->exit == 127u && out->stdout_bytes.empty()) {
      if (auto done = digest_over_sftp(side, rels, cancel, digests); !done)
        return std::unexpected(done.error());
      return digests;
    }
    // A line cut by that bound would name another file: only whole lines are read.
    if (out->stdout_bytes.size() >= kMostDigestOutput)
      out->stdout_bytes.resize(out->stdout_bytes.rfind('\n') + 1);
    parse_sha256sum(out->stdout_bytes, digests);
  }
  return digests;
}

}  // namespace

std::string remote_listing_command(const std::string& folder, const std::vector<std::string>& skip) {
  std::string prune;
  if (!skip.empty()) {
    prune = "\\( ";
    for (size_t i = 0; i < skip.size(); ++i) {
      if (i) prune += " -o ";
      prune += "-name " + shell_quote(skip[i]);
    }
    prune += " \\) -prune -o ";
  }
  return "cd " + shell_operand(folder) + " && find . -mindepth 1 " + prune + "-printf '%Y\\t%s\\t%P\\0'";
}

bool RemoteListingReader::record(std::string_view bytes) {
  if (bytes.empty()) return true;
  std::string text = utf8_lossy(bytes);
  size_t tab1 = text.find('\t');
  size_t tab2 = tab1 == std::string::npos ? std::string::npos : text.find('\t', tab1 + 1);
  auto size = tab2 == std::string::npos ? std::nullopt
                                        : read_decimal(std::string_view(text).substr(tab1 + 1, tab2 - tab1 - 1));
  if (!size) {
    unusable_ = true;
    return false;
  }
  std::string path = text.substr(tab2 + 1);
  std::string_view type = std::string_view(text).substr(0, tab1);
  // Files and folders (links by their targets) only: a FIFO, socket or device given to
  // sha256sum would hold it up, and a dangling link has nothing to compare.
  if (path.empty() || (type != "d" && type != "f")) return true;
  bool is_dir = type == "d";
  listing_[std::move(path)] = ListingEntry{is_dir, is_dir ? 0 : *size};
  full_ = listing_.size() >= kMaxListingEntries;
  return !full_;
}

bool RemoteListingReader::add(std::string_view bytes) {
  if (unusable_ || full_) return false;
  // Whole records straight from the piece; only a record cut by the piece's end is copied.
  if (partial_.empty()) {
    size_t at = 0;
    while (true) {
      size_t nul = bytes.find('\0', at);
      if (nul == std::string_view::npos) break;
      if (!record(bytes.substr(at, nul - at))) return false;
      at = nul + 1;
    }
    bytes.remove_prefix(at);
    scanned_ = 0;
  }
  partial_.append(bytes);
  size_t start = 0;
  while (true) {
    size_t nul = partial_.find('\0', std::max(start, scanned_));
    if (nul == std::string::npos) break;
    if (!record(std::string_view(partial_).substr(start, nul - start))) return false;
    start = nul + 1;
  }
  partial_.erase(0, start);
  scanned_ = partial_.size();
  if (partial_.size() > kMaxRecord) {
    unusable_ = true;
    return false;
  }
  return true;
}

void RemoteListingReader::finish() {
  if (!unusable_ && !full_) record(partial_);
  partial_.clear();
  scanned_ = 0;
}

std::optional<FolderListing> parse_remote_listing(std::string_view output) {
  RemoteListingReader reader;
  reader.add(output);
  reader.finish();
  if (reader.unusable()) return std::nullopt;
  return reader.take();
}

std::vector<std::vector<std::string>> digest_batches(const std::vector<std::string>& rels) {
  std::vector<std::vector<std::string>> batches;
  size_t cost = 0;
  for (const std::string& rel : rels) {
    size_t own = rel.size() + 3;
    if (batches.empty() || cost + own > kDigestBatchCost) {
      batches.emplace_back();
      cost = 0;
    }
    batches.back().push_back(rel);
    cost += own;
  }
  return batches;
}

std::string remote_digest_command(const std::string& folder, const std::vector<std::string>& batch) {
  std::string line = "cd " + shell_operand(folder) + " && sha256sum --";
  for (const std::string& rel : batch) line += " " + shell_quote("./" + rel);
  return line;
}

void parse_sha256sum(std::string_view output, FileDigests& into) {
  std::string text = utf8_lossy(output);
  for_each_line(text, [&](std::string_view line) {
    bool escaped = line.starts_with('\\');
    if (escaped) line.remove_prefix(1);
    size_t split = line.find("  ");
    if (split == std::string_view::npos) split = line.find(" *");
    if (split == std::string_view::npos || split != 64) return;
    Sha256 digest{};
    bool ok = true;
    for (size_t i = 0; i < 32 && ok; ++i) {
      int hi = hex_value(line[2 * i]), lo = hex_value(line[2 * i + 1]);
      ok = hi >= 0 && lo >= 0;
      digest[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    if (!ok) return;
    std::string_view raw = line.substr(split + 2);
    std::string name;
    if (escaped) {
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 == raw.size()) {
          name += raw[i];
          continue;
        }
        char next = raw[++i];
        name += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
      }
    } else {
      name = raw;
    }
    if (name.starts_with("./")) name.erase(0, 2);
    into[std::move(name)] = digest;
  });
}

SshResult<FolderListing> list_compare_side(const CompareSide& side, const std::vector<std::string>& skip,
                                           const std::atomic<bool>& cancel) {
  if (!side.handle) return walk_compare_folder(side.path, skip);
  return list_remote_side(side, skip, cancel);
}

SshResult<FileDigests> digest_compare_side(const CompareSide& side, const std::vector<std::string>& rels,
                                           const std::atomic<bool>& cancel) {
  if (!side.handle) {
    auto local = hash_local_files(side.path, rels);
    return FileDigests(local.begin(), local.end());
  }
  return digest_remote_side(side, rels, cancel);
}

void remote_compare_task(const CompareSide& left, const CompareSide& right,
                        const std::vector<std::string>& skip, CancelFlag cancel, const CompareSink& sink) {
  try {
    // Both sides at once; a failure of one does not stop the other.
    auto left_listing = std::async(std::launch::async, [&] { return list_compare_side(left, skip, *cancel); });
    auto right_listed = list_compare_side(right, skip, *cancel);
    auto left_listed = left_listing.get();
    if (!left_listed) return sink(compare_error_event(ssh_error_text(left_listed.error())));
    if (!right_listed) return sink(compare_error_event(ssh_error_text(right_listed.error())));
    FolderMerge merge = merge_folder_listings(*left_listed, *right_listed, *cancel);
    auto& rows = merge.entries;
    if (merge.candidates.empty() || cancel->load()) {
      if (cancel->load())
        std::erase_if(rows, [](const FolderEntry& r) { return r.kind == FolderKind::Same; });
      return sink(folders_event(rows, cancel->load()));
    }
    std::vector<std::string> rels;
    rels.reserve(merge.candidates.size());
    for (size_t position : merge.candidates) rels.push_back(rows[position].rel);
    auto left_digesting = std::async(std::launch::async, [&] { return digest_compare_side(left, rels, *cancel); });
    auto right_digests = digest_compare_side(right, rels, *cancel);
    auto left_digests = left_digesting.get();
    if (!left_digests) return sink(compare_error_event(ssh_error_text(left_digests.error())));
    if (!right_digests) return sink(compare_error_event(ssh_error_text(right_digests.error())));
    bool cancelled = cancel->load();
    std::vector<bool> drop(rows.size(), false);
    for (size_t position : merge.candidates) {
      FolderEntry& row = rows[position];
      auto l = left_digests->find(row.rel);
      auto r = right_digests->find(row.rel);
      if (l != left_digests->end() && r != right_digests->end()) {
        if (l->second != r->second) row.kind = FolderKind::Different;
      } else if (cancelled) {
        drop[position] = true;
      } else {
        row.kind = FolderKind::Different;
      }
    }
    std::vector<FolderEntry> kept;
    kept.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
      if (!drop[i]) kept.push_back(std::move(rows[i]));
    sink(folders_event(kept, cancel->load()));
  } catch (const std::exception& e) {
    sink(compare_error_event(e.what()));
  }
}

}  // namespace uvo
