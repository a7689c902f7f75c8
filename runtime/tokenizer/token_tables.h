// Lookup structures of the tokenizer: an open-addressing table from token text
// to id, an open-addressing table from an id pair to its merge, and a byte trie
// of the added tokens for leftmost-longest matching. Built once, then only read.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace sorvan::tokenizer_detail {

// Texts indexed by id, stored in one buffer (no allocation per token).
class TextsById {
 public:
  std::size_t size() const { return spans_.size(); }
  void resize(std::size_t n) { spans_.resize(n, Span{0, 0}); }
  void reserveBytes(std::size_t n) { data_.reserve(n); }
  void set(std::size_t id, std::string_view text) {
    spans_[id] = Span{static_cast<std::uint32_t>(data_.size()), static_cast<std::uint32_t>(text.size())};
    data_.append(text);
  }
  std::string_view operator[](std::size_t id) const {
    return std::string_view(data_).substr(spans_[id].offset, spans_[id].length);
  }

 private:
  struct Span {
    std::uint32_t offset, length;
  };
  std::string data_;
  std::vector<Span> spans_;
};

// Token text -> id. Keys are stored in one arena; lookups never allocate.
// Each slot keeps the first eight key bytes, so most tokens (short ones)
// compare without touching the arena.
class StringIdTable {
 public:
  void reserve(std::size_t count);
  // Returns false when `key` is already present (the table is unchanged).
  bool insert(std::string_view key, std::int32_t id);
  // -1 when absent.
  std::int32_t find(std::string_view key) const { return find(key, hashOf(key)); }
  std::int32_t find(std::string_view key, std::uint64_t hash) const;
  // Loads the slot where a key of this hash starts its probe.
  void prefetch(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & (slots_.size() - 1)]);
  }
  static std::uint64_t hashOf(std::string_view key);
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    std::uint64_t prefix = 0;  // first eight key bytes, zero padded
    std::uint32_t hash = 0;    // upper half of the key's hash
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    std::int32_t id = -1;
  };
  static std::uint64_t prefixOf(std::string_view key) {
    std::uint64_t p = 0;
    std::memcpy(&p, key.data(), key.size() < 8 ? key.size() : 8);
    return p;
  }
  void grow();
  std::vector<Slot> slots_;
  std::string arena_;
  std::size_t count_ = 0;
};

// (left id, right id) -> (rank, merged id).
class MergeTable {
 public:
  struct Merge {
    std::uint32_t rank;
    std::int32_t merged;
  };
  void reserve(std::size_t count);
  // Loads the slot where this pair starts its probe.
  void prefetch(std::int32_t left, std::int32_t right) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[mix(pairKey(left, right)) & mask_]);
  }
  // A later merge of the same pair replaces the earlier one.
  void insertOrAssign(std::int32_t left, std::int32_t right, Merge merge);
  const Merge* find(std::int32_t left, std::int32_t right) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t key = pairKey(left, right);
    std::size_t i = mix(key) & mask_;
    while (true) {
      const Slot& s = slots_[i];
      if (s.key == kEmpty) return nullptr;
      if (s.key == key) return &s.merge;
      i = (i + 1) & mask_;
    }
  }
  std::size_t size() const { return count_; }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  static std::uint64_t pairKey(std::int32_t a, std::int32_t b) {
    return (std::uint64_t(std::uint32_t(a)) << 32) | std::uint32_t(b);
  }
  static std::size_t mix(std::uint64_t k) {
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdULL;
    k ^= k >> 33;
    return static_cast<std::size_t>(k);
  }
  struct Slot {
    std::uint64_t key = kEmpty;
    Merge merge{0, 0};
  };
  void grow();
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

// Byte trie over the added tokens.
class AddedTokenTrie {
 public:
  struct Token {
    std::int32_t id;
    bool control;  // may only be produced from template text
  };
  void add(std::string_view content, Token token);
  // Freezes the trie into its compact form; call once after every add.
  void finish();
  // True when some token starts with byte `b`.
  bool canStart(unsigned char b) const { return startByte_[b]; }

  // Walks the trie from `text[pos]`, calling accept(end, token) for every token
  // that ends along the way (shorter first).
  template <typename Accept>
  void matchesAt(std::string_view text, std::size_t pos, Accept&& accept) const {
    std::uint32_t node = 0;
    for (std::size_t i = pos; i < text.size(); ++i) {
      node = child(node, static_cast<unsigned char>(text[i]));
      if (node == kNone) return;
      if (nodes_[node].token >= 0) accept(i + 1, tokens_[nodes_[node].token]);
    }
  }
  bool empty() const { return tokens_.empty(); }

 private:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  struct Node {
    std::uint32_t firstEdge = 0;
    std::uint32_t edgeCount = 0;
    std::int32_t token = -1;
  };
  struct Edge {
    unsigned char byte;
    std::uint32_t target;
  };
  std::uint32_t child(std::uint32_t node, unsigned char b) const;

  // Build form: one edge list per node, sorted in finish().
  std::vector<std::vector<Edge>> building_{1};
  std::vector<std::int32_t> buildingToken_{-1};
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::vector<Token> tokens_;
  bool startByte_[256] = {};
};

}  // namespace sorvan::tokenizer_detail
