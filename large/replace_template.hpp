#pragma once
// Replacer: the streaming replace-all of a large document. Chunks go in, in document order; the
// bytes that are final come out with every match replaced, and a tail in which a later match
// may still start is held back. The document is matched as one text: the bytes just before the
// held-back tail are kept as look-behind context, so "^", "\b" and look-behinds see the real
// characters before a chunk seam instead of a text start.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "large/io.hpp"
#include "large/search.hpp"

namespace uvo::large {

class Replacer {
 public:
  // window: the longest match found whole (0 is raised to 1); expand: "$1", "${name}", "$$".
  Replacer(std::shared_ptr<const CompiledQuery> query, uint64_t window, std::string replacement,
           bool expand);
  Replacer(const Replacer&) = delete;
  Replacer& operator=(const Replacer&) = delete;

  // Appends the final bytes to out; after a call with last true nothing is held back.
  Io<void> feed(std::string_view chunk, bool last, std::string& out);
  uint64_t count() const { return count_; }

 private:
  void expand_into(std::string_view subject, std::string& out) const;

  std::shared_ptr<const CompiledQuery> query_;
  uint64_t window_;
  std::string template_;
  bool expand_;
  std::string pending_;  // context bytes first, then the held-back tail
  size_t context_ = 0;   // how many leading bytes of pending_ are context only
  size_t keep_context_;
  uint64_t count_ = 0;
  MatchScratch scratch_;
};

}  // namespace uvo::large
