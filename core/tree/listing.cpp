#include "core/tree/listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/ignore/ignore.hpp"
#include "platform/system.hpp"

namespace uvo {

namespace {

// The next code point of valid UTF-8 text.
char32_t next_code_point(std::string_view s, size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
  char32_t cp = len == 2 ? b0 & 0x1F : len == 3 ? b0 & 0x0F : b0 & 0x07;
  for (size_t k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// The full lower-case form of one character (up to three UTF-16 units for the special cases).
struct Lower {
  UChar units[8];
  int32_t length;
};
Lower lower(char32_t cp) {
  Lower out{};
  if (cp < 0x80) {
    out.units[0] = static_cast<UChar>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    out.length = 1;
    return out;
  }
  UChar src[2];
  int32_t n = 0;
  U16_APPEND_UNSAFE(src, n, cp);
  UErrorCode err = U_ZERO_ERROR;
  out.length = u_strToLower(out.units, 8, src, n, "", &err);
  if (U_FAILURE(err)) {
    std::copy_n(src, n, out.units);
    out.length = n;
  }
  return out;
}

bool is_digit(char32_t c) {
  return c >= '0' && c <= '9';
}

// A hidden entry on Linux is one whose name begins with ".": there is no hidden attribute.
bool is_hidden_name(std::string_view name) {
  return !name.empty() && name[0] == '.';
}

std::optional<uint64_t> millis_since_epoch(const struct timespec& t) {
  if (t.tv_sec < 0) return std::nullopt;
  return static_cast<uint64_t>(t.tv_sec) * 1000 + static_cast<uint64_t>(t.tv_nsec) / 1000000;
}

}  // namespace

std::strong_ordering natural_compare(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (true) {
    if (i >= a.size() && j >= b.size()) return a <=> b;
    if (i >= a.size()) return std::strong_ordering::less;
    if (j >= b.size()) return std::strong_ordering::greater;
    size_t i0 = i, j0 = j;
    auto ba = static_cast<unsigned char>(a[i]), bb = static_cast<unsigned char>(b[j]);
    if (ba < 0x80 && bb < 0x80 && !(is_digit(ba) && is_digit(bb))) {
      // Plain ASCII letters and signs: the common case, without decoding.
      ++i;
      ++j;
      if (ba == bb) continue;
      unsigned char la = ba >= 'A' && ba <= 'Z' ? ba + 32 : ba;
      unsigned char lb = bb >= 'A' && bb <= 'Z' ? bb + 32 : bb;
      if (la != lb) return la <=> lb;
      continue;
    }
    char32_t ca = next_code_point(a, i), cb = next_code_point(b, j);
    if (is_digit(ca) && is_digit(cb)) {
      size_t ea = i0, eb = j0;
      while (ea < a.size() && is_digit(static_cast<unsigned char>(a[ea]))) ++ea;
      while (eb < b.size() && is_digit(static_cast<unsigned char>(b[eb]))) ++eb;
      std::string_view ra = a.substr(i0, ea - i0), rb = b.substr(j0, eb - j0);
      while (!ra.empty() && ra[0] == '0') ra.remove_prefix(1);
      while (!rb.empty() && rb[0] == '0') rb.remove_prefix(1);
      if (ra.size() != rb.size()) return ra.size() <=> rb.size();
      if (auto c = ra <=> rb; c != 0) return c;
      i = ea;
      j = eb;
      continue;
    }
    if (ca == cb) continue;
    Lower la = lower(ca), lb = lower(cb);
    auto c = std::lexicographical_compare_three_way(la.units, la.units + la.length, lb.units,
                                                    lb.units + lb.length);
    if (c != 0) return c;
  }
}

namespace {

// The metadata of one kept entry, links followed; its own when the link leads nowhere.
void read_metadata(int dfd, const char* name, TreeEntry& entry) {
  struct stat meta {};
  bool have = ::fstatat(dfd, name, &meta, 0) == 0;
  if (!have) have = ::fstatat(dfd, name, &meta, AT_SYMLINK_NOFOLLOW) == 0;
  if (!have) return;
  entry.is_dir = S_ISDIR(meta.st_mode);
  entry.size = entry.is_dir ? 0 : static_cast<uint64_t>(meta.st_size);
  entry.modified = millis_since_epoch(meta.st_mtim);
}

// A folder of many thousand entries spends its time in one metadata read per entry, each a
// system call: a big listing spreads them over a few short-lived threads of its own. They take
// blocks of entries from a shared count, so a thread the system sets aside holds up one block,
// not a whole share.
void read_all_metadata(int dfd, std::vector<TreeEntry>& entries) {
  constexpr size_t kPerThread = 1024;
  constexpr size_t kBlock = 256;
  constexpr size_t kMaxThreads = 8;
  size_t threads = std::min<size_t>({kMaxThreads, usable_processors(),
                                     entries.size() / kPerThread});
  std::atomic<size_t> next{0};
  auto work = [dfd, &entries, &next] {
    for (size_t from; (from = next.fetch_add(kBlock, std::memory_order_relaxed)) < entries.size();)
      for (size_t i = from, to = std::min(entries.size(), from + kBlock); i < to; ++i)
        read_metadata(dfd, entries[i].name.c_str(), entries[i]);
  };
  std::vector<std::jthread> helpers;
  if (threads > 1) helpers.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
}

}  // namespace

std::expected<std::vector<TreeEntry>, IoError> list_folder(const std::string& path,
                                                           const PathFilter& filter,
                                                           std::vector<std::string>* temporaries) {
  auto not_a_folder = [] { return std::unexpected(IoError::with_text("not a folder")); };
  if (path.empty()) return not_a_folder();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return not_a_folder();

  std::vector<TreeEntry> out;
  int dfd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return out;
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    ::close(dfd);
    return out;
  }

  // Ignore rules see the folder as an absolute path.
  std::string absolute = path;
  if (!absolute.ends_with('/')) absolute.push_back('/');
  if (absolute[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd) absolute = std::string(cwd) + "/" + absolute;
    ::free(cwd);
  }
  IgnoreStack ignore;
  if (filter.use_gitignore) ignore = IgnoreStack::for_folder(absolute);

  // First the names, with what the folder itself tells of each (hidden, ignored, a link).
  std::vector<TreeEntry> seen;
  // A folder's size on disk grows with its entries (a few dozen bytes each): room for about as
  // many up front, so a big folder is not moved again and again as it is read.
  seen.reserve(static_cast<size_t>(std::min<off_t>(std::max<off_t>(st.st_size, 0) / 24, 1 << 18)));
  std::string full;
  while (dirent* d = ::readdir(dir)) {
    std::string_view raw = d->d_name;
    if (raw == "." || raw == "..") continue;
    if (temporaries && raw[0] == '.' && raw.find(".uvo-code-tmp-") != std::string_view::npos)
      temporaries->emplace_back(raw);

    bool symlink = false, own_dir = false;
    if (d->d_type != DT_UNKNOWN) {
      symlink = d->d_type == DT_LNK;
      own_dir = d->d_type == DT_DIR;
    } else if (struct stat own {}; ::fstatat(dfd, d->d_name, &own, AT_SYMLINK_NOFOLLOW) == 0) {
      symlink = S_ISLNK(own.st_mode);
      own_dir = S_ISDIR(own.st_mode);
    }

    IgnoreMatch ignored = IgnoreMatch::None;
    if (filter.use_gitignore) {
      full.assign(absolute).append(raw);
      ignored = ignore.match(std::string_view(full), own_dir);
      if (ignored == IgnoreMatch::Ignored) continue;
    }
    // A dot name is hidden unless an ignore rule re-includes it.
    if (!filter.show_hidden && is_hidden_name(raw) && ignored != IgnoreMatch::Included) continue;

    TreeEntry& entry = seen.emplace_back();
    entry.name = std::string(raw);
    entry.symlink = symlink;
  }

  // Then each one's metadata, links followed, and the project's excludes, which need to know a
  // folder from a file.
  read_all_metadata(dfd, seen);
  ::closedir(dir);

  // Sorted as indices, then put in that order where they are: moving the entries themselves
  // through a merge sort, or into a second array, costs more than the comparisons.
  std::vector<uint32_t> order;
  order.reserve(seen.size());
  for (size_t i = 0; i < seen.size(); ++i)
    if (!path_filter_excludes(filter, seen[i].name, seen[i].is_dir)) order.push_back(static_cast<uint32_t>(i));
  std::stable_sort(order.begin(), order.end(), [&seen](uint32_t a, uint32_t b) {
    const TreeEntry &x = seen[a], &y = seen[b];
    if (x.is_dir != y.is_dir) return x.is_dir;
    return natural_compare(x.name, y.name) < 0;
  });
  size_t kept = order.size();
  // The excluded ones after the kept, so the order is a permutation of every entry.
  std::vector<bool> listed(seen.size(), false);
  for (uint32_t i : order) listed[i] = true;
  for (size_t i = 0; i < seen.size(); ++i)
    if (!listed[i]) order.push_back(static_cast<uint32_t>(i));
  // Position k takes the entry order[k]; each cycle of the permutation is walked once.
  for (size_t k = 0; k < order.size(); ++k) {
    if (order[k] == k) continue;
    TreeEntry held = std::move(seen[k]);
    size_t at = k;
    while (order[at] != k) {
      size_t from = order[at];
      seen[at] = std::move(seen[from]);
      order[at] = static_cast<uint32_t>(at);
      at = from;
    }
    seen[at] = std::move(held);
    order[at] = static_cast<uint32_t>(at);
  }
  seen.resize(kept);
  return seen;
}

}  // namespace uvo
