#pragma once
// The edited content of a large document: a persistent treap of pieces, each naming a run of the
// original file or of the added bytes. Nodes are immutable and shared, so a snapshot is a few
// reference-counted handles and readers never lock the tree. Each node carries the byte and
// line-feed totals of its subtree, so offsets and lines are found in time of the tree's depth.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "large/added_store.hpp"
#include "large/byte_source.hpp"

namespace uvo::large {

enum class PieceSource : uint8_t { Original = 0, Added = 1 };

struct Piece {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t line_breaks = 0;
  PieceSource source = PieceSource::Original;
  bool operator==(const Piece&) const = default;
};

struct PieceNode;
using Tree = std::shared_ptr<const PieceNode>;

struct PieceNode {
  Tree left;
  Tree right;
  uint64_t total_bytes = 0;
  uint64_t total_line_breaks = 0;
  Piece piece;
  uint32_t priority = 0;
};

inline uint64_t tree_bytes(const Tree& t) {
  return t ? t->total_bytes : 0;
}
inline uint64_t tree_line_breaks(const Tree& t) {
  return t ? t->total_line_breaks : 0;
}

Tree make_node(Tree left, Piece piece, uint32_t priority, Tree right);

// The priority a cut remainder gets: a pure function of the piece (the SplitMix64 finaliser).
uint32_t remainder_priority(const Piece& piece);
// xorshift32 (13, 17, 5); the new state is the output.
uint32_t next_priority(uint32_t& state);

// A document: the original, line answers about it, the added bytes and the current root.
struct Document {
  std::shared_ptr<const ByteSource> source;
  std::shared_ptr<const LineSource> lines;
  std::shared_ptr<AddedStore> added;
  Tree root;

  uint64_t length() const { return tree_bytes(root); }
  uint64_t line_breaks() const { return tree_line_breaks(root); }
};

Tree merge(const Tree& a, const Tree& b);
// All bytes before k, and all from k on. Fails only when a cut piece's line feeds cannot be
// counted.
Io<std::pair<Tree, Tree>> split_at(const Document& doc, const Tree& tree, uint64_t k);

Io<uint64_t> count_line_breaks(const Document& doc, PieceSource source, uint64_t offset,
                               uint64_t length);
// The offset just after the n-th line feed; 0 for n = 0; absent past the last line feed.
Lookup<uint64_t> find_line_start(const Document& doc, uint64_t n);
// Line feeds before offset (offset ≤ the document's length).
Io<uint64_t> line_breaks_before(const Document& doc, uint64_t offset);
Io<size_t> read_piece(const Document& doc, const Piece& piece, uint64_t at, char* buffer,
                      size_t count);
Io<size_t> read_document(const Document& doc, uint64_t offset, char* buffer, size_t count);

std::vector<Piece> pieces(const Tree& tree);

struct Run {
  uint64_t offset = 0;
  PieceSource source = PieceSource::Original;
  uint64_t length = 0;
  bool operator==(const Run&) const = default;
};
// Pieces that continue the previous run in the same source are folded into it.
std::vector<Run> merged_runs(const Tree& tree);

// An edited document as a ByteSource, for readers of a published snapshot.
class DocumentSource final : public ByteSource {
 public:
  explicit DocumentSource(Document doc) : doc_(std::move(doc)) {}
  uint64_t len() const override { return doc_.length(); }
  Io<size_t> read_at(uint64_t offset, char* buffer, size_t count) const override {
    return read_document(doc_, offset, buffer, count);
  }
  Io<SourceFingerprint> fingerprint() const override { return doc_.source->fingerprint(); }
  void remove_file(const std::filesystem::path& path) override;
  const Document& document() const { return doc_; }

 private:
  Document doc_;
};

}  // namespace uvo::large
