/*
 * Walks folder trees with several threads that share one queue of folders. ProjectWalk holds the
 * roots, options and masks; its run() builds a Walker, which offers the roots on the calling
 * thread and then lets the pool take folders, read them and push the subfolders found. An entry
 * passes admits() and the size limit before a visitor sees it, and the visitor's answer decides
 * whether a folder is queued. Each thread has its own visitor, so visitors need locks only for
 * what they share. index_files is built on top and returns a sorted list of files.
 */
#include "core/walk/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/io_error.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"

namespace uvo {

// The file masks as override rules, matched like ignore rules against the path relative to
// the first root: the last matching mask decides.
struct ProjectWalk::Masks {
  IgnoreRules rules;  // an inclusion reads as "Ignored", an exclusion as "Included"
  // With at least one inclusion, a file that matches no mask is left out; with exclusions alone it
  // stays.
  bool any_inclusion = false;
};

namespace {

std::unique_ptr<ProjectWalk::Masks> build_masks(const std::vector<std::string>& masks);

size_t default_threads() {
  unsigned n = usable_processors();
  // At least one thread even if the count is 0, and at most 12: 16 processors give 12.
  return std::clamp<size_t>(n, 1, 12);
}

std::string join(const std::string& base, std::string_view name) {
  std::string out;
  out.reserve(base.size() + 1 + name.size());
  out = base;
  // A root of "/" must not give "//etc".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

ProjectWalk::ProjectWalk(std::vector<std::string> roots, WalkOptions options)
    : roots_(std::move(roots)), options_(std::move(options)), threads_(default_threads()) {
  masks_ = build_masks(options_.masks);
}
// Defined here and not in the class because the unique_ptr to Masks needs the complete type to
// delete it.
ProjectWalk::~ProjectWalk() = default;
ProjectWalk::ProjectWalk(ProjectWalk&&) noexcept = default;

ProjectWalk walk_project_files(std::vector<std::string> roots, WalkOptions options) {
  return ProjectWalk(std::move(roots), std::move(options));
}

namespace {

std::unique_ptr<ProjectWalk::Masks> build_masks(const std::vector<std::string>& masks) {
  std::string lines;
  bool inclusion = false;
  for (std::string mask : masks) {
    auto first = mask.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) continue;
    mask = mask.substr(first, mask.find_last_not_of(" \t\r\n\v\f") - first + 1);
    bool exclude = mask[0] == '-' || mask[0] == '!';
    if (exclude) mask.erase(0, 1);
    while (!mask.empty() && mask.back() == '/') mask.pop_back();
    // A line break inside a mask would split it into two rules, so such a mask is dropped.
    if (mask.empty() || mask.find_first_of("\r\n") != std::string::npos) continue;
    if (mask.find('/') == std::string::npos && mask.find('*') == std::string::npos)
      mask = "**/" + mask;
    if (mask[0] == '#') mask = "\\" + mask;  // a mask, not a comment
    if (exclude) {
      // The second line covers what lies below an excluded folder, the first the entry itself.
      lines += "!" + mask + "\n!" + mask + "/**\n";
    } else {
      lines += mask + "\n";
      inclusion = true;
    }
  }
  // No usable mask gives a null pointer, which switches mask matching off in Walker.
  if (lines.empty()) return nullptr;
  auto out = std::make_unique<ProjectWalk::Masks>();
  out->rules = IgnoreRules::parse(lines);
  out->any_inclusion = inclusion;
  return out;
}

struct Folder {
  std::string path;  // as shown: the root as given, then names
  std::string abs;   // for the ignore rules
  std::string rel;   // for the masks
  size_t depth = 0;
  // The ignore rules that apply to the entries of this folder.
  IgnoreStack ignore;
};

class Walker {
 public:
  Walker(const WalkOptions& options, const ProjectWalk::Masks* masks, size_t threads)
      : options_(options), masks_(masks), threads_(threads) {}

  void run(const std::vector<std::string>& roots, const WalkVisitorFactory& factory) {
    std::mutex factory_lock;
    std::vector<std::thread> pool;
    // Roots are offered in order from the first thread before the others start taking folders.
    std::vector<WalkVisitor> visitors(threads_);
    for (auto& v : visitors) {
      std::lock_guard lock(factory_lock);
      v = factory();
    }
    // The calling thread uses visitors[0] here and the first pool thread uses it later. That is no
    // race, because offering ends before the pool starts.
    for (size_t i = 0; i < roots.size() && !quit_; ++i) offer_root(roots[i], i == 0, visitors[0]);
    // Declared after pool and visitors and so destroyed before them: the threads are joined while
    // what they use still exists. It also joins those already running if starting another one
    // throws, where destroying a joinable thread would end the process.
    struct JoinAll {
      std::vector<std::thread>& pool;
      ~JoinAll() {
        for (auto& th : pool) th.join();
      }
    } join_all{pool};
    for (size_t t = 0; t < threads_; ++t) {
      pool.emplace_back([this, &visitors, t] {
        try {
          work(visitors[t]);
        } catch (...) {
          // A visitor or a folder read that throws ends the whole walk, never the process.
          std::lock_guard lock(mutex_);
          quit_ = true;
          cv_.notify_all();
        }
      });
    }
  }

 private:
  // True only for Continue, which for a folder means going into it. Quit also raises the flag that
  // the loops of the other threads look at.
  bool act(WalkVisitor& visit, const WalkItem& item) {
    WalkAction a = visit(item);
    if (a == WalkAction::Quit) {
      quit_ = true;
      cv_.notify_all();
      return false;
    }
    return a == WalkAction::Continue;
  }

  void offer_root(const std::string& root, bool first, WalkVisitor& visit) {
    struct stat st {};
    // stat follows links, so a root that is a link to a folder is walked, while a link found
    // inside a tree is reported as a Link and not entered.
    if (root.empty() || ::stat(root.c_str(), &st) != 0) {
      act(visit, WalkError{root, IoError::last().text()});
      return;
    }
    EntryType type = S_ISDIR(st.st_mode)   ? EntryType::Folder
                     : S_ISREG(st.st_mode) ? EntryType::File
                                           : EntryType::Other;
    // Roots do not pass through admits(): one given explicitly is reported even if it is hidden or
    // ignored.
    if (!act(visit, WalkEntry{root, type, 0}) || type != EntryType::Folder) return;
    Folder f;
    f.path = root;
    auto abs = make_absolute(root);
    f.abs = abs ? abs->string() : root;
    // Entries of the first root are matched by their path below it. Those of a further root
    // "/srv/lib" keep its name in front, as in "srv/lib/a.c".
    if (first) {
      f.rel = "";
    } else {
      f.rel = root;
      while (f.rel.starts_with('/')) f.rel.erase(0, 1);
    }
    if (options_.use_gitignore) f.ignore = IgnoreStack::for_folder(f.abs);
    push(std::move(f));
  }

  void push(Folder f) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

  void work(WalkVisitor& visit) {
    while (true) {
      Folder f;
      {
        std::unique_lock lock(mutex_);
        // An empty queue alone does not end the walk, as a thread still reading a folder may push
        // more. It is over when the queue is empty and nobody is busy.
        cv_.wait(lock, [&] { return quit_ || !queue_.empty() || busy_ == 0; });
        if (quit_ || queue_.empty()) {
          // Wakes the threads still waiting, so that they see the end too.
          cv_.notify_all();
          return;
        }
        // The folder queued last is taken first, which leads down into a tree before across it.
        f = std::move(queue_.back());
        queue_.pop_back();
        // Raised under the same lock that takes the folder; in a gap between the two, others would
        // see an empty queue with nobody busy and leave early.
        ++busy_;
      }
      read_folder(f, visit);
      {
        // By now read_folder has pushed the subfolders, so the count cannot reach 0 while work is
        // still unannounced.
        std::lock_guard lock(mutex_);
        --busy_;
      }
      cv_.notify_all();
    }
  }

  // Whether the entry passes the masks, the hidden rule, the ignore files and the filter.
  bool admits(const Folder& parent, std::string_view name, const std::string& abs,
              const std::string& rel, EntryType type) const {
    bool is_dir = type == EntryType::Folder;
    bool kept_by_mask = false;
    if (masks_) {
      // The meaning is turned round here: Ignored says an inclusion mask matched, Included says an
      // exclusion did.
      IgnoreMatch m = masks_->rules.match(rel, is_dir);
      if (m == IgnoreMatch::Included) return false;  // an exclusion mask
      if (m == IgnoreMatch::Ignored) {
        // An explicit inclusion outranks the hidden rule and the ignore files, but not the filter
        // at the end.
        kept_by_mask = true;
      } else if (masks_->any_inclusion && !is_dir) {
        // Folders are spared: with the mask "*.cpp" the folder "src" matches nothing, yet files
        // inside it may.
        return false;
      }
    }
    if (!kept_by_mask) {
      if (!options_.show_hidden && name.starts_with('.')) return false;
      if (options_.use_gitignore &&
          parent.ignore.match(std::string_view(abs), is_dir) == IgnoreMatch::Ignored)
        return false;
    }
    return !path_filter_excludes(options_.filter, name, is_dir);
  }

  void read_folder(const Folder& f, WalkVisitor& visit) {
    DIR* dir = ::opendir(f.abs.c_str());
    if (!dir) {
      // A folder that cannot be opened is reported under its shown path, and the walk goes on with
      // the others.
      act(visit, WalkError{f.path, IoError::last().text()});
      return;
    }
    int dfd = ::dirfd(dir);
    while (!quit_) {
      errno = 0;
      dirent* e = ::readdir(dir);
      if (!e) break;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      EntryType type;
      switch (e->d_type) {
        case DT_DIR:
          type = EntryType::Folder;
          break;
        case DT_LNK:
          type = EntryType::Link;
          break;
        case DT_REG:
          type = EntryType::File;
          break;
        // Some file systems do not give the type with the name, so it has to be asked for. Links
        // are not followed, in keeping with DT_LNK above.
        case DT_UNKNOWN: {
          struct stat st {};
          if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          type = S_ISDIR(st.st_mode)   ? EntryType::Folder
                 : S_ISLNK(st.st_mode) ? EntryType::Link
                 : S_ISREG(st.st_mode) ? EntryType::File
                                       : EntryType::Other;
          break;
        }
        default:
          type = EntryType::Other;
      }
      std::string abs = join(f.abs, name);
      // Only the masks read the path relative to the first root.
      std::string rel;
      if (masks_) rel = f.rel.empty() ? std::string(name) : f.rel + "/" + std::string(name);
      if (!admits(f, name, abs, rel, type)) continue;
      // Checked after admits(), so entries already refused cost no extra system call. A file of
      // exactly the limit is kept.
      if (type == EntryType::File && options_.max_file_size) {
        struct stat st {};
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (static_cast<uint64_t>(st.st_size) > *options_.max_file_size) continue;
      }
      std::string path = join(f.path, name);
      // Skip and Quit both leave a folder unqueued; after Quit the loop condition then ends the
      // reading.
      if (!act(visit, WalkEntry{path, type, f.depth + 1})) continue;
      if (type != EntryType::Folder) continue;
      Folder child;
      child.path = std::move(path);
      child.depth = f.depth + 1;
      // Needs abs, so it has to come before abs is moved into the child.
      if (options_.use_gitignore) child.ignore = f.ignore.descend(abs);
      child.abs = std::move(abs);
      child.rel = std::move(rel);
      push(std::move(child));
    }
    ::closedir(dir);
  }

  // Borrowed, like masks_, from the ProjectWalk, whose run() keeps the Walker as a local and
  // returns after the threads are joined.
  const WalkOptions& options_;
  const ProjectWalk::Masks* masks_;
  size_t threads_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Folder> queue_;
  // Folders taken from the queue and not yet finished; guarded by mutex_ like the queue.
  size_t busy_ = 0;
  // Atomic because the loops read it without holding the mutex.
  std::atomic<bool> quit_{false};
};

}  // namespace

void ProjectWalk::run(const WalkVisitorFactory& factory) const {
  Walker walker(options_, masks_.get(), threads_);
  walker.run(roots_, factory);
}

std::vector<std::string> index_files(const std::vector<std::string>& roots,
                                     const PathFilter& filter, bool show_hidden, bool use_gitignore,
                                     size_t cap) {
  if (roots.empty()) return {};
  WalkOptions options{.filter = filter, .show_hidden = show_hidden, .use_gitignore = use_gitignore};
  ProjectWalk walk = walk_project_files(roots, std::move(options));
  std::atomic<size_t> counter{0};
  std::mutex lists_lock;
  // A deque, because emplace_back leaves references to its earlier elements valid, and each
  // visitor keeps a pointer to its own list.
  std::deque<std::vector<std::string>> lists;  // one per walker thread
  walk.run([&]() -> WalkVisitor {
    std::lock_guard lock(lists_lock);
    std::vector<std::string>* mine = &lists.emplace_back();
    return [mine, &counter, cap](const WalkItem& item) {
      const auto* entry = std::get_if<WalkEntry>(&item);
      if (!entry || entry->type != EntryType::File) return WalkAction::Continue;
      // fetch_add returns the count before this file. With a cap of 2 the files numbered 0 and 1
      // are kept and the third, number 2, ends the walk. Which files make it under the cap depends
      // on the timing of the threads.
      if (counter.fetch_add(1) >= cap) return WalkAction::Quit;
      mine->push_back(entry->path);
      return WalkAction::Continue;
    };
  });
  std::vector<std::string> out;
  // The threads are joined when walk.run returns, so the lists can be read without the lock.
  for (auto& l : lists)
    out.insert(out.end(), std::make_move_iterator(l.begin()), std::make_move_iterator(l.end()));
  // The threads finish in no fixed order; sorting makes the result of an uncapped walk repeatable.
  // A file reached through two roots under the same path appears twice.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace uvo
