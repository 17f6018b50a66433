/*
 * Keeps shell scripts and run logs under one batch folder, in its `scripts` and `logs` trees, with
 * no state besides the disk. `resolve_batch_folder` comes first: it picks the folder and makes
 * both trees, and listing the logs fails when theirs is missing. Names from the caller go through
 * `clean_batch_name` before they become path components, and the writers then pass
 * `inside_folder`, which keeps links from carrying them elsewhere. The listings and
 * `read_batch_file` make the matching check on the way back, and the listings rebuild their
 * entries from file names, header comments and first lines.
 */
#include "core/batch/folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/rename/source.hpp"
#include "platform/atomic_write.hpp"
#include "platform/file_io.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

namespace uvo::batch {
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxReadBytes = 64ull << 20;  // scripts and logs are text; a bigger file is not one

// Decodes UTF-8 without failing: U8_NEXT moves `i` past each sequence and gives a negative value
// for an ill-formed one, which becomes U+FFFD. `clean_batch_name` later turns that character into
// '-', as it is neither letter nor digit.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t i = 0, n = static_cast<int32_t>(text.size());
  while (i < n) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

// Encodes the half-open range [from, to); callers keep `to` within the size, as nothing is checked
// here.
std::string from_code_points(const std::vector<char32_t>& cps, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) append_utf8(out, cps[i]);
  return out;
}

// Trims by the Unicode White_Space property, so a no-break space goes too. The text is decoded and
// encoded again, so ill-formed bytes come back as U+FFFD even when nothing is trimmed.
std::string trim_unicode(std::string_view text) {
  auto cps = code_points(text);
  size_t a = 0, b = cps.size();
  while (a < b && u_isUWhiteSpace(static_cast<UChar32>(cps[a]))) ++a;
  while (b > a && u_isUWhiteSpace(static_cast<UChar32>(cps[b - 1]))) --b;
  return from_code_points(cps, a, b);
}

// Returns a view into the argument, so the text behind it must outlive the result.
std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// Takes no '\n' away, unlike `trim_ascii`; the header reader hands it single lines.
std::string_view trim_leading(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
  return s;
}

// ASCII goes by a fixed list, which leaves out the separators '/' and '\\' and the shell's special
// characters other than space and parentheses. Beyond ASCII, letters and numbers of any script
// stay, so "ação" survives whole while an emoji does not.
bool keeps(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '(' ||
           c == ')' || c == '-' || c == '.' || c == '_';
  }
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The resolved form of a folder that may not exist yet in full.
fs::path resolved(const fs::path& p) {
  // When the disk cannot be asked, the path is only tidied as text: ".." is folded without looking
  // at links.
  std::error_code ec;
  auto r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// Compares component by component, so "/a/bc" is not within "/a/b" as a plain prefix test would
// say; the root counts as within itself. Nothing is folded or looked up, so both paths must be
// resolved alike or be free of "..".
bool lexically_within(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), re = root.end();
  auto i = p.begin(), ie = p.end();
  for (; r != re; ++r, ++i) {
    if (r->empty() && std::next(r) == re) break;  // a trailing separator of the root
    if (i == ie || *i != *r) return false;
  }
  return true;
}

// Links are followed, but only to places inside the batch folder.
bool link_escapes(const fs::path& real_root, const fs::path& p) {
  // `symlink_status` looks at the entry itself. An entry that is no link answers false here
  // whatever its path, so a walk has to test each level it descends through.
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(p, ec)) && !lexically_within(real_root, resolved(p));
}

// Creates `dir` with its parents, then checks that, links resolved, it still lies in `folder`.
// Checked before anything is made (a link must not carry the creation out) and again after.
Result<fs::path> inside_folder(const fs::path& folder, const fs::path& dir) {
  // The batch folder may itself be reached through a link; resolving both sides keeps such a
  // folder from looking foreign to its own files.
  const fs::path root = resolved(folder);
  if (!lexically_within(root, resolved(dir))) return fail("batch.outside", "the file is not in the batch folder");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(IoError::from_errno(ec.value()));
  if (!lexically_within(root, resolved(dir))) return fail("batch.outside", "the file is not in the batch folder");
  return dir;
}

// A write may take only part of the content, so the loop drops what was taken and goes on; a call
// interrupted by a signal is repeated.
Result<void> write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last());
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Milliseconds since 1970, 0 standing for unknown: a failed stat, a time before 1970 or exactly
// its start. 1 s and 500000000 ns give 1 * 1000 + 500 = 1500. Links are followed, so the time is
// the target's.
uint64_t modified_ms(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  if (st.st_mtim.tv_sec < 0 || (st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0)) return 0;
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// For the listings, where one unreadable file must not fail the whole list: its entry stays, with
// empty text.
std::string read_text_or_empty(const fs::path& p) {
  auto bytes = read_regular_file(p, kMaxReadBytes);
  return bytes ? *bytes : std::string();
}

}  // namespace

// Trims as `resolve_batch_folder` does, so both agree that a blank setting means the default
// folder.
bool is_default_folder(const std::optional<std::string>& custom) {
  return !custom || trim_unicode(*custom).empty();
}

// Blank text gives the default under the data folder, a leading "~" the home folder, and other
// text is taken as a path as it stands. "~name" is not expanded, nor is "~/x" when the home folder
// is unknown.
Result<fs::path> resolve_batch_folder(const std::optional<std::string>& custom, const BatchPlaces& places) {
  fs::path folder;
  std::string text = custom ? trim_unicode(*custom) : std::string();
  if (text.empty()) {
    if (!places.data) return fail("io", places.data.error().text());
    folder = *places.data / "Batches";
  } else if (text[0] == '~' && (text.size() == 1 || text[1] == '/' || text[1] == '\\') && places.home) {
    // Skips all separators after "~": joining a path with an absolute one discards the left side,
    // so "~//x" must add "x" and not "/x" to the home folder.
    size_t at = 1;
    while (at < text.size() && (text[at] == '/' || text[at] == '\\')) ++at;
    folder = at < text.size() ? *places.home / text.substr(at) : *places.home;
  } else {
    folder = text;
  }
  std::error_code ec;
  fs::create_directories(folder / "scripts", ec);
  if (ec) return fail(IoError::from_errno(ec.value()));
  fs::create_directories(folder / "logs", ec);
  if (ec) return fail(IoError::from_errno(ec.value()));
  return folder;
}

// Makes one path component from free text. "../a:b" becomes "..-a-b" and, with the ends stripped,
// "a-b". Stripping leading dots also rules out "..", and hidden names. Text with nothing left
// gives "lote", so the result is never empty; the length is cut to 80 code points, not bytes.
std::string clean_batch_name(std::string_view text) {
  auto cps = code_points(trim_unicode(text));
  for (auto& c : cps)
    if (!keeps(c)) c = U'-';
  size_t a = 0, b = cps.size();
  auto strip = [](char32_t c) { return c == U' ' || c == U'-' || c == U'.'; };
  while (a < b && strip(cps[a])) ++a;
  while (b > a && strip(cps[b - 1])) --b;
  if (a == b) return "lote";
  return from_code_points(cps, a, std::min(b, a + 80));
}

// `rel` may name subfolders with either separator; each part is cleaned by itself, so the
// separators between parts survive.
Result<fs::path> save_batch_script(const fs::path& folder, std::string_view rel, std::string_view content,
                                   bool overwrite) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Runs one step past the end so that the last part is closed like the others. Blank parts are
  // dropped: "/a//b" gives "a" and "b", and a leading separator does not make the path absolute.
  for (size_t i = 0; i <= rel.size(); ++i) {
    if (i == rel.size() || rel[i] == '/' || rel[i] == '\\') {
      auto part = rel.substr(start, i - start);
      if (!trim_unicode(part).empty()) parts.push_back(part);
      start = i + 1;
    }
  }
  if (parts.empty()) return fail("batch.name", "the batch has no name");
  fs::path dir = folder / "scripts";
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // Refused before cleaning, which would turn ".." into "lote" and quietly save the script in a
    // folder nobody asked for.
    if (parts[i] == "." || parts[i] == "..") return fail("batch.name", "a folder of the name points outside");
    dir /= clean_batch_name(parts[i]);
  }
  std::string_view last = parts.back();
  // The ending is put back after cleaning, so "build" and "build.sh" name the same file and the 80
  // code points do not cut it off. A bare ".sh" leaves nothing and is saved as "lote.sh".
  if (last.size() > 2 && last.ends_with(".sh")) last.remove_suffix(3);
  fs::path file = dir / (clean_batch_name(last) + ".sh");
  auto made = inside_folder(folder, dir);
  if (!made) return std::unexpected(made.error());
  std::error_code ec;
  // Asks about the name itself, not a link's target, so a dangling link also counts as an existing
  // batch.
  if (!overwrite && fs::symlink_status(file, ec).type() != fs::file_type::not_found && !ec)
    return fail("fs.exists", "a batch with this name exists", path_to_utf8_lossy(file));
  std::string body(content);
  if (body.empty() || body.back() != '\n') body += '\n';
  // The rename puts a new file in place: a link of that name is replaced, never followed.
  auto temp = file;
  // The temporary file lies in the same folder, and since its name no longer ends in ".sh",
  // `list_batch_scripts` passes over one left behind.
  temp += ".uvo-tmp";
  auto written = write_file_atomically(file, body, temp);
  if (!written) return fail(written.error());
  return file;
}

// One file per run, "<stamp>__<place>.log" in the script's folder; `list_batch_logs` splits the
// name at "__" again.
Result<fs::path> write_batch_log(const fs::path& folder, std::string_view script, std::string_view place,
                                 std::string_view stamp, std::string_view content) {
  auto dir = inside_folder(folder, folder / "logs" / clean_batch_name(script));
  if (!dir) return std::unexpected(dir.error());
  std::string base = clean_batch_name(stamp) + "__" + clean_batch_name(place);
  for (uint64_t n = 1;; ++n) {
    // Taken names get "-2", "-3" and so on. The number follows the place, so the listing shows it
    // as part of the place.
    fs::path file = *dir / (n == 1 ? base + ".log" : base + "-" + std::to_string(n) + ".log");
    // O_EXCL: the name is taken only when this call made the file, so two writers never share one.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(IoError::last());
    }
    auto done = write_all(fd, content);
    ::close(fd);
    if (!done) return std::unexpected(done.error());
    return file;
  }
}

// Adds to one log shared by several calls, made on first use. A name without "__" is listed as a
// stamp with an empty place.
Result<fs::path> append_batch_log(const fs::path& folder, std::string_view script, std::string_view name,
                                  std::string_view content) {
  auto dir = inside_folder(folder, folder / "logs" / clean_batch_name(script));
  if (!dir) return std::unexpected(dir.error());
  fs::path file = *dir / (clean_batch_name(name) + ".log");
  // Opened without waiting: a FIFO of that name would hold every later append behind this one.
  auto opened = open_regular_write(file, O_CREAT | O_APPEND);
  if (!opened) return fail(IoError::with_text(path_to_utf8_lossy(file) + ": " + opened.error().text()));
  int fd = *opened;
  auto done = write_all(fd, content);
  ::close(fd);
  if (!done) return std::unexpected(done.error());
  return file;
}

// Reads only the comment block at the top: blank lines are passed over, a "#!" line counts as a
// comment, and the first command ends the search. The earliest line with a matching key wins,
// whatever the order of `keys`.
std::optional<std::string> read_header_value(std::string_view text, std::initializer_list<std::string_view> keys) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    at = end + 1;
    std::string_view lead = trim_leading(line);
    if (lead.starts_with('#')) {
      std::string_view body = trim_ascii(lead.substr(1));
      for (auto key : keys) {
        if (!body.starts_with(key)) continue;
        // Only blanks may stand between key and colon: "# name : Backup" gives "Backup", while "#
        // names: x" does not match "name". A key with nothing after the colon gives an empty
        // string, not nullopt.
        std::string_view rest = trim_leading(body.substr(key.size()));
        if (rest.starts_with(':')) return std::string(trim_ascii(rest.substr(1)));
      }
    } else if (!trim_ascii(line).empty()) {
      break;
    }
    if (end == text.size()) break;
  }
  return std::nullopt;
}

// Judges the text of the path alone. ".." has to be refused first, because `lexically_within` does
// not fold it and would accept "<folder>/../x".
bool batch_path_allowed(const fs::path& folder, const fs::path& path) {
  for (const auto& part : path)
    if (part == "..") return false;
  if (!path.is_absolute()) return false;
  return lexically_within(folder, path);
}

Result<std::string> read_batch_file(const fs::path& folder, const fs::path& path) {
  if (!batch_path_allowed(folder, path)) return fail("batch.outside", "the file is not in the batch folder");
  // A link inside the folder that points out of it is refused like a path outside.
  std::error_code ec;
  // `canonical` needs the file to exist, so a missing one is reported as an I/O error. The read
  // below uses this resolved path, the one that was checked.
  auto real = fs::canonical(path, ec);
  if (ec) return fail(IoError::from_errno(ec.value()));
  if (!lexically_within(resolved(folder), real)) return fail("batch.outside", "the file is not in the batch folder");
  auto bytes = read_regular_file(real, kMaxReadBytes);
  if (!bytes) return fail(bytes.error());
  return utf8_lossy(*bytes);
}

// Counts lines that are neither blank nor comments, a last line without '\n' included:
// "#!/bin/sh\n\nls\ncd /tmp" gives 2. A command continued over two lines counts twice.
uint64_t count_command_lines(std::string_view text) {
  uint64_t n = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    auto line = trim_ascii(text.substr(at, end - at));
    if (!line.empty() && line.front() != '#') ++n;
    at = end + 1;
  }
  return n;
}

std::vector<ScriptEntry> list_batch_scripts(const fs::path& folder) {
  const fs::path root = folder / "scripts";
  const fs::path real_root = resolved(folder);
  std::vector<std::pair<std::string, ScriptEntry>> found;
  // The scripts folder itself linked out of the batch folder lists nothing, as with the logs.
  if (link_escapes(real_root, root)) return {};
  // A stack of folders with their depth, the scripts folder at 0; the order of the walk does not
  // matter much, as the result is sorted.
  std::vector<std::pair<fs::path, int>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [dir, depth] = stack.back();
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    // A folder that cannot be opened is left out and the others are still listed.
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::path p = it->path();
      std::error_code sec;
      // Follows links, so a linked folder within the batch folder is walked as well.
      auto status = fs::status(p, sec);
      bool is_dir = !sec && status.type() == fs::file_type::directory;
      if (link_escapes(real_root, p)) continue;
      if (is_dir) {
        // Folders down to depth 6 are read. The limit also ends the walk when a link leads back to
        // a folder above it.
        if (depth < 6) stack.push_back({p, depth + 1});
        continue;
      }
      std::string file = p.filename().string();
      auto dot = file.rfind('.');
      if (file == ".." || dot == std::string::npos || dot == 0 || file.substr(dot + 1) != "sh") continue;
      std::string bytes = read_text_or_empty(p);
      // A script that is not valid UTF-8 is still listed, but by its file name and with 0 command
      // lines.
      std::string text = is_valid_utf8(bytes) ? bytes : std::string();
      ScriptEntry e;
      e.path = path_to_utf8_lossy(p);
      std::string rel = path_to_utf8_lossy(p.lexically_relative(root));
      std::replace(rel.begin(), rel.end(), '\\', '/');
      e.rel = rel;
      auto name = read_header_value(text, {"nome", "name"});
      e.name = name && !name->empty() ? *name : path_to_utf8_lossy(p.stem());
      e.description = read_header_value(text, {"descrição", "descricao", "description"}).value_or("");
      e.lines = count_command_lines(text);
      e.modified = modified_ms(p);
      // The lower-case path is kept beside the entry as the sort key, so it is computed once per
      // script and not at each comparison.
      found.emplace_back(rename::unicode_lower(e.rel), std::move(e));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ScriptEntry> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Reads exactly two levels, a folder per script and the logs in it. A `logs` folder that cannot be
// opened is an error, while the scripts listing gives an empty list in that case.
Result<std::vector<LogEntry>> list_batch_logs(const fs::path& folder, uint64_t limit) {
  const fs::path root = folder / "logs";
  const fs::path real_root = resolved(folder);
  std::vector<LogEntry> out;
  if (link_escapes(real_root, root)) return out;
  std::error_code ec;
  fs::directory_iterator top(root, ec), end;
  if (ec) return fail(IoError::from_errno(ec.value()));
  for (; top != end; top.increment(ec)) {
    if (ec) break;
    if (link_escapes(real_root, top->path())) continue;
    std::error_code sec;
    fs::directory_iterator inner(top->path(), sec);
    // Plain files lying directly in `logs` end up here too, as they cannot be opened as folders.
    if (sec) continue;
    std::string script = path_to_utf8_lossy(top->path().filename());
    for (; inner != end; inner.increment(sec)) {
      if (sec) break;
      const fs::path p = inner->path();
      if (p.extension() != ".log" || p.stem().empty() || link_escapes(real_root, p)) continue;
      LogEntry e;
      e.path = path_to_utf8_lossy(p);
      e.script = script;
      std::string stem = path_to_utf8_lossy(p.stem());
      // "10-30__site" gives the stamp "10-30" and the place "site"; without "__" the whole stem is
      // the stamp.
      auto sep = stem.find("__");
      e.stamp = sep == std::string::npos ? stem : stem.substr(0, sep);
      e.place = sep == std::string::npos ? "" : stem.substr(sep + 2);
      std::string text = utf8_lossy(read_text_or_empty(p));
      std::string_view first(text);
      first = first.substr(0, first.find('\n'));
      if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
      e.summary = std::string(first);
      e.modified = modified_ms(p);
      std::error_code zec;
      auto size = inner->file_size(zec);
      e.size = zec ? 0 : size;
      out.push_back(std::move(e));
    }
  }
  // Newest first, so logs of unknown time (0) come last. The limit can only be applied after every
  // log was visited, since the folders are not read in order of time.
  std::stable_sort(out.begin(), out.end(), [](const LogEntry& a, const LogEntry& b) { return a.modified > b.modified; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace uvo::batch
