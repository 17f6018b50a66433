/*
 * Compares two local trees and reports the result as JSON text. run_folder_compare drives it: each
 * side is walked into a sorted listing, the two are merged into rows, and only pairs of equal size
 * are then opened and read, since a size difference already settles the rest. The merge therefore
 * marks such pairs "same" provisionally, and the content pass corrects them. The cancel flag is
 * polled during the merge and between file pairs, not during the walks. Hashing and the splitting
 * of server sides stand apart from this path.
 */
#include "core/compare/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "core/compare/jobs.hpp"
#include "core/json/dump.hpp"
#include "core/json/read.hpp"

namespace uvo {
namespace {

constexpr size_t kChunk = 65536;

std::string join(const std::string& root, const std::string& rel) {
  if (root.empty()) return rel;
  if (root.back() == '/') return root + rel;
  return root + "/" + rel;
}

// Opens a regular file for reading; other kinds (FIFOs, devices, sockets, folders) are refused
// before a read could block on them.
int open_regular(const std::string& path) {
  // O_NONBLOCK makes opening a FIFO return at once even with no writer. The kind is then checked
  // on the descriptor, so the file tested is the file read. Links are followed here, unlike in the
  // walk.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Fills buffer[0, kChunk) until it is full or the file ends; -1 on a read error.
ssize_t read_compare_chunk(int fd, char* buffer) {
  // read() may return less than asked before the end of the file, so the loop goes on; otherwise
  // two equal files could yield chunks of different lengths and look different.
  size_t filled = 0;
  while (filled < kChunk) {
    ssize_t n = ::read(fd, buffer + filled, kChunk - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(filled);
}

const char* kind_text(FolderKind kind) {
  switch (kind) {
    case FolderKind::Left:
      return "left";
    case FolderKind::Right:
      return "right";
    case FolderKind::Different:
      return "different";
    case FolderKind::Same:
      return "same";
  }
  return "same";
}

}  // namespace

std::optional<RemoteSide> split_compare_side(std::string_view side) {
  constexpr std::string_view prefix = "ssh://";
  if (!side.starts_with(prefix)) return std::nullopt;
  std::string_view rest = side.substr(prefix.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return RemoteSide{std::string(rest), "/"};
  return RemoteSide{std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

// An explicit stack replaces recursion, and each directory is closed before the next is opened, so
// a deep tree does not use up descriptors. The map sorts a complete listing whatever the visiting
// order, but that order decides what a stopped listing holds.
std::expected<FolderListing, std::string> walk_compare_folder(const std::string& root,
                                                              const std::vector<std::string>& skip) {
  FolderListing listing;
  struct Pending {
    std::string full, rel;
  };
  std::vector<Pending> stack{{root, ""}};
  while (!stack.empty()) {
    Pending folder = std::move(stack.back());
    stack.pop_back();
    auto unreadable = [&] { return std::unexpected("cannot list " + folder.full + ": " + std::strerror(errno)); };
    DIR* dir = ::opendir(folder.full.c_str());
    if (!dir) return unreadable();
    std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, &::closedir);
    int dfd = ::dirfd(dir);
    while (true) {
      // readdir returns null both at the end and on failure; errno alone tells them apart, so it
      // is cleared before each call.
      errno = 0;
      dirent* entry = ::readdir(dir);
      if (!entry) {
        if (errno != 0) return unreadable();
        break;
      }
      const char* raw = entry->d_name;
      if (std::strcmp(raw, ".") == 0 || std::strcmp(raw, "..") == 0) continue;
      // Tested before an entry is added, so a stopped listing holds exactly the limit, which is
      // what listing_stopped looks for. A tree with exactly that many entries counts as stopped
      // too.
      if (listing.size() >= kMaxListingEntries) return listing;
      std::string name = raw;
      if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
      std::string rel = folder.rel.empty() ? name : folder.rel + "/" + name;
      // Some file systems leave d_type unknown; such an entry goes through fstatat below, which
      // sets is_dir from its mode.
      bool is_dir = entry->d_type == DT_DIR;
      uint64_t size = 0;
      if (!is_dir) {
        // Links are never followed: their own entry's kind and size count. As on a server,
        // only files and folders are listed (a link by its target's kind): a FIFO, socket or
        // device has no contents to compare, and a dangling link none either.
        struct stat st;
        if (::fstatat(dfd, raw, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
          struct stat target;
          if (::fstatat(dfd, raw, &target, 0) != 0 || !(S_ISREG(target.st_mode) || S_ISDIR(target.st_mode))) continue;
        } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
          continue;
        }
        is_dir = S_ISDIR(st.st_mode);
        if (!is_dir) size = static_cast<uint64_t>(st.st_size);
      }
      if (is_dir) {
        std::string full = join(folder.full, raw);
        listing.emplace(rel, ListingEntry{true, 0});
        stack.push_back({std::move(full), std::move(rel)});
      } else {
        listing.emplace(std::move(rel), ListingEntry{false, size});
      }
    }
  }
  return listing;
}

FolderMerge merge_folder_listings(const FolderListing& left, const FolderListing& right,
                                  const std::atomic<bool>& cancel) {
  // Both maps are in byte order, so a two-way walk gives the sorted union.
  FolderMerge merge;
  merge.limit.left = listing_stopped(left.size());
  merge.limit.right = listing_stopped(right.size());
  // Folders that got a one-sided row stand for everything below them.
  std::unordered_set<std::string_view> left_folders, right_folders;
  // Looks up every parent of the path, because a folder's contents need not follow it directly:
  // "-" sorts before "/", so "a-b" comes between "a" and "a/b.txt". For "new/deeper/x" it tries
  // "new", then "new/deeper".
  auto inside = [](const std::unordered_set<std::string_view>& folders, std::string_view path) {
    if (folders.empty()) return false;
    for (size_t slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      if (folders.contains(path.substr(0, slash))) return true;
    }
    return false;
  };
  auto l = left.begin(), r = right.begin();
  while (l != left.end() || r != right.end()) {
    if (cancel.load(std::memory_order_relaxed)) break;
    const ListingEntry* le = nullptr;
    const ListingEntry* re = nullptr;
    const std::string* path;
    if (r == right.end() || (l != left.end() && l->first < r->first)) {
      path = &l->first;
      le = &l->second;
      ++l;
    } else if (l == left.end() || r->first < l->first) {
      path = &r->first;
      re = &r->second;
      ++r;
    } else {
      path = &l->first;
      le = &l->second;
      re = &r->second;
      ++l;
      ++r;
    }
    if (le && re) {
      // Two folders need no row, as their contents are merged on their own. A folder facing a file
      // gets none either and is not put in the sets, so what lies in it shows up as one-sided
      // rows.
      if (le->isDir || re->isDir) continue;
      bool same = le->size == re->size;
      if (same) merge.candidates.push_back(merge.entries.size());
      merge.entries.push_back(
          {*path, false, same ? FolderKind::Same : FolderKind::Different, le->size, re->size});
    } else if (le) {
      if (merge.limit.right) {
        ++merge.limit.uncompared;
        continue;
      }
      if (inside(left_folders, *path)) continue;
      merge.entries.push_back({*path, le->isDir, FolderKind::Left,
                               le->isDir ? std::nullopt : std::optional<uint64_t>(le->size),
                               std::nullopt});
      // The set holds views of the listing's keys, so the listings must stay unchanged while the
      // merge runs.
      if (le->isDir) left_folders.insert(*path);
    } else {
      if (merge.limit.left) {
        ++merge.limit.uncompared;
        continue;
      }
      if (inside(right_folders, *path)) continue;
      merge.entries.push_back({*path, re->isDir, FolderKind::Right, std::nullopt,
                               re->isDir ? std::nullopt : std::optional<uint64_t>(re->size)});
      if (re->isDir) right_folders.insert(*path);
    }
  }
  return merge;
}

namespace {

// The two 64 KiB buffers of a content comparison, made once per folder compare.
struct CompareBuffers {
  std::vector<char> left = std::vector<char>(kChunk), right = std::vector<char>(kChunk);
};

bool files_equal(const std::string& left, const std::string& right, CompareBuffers& buffers) {
  Fd a{open_regular(left)};
  if (a.fd < 0) return false;
  Fd b{open_regular(right)};
  if (b.fd < 0) return false;
  // A file of exactly 65536 bytes takes two rounds: a full chunk, then 0 bytes on both sides,
  // which compare equal and end the loop as a short chunk. Lengths are checked again because a
  // file may have changed since it was listed.
  for (;;) {
    ssize_t n = read_compare_chunk(a.fd, buffers.left.data());
    ssize_t m = read_compare_chunk(b.fd, buffers.right.data());
    if (n < 0 || m < 0 || n != m) return false;
    if (std::memcmp(buffers.left.data(), buffers.right.data(), static_cast<size_t>(n)) != 0)
      return false;
    // A chunk that is not full was cut by the end of both files.
    if (static_cast<size_t>(n) < kChunk) return true;
  }
}

}  // namespace

bool files_equal(const std::string& left, const std::string& right) {
  CompareBuffers buffers;
  return files_equal(left, right, buffers);
}

// One context and one buffer serve all files; EVP_DigestInit_ex starts the context afresh for
// each. Short reads do not matter here, since a digest does not depend on how the bytes are cut.
std::unordered_map<std::string, Sha256> hash_local_files(const std::string& root,
                                                         const std::vector<std::string>& rels) {
  std::unordered_map<std::string, Sha256> digests;
  std::vector<char> buffer(kChunk);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  for (const std::string& rel : rels) {
    Fd f{open_regular(join(root, rel))};
    if (f.fd < 0) continue;
    if (EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) continue;
    bool ok = true;
    for (;;) {
      ssize_t n = ::read(f.fd, buffer.data(), kChunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // A digest of the bytes read so far would pass for the whole file's, so a read error keeps
        // the file out of the map.
        ok = false;
        break;
      }
      if (n == 0) break;
      EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
    }
    Sha256 digest;
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != 32) ok = false;
    if (ok) digests.emplace(rel, digest);
  }
  return digests;
}

namespace {

void append_size(std::string& out, const std::optional<uint64_t>& size) {
  out += size ? std::to_string(*size) : "null";
}

}  // namespace

// Written directly: a compare of a big tree has hundreds of thousands of rows, and building a
// JSON value per row first would cost more than the walk.
std::string folders_event(const std::vector<FolderEntry>& entries, bool cancelled, const ListingLimit& limit) {
  std::string out = R"({"kind":"folders","entries":[)";
  out.reserve(entries.size() * 96 + 64);
  bool first = true;
  for (const FolderEntry& e : entries) {
    if (!first) out += ',';
    first = false;
    out += R"({"rel":)";
    append_json_string(out, e.rel);
    out += e.isDir ? R"(,"isDir":true,"kind":")" : R"(,"isDir":false,"kind":")";
    out += kind_text(e.kind);
    out += R"(","leftSize":)";
    append_size(out, e.leftSize);
    out += R"(,"rightSize":)";
    append_size(out, e.rightSize);
    out += '}';
  }
  out += cancelled ? R"(],"cancelled":true)" : R"(],"cancelled":false)";
  if (limit.left || limit.right) {
    out += R"(,"stopped":{"left":)";
    out += limit.left ? "true" : "false";
    out += R"(,"right":)";
    out += limit.right ? "true" : "false";
    out += R"(,"limit":)" + std::to_string(kMaxListingEntries) + R"(,"uncompared":)" + std::to_string(limit.uncompared) + "}";
  }
  out += '}';
  return out;
}

void run_folder_compare(const std::string& left, const std::string& right,
                        const std::vector<std::string>& skip, CancelFlag cancel,
                        const CompareSink& sink) {
  std::vector<FolderEntry> entries;
  ListingLimit limit;
  {
    auto left_listing = walk_compare_folder(left, skip);
    // A side that cannot be listed ends the run with one error event in place of the rows; if the
    // left fails, the right is not walked.
    if (!left_listing) return sink(compare_error_event(left_listing.error()));
    auto right_listing = walk_compare_folder(right, skip);
    if (!right_listing) return sink(compare_error_event(right_listing.error()));
    FolderMerge merge = merge_folder_listings(*left_listing, *right_listing, *cancel);
    CompareBuffers buffers;
    for (size_t position : merge.candidates) {
      if (cancel->load()) {
        // Rows from the first unread pair on are dropped, since its "same" rests on size alone.
        // With a, b and c as candidates and d only on the left, a cancel seen before b resizes to
        // 1 and keeps just a.
        merge.entries.resize(position);
        break;
      }
      FolderEntry& row = merge.entries[position];
      // False also covers a file that cannot be opened or read, so such a pair is shown as
      // different.
      if (!files_equal(join(left, row.rel), join(right, row.rel), buffers))
        row.kind = FolderKind::Different;
    }
    // Moving the rows out lets the listings and buffers be freed at the end of this block, before
    // the event text is built.
    entries = std::move(merge.entries);
    limit = merge.limit;
  }
  sink(folders_event(entries, cancel->load(), limit));
}

}  // namespace uvo
