/*
 * Reads a find request out of JSON, sorts its roots into local folders and servers, and writes the
 * records that close a job. The parts of a job share one SearchTally: each report is added under
 * its mutex, and the report that brings the count of running parts to zero turns the sum, or the
 * first error, into the one record handed to the sink.
 */
#include "core/search/find_request.hpp"

#include <algorithm>

#include "core/json/dump.hpp"
#include "core/json/read.hpp"

namespace uvo {

std::expected<FindRequest, std::string> FindRequest::read(const Json& value) {
  FindRequest r;
  JsonFields f(value, "struct FindRequest");
  f.required("pattern", r.pattern.pattern)
      .required("regex", r.pattern.regex)
      .required("caseSensitive", r.pattern.case_sensitive)
      .required("wholeWord", r.pattern.whole_word)
      .required("masks", r.masks)
      .required("roots", r.roots)
      .required("filters", r.filters)
      .required("maxResults", r.max_results)
      .optional("maxFileSize", r.max_file_size);
  return f.finish(std::move(r));
}

FindRoots split_find_roots(const std::vector<std::string>& roots) {
  FindRoots out;
  for (const std::string& root : roots) {
    if (root.size() < 6 || !root.starts_with("ssh://")) {
      out.local.push_back(root);
      continue;
    }
    std::string_view rest = std::string_view(root).substr(6);
    size_t slash = rest.find('/');
    std::string id(rest.substr(0, slash));
    std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    auto group = std::find_if(out.remote.begin(), out.remote.end(),
                              [&](const auto& g) { return g.first == id; });
    if (group == out.remote.end()) {
      out.remote.push_back({std::move(id), {std::move(path)}});
    } else {
      group->second.push_back(std::move(path));
    }
  }
  return out;
}

std::string search_done_event(const SearchCounts& c) {
  Json done{{"kind", "done"},        {"files", c.files},         {"lines", c.lines},
            {"limited", c.limited},  {"truncated", c.truncated}, {"cancelled", c.cancelled}};
  if (!c.unsearched.empty()) {
    Json roots = Json::array();
    for (const auto& u : c.unsearched) {
      Json root{{"root", u.root}};
      if (!u.error.empty()) root["error"] = u.error;
      else root["count"] = u.count;
      root["samples"] = u.samples;
      roots.push_back(std::move(root));
    }
    done["unsearched"] = std::move(roots);
  }
  return dump_json(done);
}

std::string search_error_event(std::string_view message) {
  return dump_json(Json{{"kind", "error"}, {"message", message}});
}

void SearchTally::finish_part(const SearchSink& send,
                              const std::expected<SearchCounts, std::string>& outcome) {
  std::lock_guard lock(mutex_);
  // Past zero the unsigned count would wrap round at the decrement below, and a late report would
  // change a sum already sent.
  if (running_ == 0) return;  // every part has reported already
  if (!outcome) {
    // The first error wins. Counts from other parts are still added, but the final record then
    // carries only the error.
    if (!error_) error_ = outcome.error();
  } else {
    sum_.files += outcome->files;
    sum_.lines += outcome->lines;
    sum_.limited += outcome->limited;
    sum_.truncated |= outcome->truncated;
    sum_.cancelled |= outcome->cancelled;
    sum_.unsearched.insert(sum_.unsearched.end(), outcome->unsearched.begin(), outcome->unsearched.end());
  }
  // With three parts the first two reports leave 2 and 1 and return here.
  if (--running_ > 0) return;
  // Sent under the lock, so the final record is the job's last and only one.
  send(error_ ? search_error_event(*error_) : search_done_event(sum_));
}

}  // namespace uvo
