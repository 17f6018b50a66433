/*
 * Edits build new trees out of old ones: split_at cuts a tree at a byte offset, merge joins two
 * trees in order, and both make fresh nodes along the path they walk while sharing the remaining
 * subtrees. Lookups go down from the root, using the subtree totals that make_node fills in to
 * skip whole subtrees. Reads walk the pieces in document order and fetch the bytes from the
 * original or the added store. Errors come from those sources and are passed up to the caller.
 */
#include "large/span_tree.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>

namespace uvo::large {

Tree make_node(Tree left, Piece piece, uint32_t priority, Tree right) {
  auto node = std::make_shared<PieceNode>();
  // The totals must be taken before the moves below, since a moved-from handle is null and would
  // count as 0.
  node->total_bytes = tree_bytes(left) + piece.length + tree_bytes(right);
  node->total_line_breaks = tree_line_breaks(left) + piece.line_breaks + tree_line_breaks(right);
  node->left = std::move(left);
  node->right = std::move(right);
  node->piece = piece;
  node->priority = priority;
  return node;
}

uint32_t remainder_priority(const Piece& piece) {
  // The source takes the top bit and the length is rotated by 32, so short offsets and lengths
  // land in different halves of the word. Pieces that differ only in source therefore enter the
  // mixing with different values.
  uint64_t z =
      piece.offset ^ (static_cast<uint64_t>(piece.source) << 63) ^ std::rotl(piece.length, 32);
  z += 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  z ^= z >> 31;
  return static_cast<uint32_t>(z);
}

uint32_t next_priority(uint32_t& state) {
  // A state of 0 stays 0 for good, so the seed must be nonzero; from a nonzero state the shifts
  // never reach 0.
  uint32_t x = state;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  state = x;
  return x;
}

// All of a's bytes come before b's. The higher priority becomes the root and on a tie a wins,
// which makes the tree's shape repeatable. Both inputs must already have parents with priorities
// no lower than their children's.
Tree merge(const Tree& a, const Tree& b) {
  if (!a) return b;
  if (!b) return a;
  if (a->priority < b->priority)
    return make_node(merge(a, b->left), b->piece, b->priority, b->right);
  return make_node(a->left, a->piece, a->priority, merge(a->right, b));
}

namespace {

// The tail of a cut piece is kept apart from the right tree, because it needs a priority of its
// own and so cannot simply be hung in the cut node's place.
struct SplitParts {
  Tree left;
  Tree right;
  std::optional<Piece> remainder;
};

Io<SplitParts> split_node(const Document& doc, const Tree& node, uint64_t k) {
  if (!node) return SplitParts{};
  const uint64_t l = tree_bytes(node->left);
  const Piece& piece = node->piece;
  // A cut exactly at the end of the left subtree goes down here and leaves this piece whole.
  if (k <= l) {
    auto inner = split_node(doc, node->left, k);
    if (!inner) return inner;
    return SplitParts{inner->left, make_node(inner->right, piece, node->priority, node->right),
                      inner->remainder};
  }
  if (k < l + piece.length) {
    const uint64_t c = k - l;
    auto m = count_line_breaks(doc, piece.source, piece.offset, c);
    if (!m) return std::unexpected(m.error());
    // Cutting the 12-byte piece "hello\nworld\n" at 6 gives a head of offset 0, length 6 and one
    // line feed, and a rest of offset 6, length 6 and one. Only the head is counted; the rest gets
    // the difference. The head keeps the node's priority, so the order with its left child still
    // holds.
    Piece head{piece.offset, c, *m, piece.source};
    Piece rest{piece.offset + c, piece.length - c, piece.line_breaks - *m, piece.source};
    return SplitParts{make_node(node->left, head, node->priority, nullptr), node->right, rest};
  }
  auto inner = split_node(doc, node->right, k - l - piece.length);
  if (!inner) return inner;
  return SplitParts{make_node(node->left, piece, node->priority, inner->left), inner->right,
                    inner->remainder};
}

}  // namespace

Io<std::pair<Tree, Tree>> split_at(const Document& doc, const Tree& tree, uint64_t k) {
  auto parts = split_node(doc, tree, k);
  if (!parts) return std::unexpected(parts.error());
  Tree right = parts->right;
  if (parts->remainder) {
    Tree node =
        make_node(nullptr, *parts->remainder, remainder_priority(*parts->remainder), nullptr);
    // The remainder holds the first bytes after the cut, so it goes in as merge's left argument.
    right = merge(node, right);
  }
  return std::pair{parts->left, right};
}

Io<uint64_t> count_line_breaks(const Document& doc, PieceSource source, uint64_t offset,
                               uint64_t length) {
  if (source == PieceSource::Added) return doc.added->count_line_breaks(offset, length);
  // For original bytes the line feeds in a range are the difference of the line numbers at its two
  // ends, so the range itself is not scanned here.
  auto end = doc.lines->line_of_offset(offset + length);
  if (!end) return end;
  auto start = doc.lines->line_of_offset(offset);
  if (!start) return start;
  return *end - *start;
}

Lookup<uint64_t> find_line_start(const Document& doc, uint64_t n) {
  if (n == 0) return uint64_t{0};
  // r is the number of line feeds still to pass and s the document offset where the current
  // subtree begins. Skipping a left subtree or a piece moves its bytes into s and takes its line
  // feeds off r.
  uint64_t r = n;
  uint64_t s = 0;
  const PieceNode* node = doc.root.get();
  while (node) {
    while (node->left && node->left->total_line_breaks >= r) node = node->left.get();
    if (node->left) {
      s += node->left->total_bytes;
      r -= node->left->total_line_breaks;
    }
    const Piece& piece = node->piece;
    if (piece.line_breaks >= r) {
      if (piece.source == PieceSource::Added) {
        const uint64_t end = std::min(piece.offset + piece.length, doc.added->total_length());
        // Added bytes are scanned in windows of at most 1 MiB, so a huge piece does not need a
        // buffer of its own size.
        std::vector<char> window(std::min<uint64_t>(piece.length, 1048576));
        for (uint64_t at = piece.offset; at < end;) {
          const uint64_t want = std::min<uint64_t>(end - at, window.size());
          auto got = doc.added->read(at, window.data(), want);
          if (!got) return std::unexpected(got.error());
          if (*got == 0) break;
          const char* data = window.data();
          const char* stop = data + *got;
          for (const char* p = data; p < stop;) {
            const void* hit = std::memchr(p, '\n', static_cast<size_t>(stop - p));
            if (!hit) break;
            p = static_cast<const char*>(hit) + 1;
            if (--r == 0) return s + (at - piece.offset) + static_cast<uint64_t>(p - data);
          }
          at += *got;
        }
        return std::nullopt;
      }
      auto k = doc.lines->line_of_offset(piece.offset);
      if (!k) return std::unexpected(k.error());
      auto p = doc.lines->line_start(*k + r);
      if (!p) return p;
      // A start equal to the piece's end is valid: the line feed is then its last byte.
      if (!*p || **p > piece.offset + piece.length) return std::nullopt;
      return s + (**p - piece.offset);
    }
    s += piece.length;
    r -= piece.line_breaks;
    node = node->right.get();
  }
  return std::nullopt;
}

Io<uint64_t> line_breaks_before(const Document& doc, uint64_t offset) {
  uint64_t count = 0;
  const PieceNode* node = doc.root.get();
  while (node) {
    const uint64_t l = tree_bytes(node->left);
    if (offset < l) {
      node = node->left.get();
      continue;
    }
    count += tree_line_breaks(node->left);
    offset -= l;
    if (offset <= node->piece.length) {
      // At a piece's end the stored count answers without asking a source.
      if (offset == node->piece.length) return count + node->piece.line_breaks;
      auto inner = count_line_breaks(doc, node->piece.source, node->piece.offset, offset);
      if (!inner) return inner;
      return count + *inner;
    }
    count += node->piece.line_breaks;
    offset -= node->piece.length;
    node = node->right.get();
  }
  return count;
}

Io<size_t> read_piece(const Document& doc, const Piece& piece, uint64_t at, char* buffer,
                      size_t count) {
  if (at >= piece.length) return 0;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(count, piece.length - at));
  if (piece.source == PieceSource::Added) return doc.added->read(piece.offset + at, buffer, n);
  return doc.source->read_at(piece.offset + at, buffer, n);
}

namespace {

// In-order walk from offset; returns false once the buffer is full or a source ran short.
bool read_node(const Document& doc, const PieceNode* node, uint64_t base, uint64_t offset,
               char* buffer, size_t count, size_t& done, std::optional<IoError>& error) {
  while (node) {
    // Everything here lies before offset; true tells the caller to go on.
    if (base + node->total_bytes <= offset) return true;
    const uint64_t l = tree_bytes(node->left);
    if (offset < base + l) {
      if (!read_node(doc, node->left.get(), base, offset, buffer, count, done, error)) return false;
    }
    const uint64_t piece_base = base + l;
    const Piece& piece = node->piece;
    const uint64_t at_doc = offset + done;
    if (at_doc < piece_base + piece.length) {
      // Only the first piece touched can start partway. Reading from offset 3 over pieces at 0 to
      // 4 and 4 to 7 starts the first at 3; one byte later the next starts at 0.
      uint64_t at = at_doc > piece_base ? at_doc - piece_base : 0;
      // A read may return less than asked, so the piece is read until it or the buffer ends.
      while (at < piece.length && done < count) {
        auto got = read_piece(doc, piece, at, buffer + done, count - done);
        if (!got) {
          error = got.error();
          return false;
        }
        if (*got == 0) return false;  // a source shorter than its pieces: stop short
        at += *got;
        done += *got;
      }
      if (done == count) return false;
    }
    base = piece_base + piece.length;
    node = node->right.get();
  }
  return true;
}

void collect(const PieceNode* node, std::vector<Piece>& out) {
  while (node) {
    collect(node->left.get(), out);
    out.push_back(node->piece);
    node = node->right.get();
  }
}

}  // namespace

Io<size_t> read_document(const Document& doc, uint64_t offset, char* buffer, size_t count) {
  if (offset >= doc.length() || count == 0) return 0;
  size_t done = 0;
  std::optional<IoError> error;
  read_node(doc, doc.root.get(), 0, offset, buffer, count, done, error);
  // An error wins over bytes already copied; otherwise the count may be short at the document's
  // end.
  if (error) return std::unexpected(*error);
  return done;
}

std::vector<Piece> pieces(const Tree& tree) {
  std::vector<Piece> out;
  collect(tree.get(), out);
  return out;
}

std::vector<Run> merged_runs(const Tree& tree) {
  std::vector<Run> runs;
  for (const Piece& piece : pieces(tree)) {
    // Adjacent pieces {0, 6} and {6, 6} of one source become one run {0, 12}. An insertion between
    // them keeps them apart, as only neighbours in document order are compared.
    if (!runs.empty() && runs.back().source == piece.source &&
        runs.back().offset + runs.back().length == piece.offset)
      runs.back().length += piece.length;
    else
      runs.push_back({piece.offset, piece.source, piece.length});
  }
  return runs;
}

void DocumentSource::remove_file(const std::filesystem::path& path) {
  std::error_code ignored;
  // The error_code overload reports failure without throwing a filesystem_error, and the result is
  // dropped.
  std::filesystem::remove(path, ignored);
}

}  // namespace uvo::large
