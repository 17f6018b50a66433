#include "core/ssh/search.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "core/search/excerpt.hpp"
#include "core/search/file_search.hpp"
#include "core/search/line_matcher.hpp"
#include "core/search/search_batch.hpp"
#include "core/sftp/sftp.hpp"
#include "core/ssh/exec.hpp"
#include "core/ssh/remote_output.hpp"
#include "core/text/shell_quote.hpp"
#include "platform/utf8.hpp"

namespace uvo {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kWalkDefaultLimit = 8u << 20;
constexpr size_t kMatchesPerFile = 1000;
constexpr size_t kMaxGrepLine = FileSearchLimits{}.max_line_bytes;

bool is_unicode_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_unicode_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_unicode_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string strip_trailing_slashes(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  return std::string(root);
}

std::optional<GlobSet> set_of(const std::vector<std::string>& globs, bool seen) {
  if (!seen) return std::nullopt;
  return build_glob_set(globs);
}

// What one part of the task has found so far, gathered into the batch records of the local
// search and sent as often as it sends them. Lines come file by file (grep and ripgrep print a
// file's lines together).
class MatchBatch {
 public:
  MatchBatch(const RemoteFind& job, const std::atomic<bool>& cancel, const BatchSink& send)
      : batch_("ssh://" + job.connection),
        cancel_(cancel),
        send_(send),
        max_(job.request.max_results == 0 ? 1 : job.request.max_results) {}

  // `path` is the server's, `line` counts from 1, the excerpt's text is valid UTF-8. Whether the
  // search may go on.
  bool add(std::string_view path, uint64_t line, const LineExcerpt& excerpt) {
    if (path != last_path_) {
      last_path_ = path;
      files_.insert(last_path_);
    }
    batch_.add(path, line, excerpt);
    ++count_;
    flush_if_due();
    if (count_ >= max_) {
      truncated_ = true;
      return false;
    }
    return !cancel_.load(std::memory_order_relaxed);
  }

  // Sends what is gathered once its time has come; how long until the next time, when
  // something waits for it.
  std::chrono::milliseconds flush_if_due() {
    auto now = Clock::now();
    if (now >= due_) flush();
    if (batch_.empty()) return kIdleWait;
    return std::chrono::ceil<std::chrono::milliseconds>(due_ - now);
  }

  void flush() {
    if (!batch_.empty()) send_(batch_.take());
    auto now = Clock::now();
    due_ = now + batch_interval(now - started_);
  }

  void drop() { batch_.clear(); }

  SearchCounts counts() const {
    SearchCounts c;
    c.files = files_.size();
    c.lines = std::min(count_, max_);
    c.truncated = truncated_;
    c.cancelled = cancel_.load();
    return c;
  }

 private:
  static constexpr auto kIdleWait = std::chrono::milliseconds(100);

  StreamedBatch batch_;
  const std::atomic<bool>& cancel_;
  const BatchSink& send_;
  uint64_t max_;
  uint64_t count_ = 0;
  bool truncated_ = false;
  std::string last_path_;
  std::unordered_set<std::string> files_;
  Clock::time_point started_ = Clock::now();
  Clock::time_point due_ = started_ + batch_interval({});
};

// The shown part of a line that matches, or nothing.
std::optional<LineExcerpt> matching_excerpt(const LineMatcher& matcher, LineMatcher::Scratch& scratch,
                                           std::string_view text) {
  std::vector<RegexSpan> spans = matcher.spans(text, scratch);
  if (spans.empty()) return std::nullopt;
  return line_excerpt(text, spans);
}

enum class GrepOutcome { Completed, PcreRejected, Unusable, Missing, NotFolder, NotEntered };

// The statuses a root's part of the command ends with beyond grep's own: the body's 1 says that
// something below the root could not be read, these that the root itself could not be searched.
constexpr uint32_t kNotFolderStatus = 123, kMissingStatus = 124, kNotEnteredStatus = 125;

// What was not searched below one root: counted, the first few kept.
struct Unread {
  uint64_t count = 0;
  std::vector<std::string> samples;
  void add(std::string sample) {
    ++count;
    if (samples.size() < kUnsearchedSamples) samples.push_back(utf8_lossy(sample.substr(0, 300)));
  }
};

struct RootOutcome {
  GrepOutcome outcome = GrepOutcome::Completed;
  Unread unread;
};

struct Searching {
  const RemoteFind& job;
  const MaskFilter& filter;
  const LineMatcher& matcher;
  LineMatcher::Scratch scratch;
  MatchBatch& batch;
  const std::atomic<bool>& cancel;
};

// A root's end from its status and the messages its search wrote: 0 is a clean search, 1 one that
// could not read everything (each message names what), a search that wrote matches and then
// ended otherwise did not finish either.
RootOutcome outcome_of(std::string_view mode, bool output_seen, std::optional<uint32_t> status, Unread messages) {
  RootOutcome end;
  if (status == kMissingStatus) end.outcome = GrepOutcome::Missing;
  else if (status == kNotFolderStatus) end.outcome = GrepOutcome::NotFolder;
  else if (status == kNotEnteredStatus) end.outcome = GrepOutcome::NotEntered;
  if (end.outcome != GrepOutcome::Completed) return end;
  if (status == 0u) return end;
  if (status == 1u || output_seen) {
    end.unread = std::move(messages);
    if (end.unread.count == 0)
      end.unread.add(status ? "the search on the server ended with status " + std::to_string(*status)
                            : std::string("the search on the server stopped before its end"));
    return end;
  }
  end.outcome = status == 2u && mode == "-P" ? GrepOutcome::PcreRejected : GrepOutcome::Unusable;
  return end;
}

// One command for all the roots; their lines go into the batch as they arrive, and each root's
// part ends with a mark line carrying its status, on both streams. The outcome of each root, in
// root order; a run stopped by the batch leaves the rest Completed (nothing more is wanted).
SshResult<std::vector<RootOutcome>> run_grep(SshConnection& handle, Searching& s, std::string_view mode,
                                             const std::vector<std::string>& roots) {
  // Each root's status and whether it wrote matches, read as it ends; its messages come on the
  // other stream, which may still be on its way, so the outcomes are told at the command's end.
  struct Ended {
    std::optional<uint32_t> status;
    bool output_seen;
  };
  std::vector<Ended> outcomes;
  std::string buffer;
  bool output_seen = false, stop = false;
  // The messages of grep, ripgrep and find, one a line, each a file or folder they could not
  // read; a mark line ends a root's. Only the first bytes of a line are kept.
  std::vector<Unread> messages(roots.size() + 1);
  size_t message_root = 0;
  std::string message;
  auto take_message_bytes = [&](std::string_view bytes) {
    for (char c : bytes) {
      if (c != '\n') {
        if (message.size() < 1024) message += c;
        continue;
      }
      if (message.size() > 1 && message[0] == '\0' && std::string_view(message).substr(1).starts_with(kRootMark)) {
        if (message_root < roots.size()) ++message_root;
      } else if (!message.empty() && message.find(": warning: ") == std::string::npos) {
        // A warning (grep's about a pattern's stray backslash) stops no file from being read.
        messages[message_root].add(std::string(trim(message)));
      }
      message.clear();
    }
  };
  auto handle_line = [&](std::string_view line) {
    if (outcomes.size() >= roots.size()) return true;
    size_t nul = line.find('\0');
    if (nul == 0 && line.substr(1).starts_with(kRootMark)) {
      std::string_view status = line.substr(1 + kRootMark.size());
      if (status.ends_with('\n')) status.remove_suffix(1);
      auto code = read_decimal(status);
      outcomes.push_back({code ? std::optional<uint32_t>(uint32_t(*code)) : std::nullopt, output_seen});
      output_seen = false;
      return true;
    }
    output_seen = true;
    if (nul == std::string_view::npos) return true;
    std::string base = strip_trailing_slashes(roots[outcomes.size()]);
    std::string_view name = line.substr(0, nul);
    if (name.starts_with("./")) name.remove_prefix(2);
    // The name's own bytes: a hit is opened by it.
    std::string rel_to_root(name);
    std::string rest = utf8_lossy(line.substr(nul + 1));
    size_t colon = rest.find(':');
    if (colon == std::string::npos) return true;
    auto number = read_decimal(std::string_view(rest).substr(0, colon));
    if (!number) return true;
    std::string path = base == "/" ? "/" + rel_to_root : base + "/" + rel_to_root;
    std::string rel = relative_to_roots(s.job.paths, path);
    if (!grep_post_filter_allows(s.filter, utf8_lossy(rel))) return true;
    auto excerpt = matching_excerpt(s.matcher, s.scratch, std::string_view(rest).substr(colon + 1));
    if (!excerpt) return true;
    return s.batch.add(path, *number, *excerpt);
  };
  ExecFeed feed;
  feed.close_input = true;
  feed.cancel = &s.cancel;
  feed.on_idle = [&] { return s.batch.flush_if_due(); };
  size_t scanned = 0;     // the unfinished line before this offset holds no line feed
  bool cutting = false;   // the rest of an over-long line is dropped up to its line feed
  feed.on_data = [&](std::string_view bytes, bool is_stderr) {
    if (is_stderr) {
      take_message_bytes(bytes);
      return true;
    }
    if (cutting) {
      size_t nl = bytes.find('\n');
      if (nl == std::string_view::npos) return true;
      cutting = false;
      bytes.remove_prefix(nl + 1);
    }
    buffer.append(bytes);
    size_t start = 0;
    while (true) {
      size_t nl = buffer.find('\n', std::max(start, scanned));
      if (nl == std::string::npos) break;
      bool go_on = handle_line(std::string_view(buffer).substr(start, nl + 1 - start));
      start = nl + 1;
      if (!go_on) {
        stop = true;
        return false;
      }
    }
    buffer.erase(0, start);
    scanned = buffer.size();
    if (buffer.size() > kMaxGrepLine) {
      // As a file on this computer: a line is searched in its first bytes only.
      buffer.resize(kMaxGrepLine);
      bool go_on = handle_line(buffer);
      buffer.clear();
      scanned = 0;
      cutting = true;
      if (!go_on) {
        stop = true;
        return false;
      }
    }
    return true;
  };
  auto ended = ssh_exec_feed(handle, remote_grep_command(mode, roots, s.job.request, s.filter), std::move(feed));
  if (!ended) return std::unexpected(ended.error());
  take_message_bytes("\n");
  std::vector<RootOutcome> ends;
  for (size_t i = 0; i < outcomes.size(); ++i)
    ends.push_back(outcome_of(mode, outcomes[i].output_seen, outcomes[i].status, std::move(messages[i])));
  // The roots whose mark never came: the whole command's status speaks for the first of them.
  if (ends.size() < roots.size() && !stop && !ended->stopped) {
    size_t at = ends.size();
    ends.push_back(outcome_of(mode, output_seen, ended->exit, std::move(messages[at])));
  }
  while (ends.size() < roots.size())
    ends.push_back({stop || ended->stopped ? GrepOutcome::Completed : GrepOutcome::Unusable, {}});
  return ends;
}

// The searcher of the local find run over bytes held in memory: the same decoding, binary test
// and line handling as for a file on this computer.
FileSearchEnd search_bytes(std::string_view bytes, const LineMatcher& matcher,
                           LineMatcher::Scratch& scratch, const MatchingLineFn& on_line) {
  int fd = ::memfd_create("uvo-remote-search", MFD_CLOEXEC);
  if (fd < 0) return FileSearchEnd::Failed;
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n <= 0) {
      ::close(fd);
      return FileSearchEnd::Failed;
    }
    at += size_t(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  FileSearchEnd end = search_file(fd, matcher, scratch, on_line);
  ::close(fd);
  return end;
}

bool name_before(const sftp::RemoteEntry& a, const sftp::RemoteEntry& b) { return a.name < b.name; }

// The name of what a walk could not read, as grep names it: from its root.
std::string unread_name(const std::string& root, const std::string& path, const SshError& error) {
  std::string base = strip_trailing_slashes(root);
  std::string_view rel = path;
  if (rel.size() > base.size() && rel.starts_with(base)) rel.remove_prefix(base == "/" ? 1 : base.size() + 1);
  return "./" + std::string(rel) + ": " + ssh_error_text(error);
}

// The walk of one root over SFTP; false when the batch asked to stop or the job was cancelled.
// What it could not list or read goes into `unread`; a root it cannot list at all is `root_error`.
bool remote_walk_search(sftp::Sftp& files, Searching& s, const PathFilter& names, const std::string& root,
                        Unread& unread, std::string& root_error) {
  const FindRequest& request = s.job.request;
  uint64_t limit = request.max_file_size.value_or(kWalkDefaultLimit);
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string folder = std::move(stack.back());
    stack.pop_back();
    auto listed = sftp::sftp_read_dir(files, folder);
    if (!listed) {
      if (folder == root) root_error = "could not be listed: " + ssh_error_text(listed.error());
      else unread.add(unread_name(root, folder, listed.error()));
      continue;
    }
    std::stable_sort(listed->begin(), listed->end(), name_before);
    for (const auto& entry : *listed) {
      if (s.cancel.load()) return false;
      if (entry.name == ".git") continue;
      if (!request.filters.show_hidden && entry.name.starts_with('.')) continue;
      if (path_filter_excludes(names, entry.name, entry.is_dir)) continue;
      if (entry.is_dir) {
        if (!entry.is_link) stack.push_back(entry.path);
        continue;
      }
      if (!entry.is_file || entry.size > limit) continue;
      if (!path_filter_allows(s.filter, relative_to_roots(s.job.paths, entry.path))) continue;
      auto read = sftp::sftp_read_capped(files, entry.path, limit);
      if (!read) {
        unread.add(unread_name(root, entry.path, read.error()));
        continue;
      }
      if (read->large) continue;
      std::vector<std::pair<uint64_t, LineExcerpt>> found;
      auto collect_file_matches = [&](uint64_t number, std::string_view line, const std::vector<RegexSpan>& spans) {
        found.emplace_back(number, line_excerpt(line, spans));
        return found.size() < kMatchesPerFile;
      };
      search_bytes(read->bytes, s.matcher, s.scratch, collect_file_matches);
      read->bytes = {};
      for (const auto& [number, excerpt] : found)
        if (!s.batch.add(entry.path, number, excerpt)) return false;
      s.batch.flush_if_due();
    }
  }
  return true;
}

}  // namespace

MaskFilter build_mask_filter(const std::vector<std::string>& masks) {
  MaskFilter f;
  std::vector<std::string> include, exclude, post_exclude, includes_args;
  std::vector<std::pair<std::string, bool>> positive;  // body, holds "/"
  bool negative_seen = false, negative_slash_seen = false;
  for (const std::string& raw : masks) {
    std::string_view mask = trim(raw);
    if (mask.empty()) continue;
    bool negative = mask.front() == '-' || mask.front() == '!';
    std::string_view body = negative ? mask.substr(1) : mask;
    bool folder_only = body.ends_with('/');
    while (body.ends_with('/')) body.remove_suffix(1);
    if (body.empty()) continue;
    std::string b(body);
    bool slash = b.find('/') != std::string::npos;
    if (!negative) {
      positive.emplace_back(b, slash);
      continue;
    }
    negative_seen = true;
    if (!slash) {
      exclude.push_back("**/" + b);
      exclude.push_back("**/" + b + "/**");
      f.grep_args.push_back("--exclude-dir=" + b);
      if (!folder_only) f.grep_args.push_back("--exclude=" + b);
    } else {
      negative_slash_seen = true;
      for (auto* list : {&exclude, &post_exclude}) {
        list->push_back(b);
        list->push_back(b + "/**");
      }
    }
  }
  bool any_slash = std::any_of(positive.begin(), positive.end(), [](const auto& p) { return p.second; });
  for (const auto& [body, slash] : positive) {
    include.push_back(slash ? body : "**/" + body);
    if (!any_slash) f.grep_args.push_back("--include=" + body);
  }
  f.include = set_of(include, !positive.empty());
  f.exclude = set_of(exclude, negative_seen);
  f.post_exclude = set_of(post_exclude, negative_slash_seen);
  if (any_slash) f.post_include = f.include;
  return f;
}

bool grep_post_filter_allows(const MaskFilter& f, std::string_view rel) {
  return (!f.post_include || f.post_include->matches(rel)) && (!f.post_exclude || !f.post_exclude->matches(rel));
}

bool path_filter_allows(const MaskFilter& f, std::string_view rel) {
  return (!f.include || f.include->matches(rel)) && (!f.exclude || !f.exclude->matches(rel));
}

std::string relative_to_roots(const std::vector<std::string>& roots, std::string_view path) {
  for (const std::string& root : roots) {
    std::string_view r = root;
    while (!r.empty() && r.back() == '/') r.remove_suffix(1);
    if (path.size() > r.size() && path.starts_with(r) && path[r.size()] == '/')
      return std::string(path.substr(r.size() + 1));
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  return std::string(path);
}

std::vector<std::string> grep_arguments(std::string_view mode, const FindRequest& request,
                                        const MaskFilter& filter) {
  std::vector<std::string> args{"-rnIHZ", std::string(mode)};
  if (!request.pattern.case_sensitive) args.push_back("-i");
  if (request.pattern.whole_word) args.push_back("-w");
  for (const auto& a : filter.grep_args)
    if (a.starts_with("--include=")) args.push_back(a);
  args.push_back("--exclude-dir=.git");
  if (!request.filters.show_hidden) {
    // Not ".*": find names the entries "./name", and that whole name would match it.
    args.push_back("--exclude-dir=.[!/]*");
    args.push_back("--exclude=.[!/]*");
  }
  for (const auto& e : request.filters.folder_excludes) args.push_back("--exclude-dir=" + e);
  for (const auto& e : request.filters.file_excludes) args.push_back("--exclude=" + e);
  for (const auto& a : filter.grep_args)
    if (!a.starts_with("--include=")) args.push_back(a);
  args.push_back("-e");
  args.push_back(request.pattern.pattern);
  return args;
}

namespace {

// A glob that grep (fnmatch on a name) and ripgrep (a gitignore line) read alike.
bool plain_glob(std::string_view glob) {
  if (glob.empty() || glob.starts_with('!')) return false;
  return glob.find_first_of("/\\{}") == std::string_view::npos && glob.find("**") == std::string_view::npos;
}

bool ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::optional<RipgrepPlan> ripgrep_plan(std::string_view mode, const FindRequest& request, const MaskFilter& filter) {
  // Literal text only: the expression dialects differ. A case-insensitive pattern beyond ASCII
  // folds by the server's locale in grep, so grep keeps it.
  if (mode != "-F") return std::nullopt;
  if (!request.pattern.case_sensitive && !ascii(request.pattern.pattern)) return std::nullopt;
  std::vector<std::string> includes, negative_dirs, negative_files;
  for (const auto& a : filter.grep_args) {
    auto take = [&](std::string_view option, std::vector<std::string>& into) {
      if (!a.starts_with(option)) return false;
      into.push_back(a.substr(option.size()));
      return true;
    };
    if (!take("--include=", includes) && !take("--exclude-dir=", negative_dirs)) take("--exclude=", negative_files);
  }
  const std::vector<std::string>* lists[] = {&includes, &negative_dirs, &negative_files,
                                             &request.filters.folder_excludes, &request.filters.file_excludes};
  for (const auto* list : lists)
    for (const auto& g : *list)
      if (!plain_glob(g)) return std::nullopt;

  RipgrepPlan plan;
  // No configuration or ignore files of the server's, no Unicode folding or word rules (grep's
  // C locale), no transcoding of files with a byte-order mark (grep reads their bytes).
  plan.args = {"--no-config", "--no-ignore", "-nH", "--null", "--no-heading",
               "--color", "never", "--encoding", "none", "--no-unicode", "-F"};
  if (!request.pattern.case_sensitive) plan.args.push_back("-i");
  if (request.pattern.whole_word) plan.args.push_back("-w");
  plan.link_args = plan.args;
  if (request.filters.show_hidden) plan.args.push_back("--hidden");
  // Later globs win, as grep's later options do; a glob that lets a file in also lets it past
  // the hidden rule, so hidden names are shut out by a glob of their own.
  auto glob = [&](std::string g) {
    plan.args.push_back("-g");
    plan.args.push_back(std::move(g));
  };
  for (const auto& i : includes) glob(i);
  const auto& file_excludes = request.filters.file_excludes;
  if (!includes.empty()) {
    // grep's --exclude leaves folders of that name alone: they are let in again.
    for (const auto& e : file_excludes) {
      glob("!" + e);
      glob(e + "/");
    }
  } else {
    // Without globs that let files in, a glob that lets a folder in would shut every file out:
    // the same two rules go in an ignore file, which ranks below the globs.
    for (const auto& e : file_excludes) {
      plan.ignore_lines.push_back(e);
      plan.ignore_lines.push_back("!" + e + "/");
    }
  }
  glob("!.git/");
  if (!request.filters.show_hidden) glob("!.*");
  for (const auto& f : request.filters.folder_excludes) glob("!" + f + "/");
  for (const auto& d : negative_dirs) glob("!" + d + "/");
  for (const auto& f : negative_files) glob("!" + f);

  // grep reads the links to files at the root, named by find; ripgrep's walk passes them by.
  auto test = [&](std::initializer_list<std::string> words) { plan.link_tests.insert(plan.link_tests.end(), words); };
  if (!request.filters.show_hidden) test({"!", "-name", ".*"});
  if (!includes.empty()) {
    test({"("});
    for (size_t i = 0; i < includes.size(); ++i) {
      if (i) test({"-o"});
      test({"-name", includes[i]});
    }
    test({")"});
  }
  for (const auto& e : file_excludes) test({"!", "-name", e});
  for (const auto& f : negative_files) test({"!", "-name", f});
  return plan;
}

std::string remote_grep_command(std::string_view mode, const std::vector<std::string>& roots,
                                const FindRequest& request, const MaskFilter& filter) {
  // grep tests its exclusions against the names it is given, so a root inside a hidden folder
  // would be dropped whole: it is entered first and its entries are named by find, in batches
  // (no argument limit, linear). Links to folders are left out there as grep -r leaves them
  // out below. Only files, folders and links to files are named: grep reads a FIFO it is given
  // by name and would wait on it for ever (-D skip is GNU's alone). A first run on /dev/null
  // keeps grep's own status (a -P it lacks) apart from find's, which only says that some batch
  // found nothing. Each batch's grep is wrapped so that its "no match" (1) is success and only
  // its errors (2: a file or folder it could not read, named on its error stream) make find's
  // status 1: the root's part ends with 1 when something below it was not searched.
  std::string pattern = " -e " + shell_quote(request.pattern.pattern) + " -- ";
  std::vector<std::string> args = grep_arguments(mode, request, filter);
  args.pop_back();
  args.pop_back();
  std::string grep = "grep " + quoted_command_line(args) + pattern;
  auto batches = [](const std::string& tool) { return "sh -c " + shell_quote(tool + "\"$@\"; [ $? -le 1 ]") + " sh {} +"; };
  std::string body = grep + "/dev/null 2>/dev/null; s=$?; [ $s -gt 1 ] && exit $s; exec find . -mindepth 1 -maxdepth 1 "
                     "\\( -type f -o -type d -o -type l -exec test -f {} \\; \\) -exec " + batches(grep);
  if (auto plan = ripgrep_plan(mode, request, filter)) {
    // ripgrep where the server has one that takes these options: it walks the root itself.
    std::string rg = "rg " + quoted_command_line(plan->args);
    std::string feed;
    if (!plan->ignore_lines.empty()) {
      feed = "printf '%s\\n' " + quoted_command_line(plan->ignore_lines) + " | ";
      rg += " --ignore-file /dev/stdin";
    }
    std::string links = "find . -mindepth 1 -maxdepth 1 -type l " +
                        (plan->link_tests.empty() ? std::string() : quoted_command_line(plan->link_tests) + " ") +
                        "-exec test -f {} \\; -exec " + batches("rg " + quoted_command_line(plan->link_args) + pattern);
    // ripgrep's 2 is an error met while searching (it goes on past it): as grep's, the root's 1.
    body = "if command -v rg >/dev/null 2>&1 && { rg --no-config --no-unicode --encoding none -F -e x -- /dev/null "
           ">/dev/null 2>&1; [ $? -eq 1 ]; }; then " + feed + rg + pattern + ".; s=$?; " +
           "if [ $s -le 1 ]; then s=0; elif [ $s -eq 2 ]; then s=1; fi; " + links +
           " || { [ $s -eq 0 ] && s=1; }; exit $s; else " + body + "; fi";
  }
  // A root that cannot be entered ends its part with a status of its own, and every part's mark
  // goes on the error stream too, which tells whose messages are whose.
  std::string script;
  for (const std::string& root : roots) {
    std::string r = shell_operand(root);
    script += "(cd " + r + " 2>/dev/null || { [ -d " + r + " ] && exit " + std::to_string(kNotEnteredStatus) + "; [ -e " +
              r + " ] && exit " + std::to_string(kNotFolderStatus) + "; exit " + std::to_string(kMissingStatus) + "; }; " +
              body + "); s=$?; printf '\\0" + std::string(kRootMark) + "%d\\n' $s; printf '\\0" +
              std::string(kRootMark) + "%d\\n' $s >&2; ";
  }
  return sh_c_command(script);
}

std::expected<SearchCounts, std::string> remote_search_task(SshConnection& handle,
                                                         std::shared_ptr<sftp::Sftp> files,
                                                         const RemoteFind& job,
                                                         const std::atomic<bool>& cancel,
                                                         const BatchSink& send_batch) {
  try {
    auto matcher = search_line_matcher(job.request.pattern);
    if (!matcher) return std::unexpected("invalid pattern: " + matcher.error());
    MaskFilter filter = build_mask_filter(job.request.masks);
    PathFilter names = PathFilter::from(job.request.filters);
    MatchBatch batch(job, cancel, send_batch);
    Searching s{job, filter, *matcher, LineMatcher::Scratch(*matcher), batch, cancel};
    // -P keeps the user's expression as written; a grep without PCRE gets -E in a second run.
    std::string mode = job.request.pattern.regex ? "-P" : "-F";
    if (!job.paths.empty()) {
      auto outcomes = run_grep(handle, s, mode, job.paths);
      if (!outcomes) {
        batch.drop();
        return std::unexpected(ssh_error_text(outcomes.error()));
      }
      auto& ends = *outcomes;
      std::vector<std::string> rejected;
      for (size_t i = 0; i < job.paths.size(); ++i)
        if (ends[i].outcome == GrepOutcome::PcreRejected) rejected.push_back(job.paths[i]);
      if (!rejected.empty() && !batch.counts().truncated && !cancel.load()) {
        auto again = run_grep(handle, s, "-E", rejected);
        if (!again) {
          batch.drop();
          return std::unexpected(ssh_error_text(again.error()));
        }
        for (size_t i = 0, j = 0; i < job.paths.size(); ++i)
          if (ends[i].outcome == GrepOutcome::PcreRejected) ends[i] = std::move((*again)[j++]);
      }
      std::vector<std::string> errors(job.paths.size());
      for (size_t i = 0; i < job.paths.size(); ++i) {
        if (batch.counts().truncated || cancel.load()) break;
        GrepOutcome& outcome = ends[i].outcome;
        if (outcome == GrepOutcome::PcreRejected) outcome = GrepOutcome::Unusable;
        if (outcome == GrepOutcome::Missing) errors[i] = "not found";
        if (outcome == GrepOutcome::NotFolder) errors[i] = "not a folder";
        if (outcome == GrepOutcome::NotEntered) errors[i] = "the folder could not be entered (no permission)";
        if (outcome != GrepOutcome::Unusable) continue;
        if (!files) {
          errors[i] = "the server has no usable grep, and no file access to search without it";
          continue;
        }
        if (!remote_walk_search(*files, s, names, job.paths[i], ends[i].unread, errors[i])) break;
      }
      batch.flush();
      SearchCounts counts = batch.counts();
      for (size_t i = 0; i < job.paths.size(); ++i) {
        if (errors[i].empty() && ends[i].unread.count == 0) continue;
        counts.unsearched.push_back(UnsearchedRoot{"ssh://" + job.connection + job.paths[i], errors[i],
                                                   ends[i].unread.count, std::move(ends[i].unread.samples)});
      }
      return counts;
    }
    batch.flush();
    return batch.counts();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace uvo
