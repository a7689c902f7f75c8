/*
 * Builds and probes two hash tables with linear probing, and a byte trie. Both tables keep a
 * power-of-two slot count, so a mask picks the slot, and they grow before passing half full, so a
 * probe for an absent key meets an empty slot and stops. Rehashing moves slots but leaves the key
 * arena alone, which keeps stored offsets valid. The trie grows as one edge list per node until
 * finish() packs the lists into flat arrays; child() reads those arrays, so lookups must wait for
 * finish().
 */
#include "runtime/tokenizer/token_tables.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace sorvan::tokenizer_detail {

namespace {
// The low bits of the result choose a slot and the upper half is stored in it as a filter, so the
// final mix has to spread the input over both halves.
std::uint64_t hashBytes(std::string_view s) {
  // FNV-1a over 8-byte words, then a final mix: fast for short tokens.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0x100000001b3ULL;
    h ^= h >> 29;
  }
  for (; i < s.size(); ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 0x100000001b3ULL;
  h ^= h >> 32;
  h *= 0x9e3779b97f4a7c15ULL;
  h ^= h >> 29;
  return h;
}
}  // namespace

std::uint64_t StringIdTable::hashOf(std::string_view key) { return hashBytes(key); }

void StringIdTable::reserve(std::size_t count) {
  // Doubling the count holds the load at one half: 1000 keys ask for 2000 slots and get 2048.
  std::size_t cap = std::bit_ceil(std::max<std::size_t>(16, count * 2));
  if (cap <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(cap, Slot{});
  for (const Slot& s : old) {
    if (s.id < 0) continue;
    // Slots keep the upper half of the hash, but the position comes from the low bits, so the key
    // is hashed again from the arena.
    const std::uint64_t h = hashBytes(std::string_view(arena_).substr(s.offset, s.length));
    std::size_t i = h & (cap - 1);
    while (slots_[i].id >= 0) i = (i + 1) & (cap - 1);
    slots_[i] = s;
  }
}

// Passing the slot count as a key count doubles the table: 0 slots become 16, then 32.
void StringIdTable::grow() { reserve(slots_.size()); }

bool StringIdTable::insert(std::string_view key, std::int32_t id) {
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const std::uint64_t h = hashBytes(key);
  if (find(key, h) >= 0) return false;
  const std::size_t mask = slots_.size() - 1;
  std::size_t i = h & mask;
  while (slots_[i].id >= 0) i = (i + 1) & mask;
  // The offset is the arena's end before the append below, so the append must come second. A
  // negative id would mark the slot as free.
  slots_[i] = Slot{prefixOf(key), static_cast<std::uint32_t>(h >> 32), static_cast<std::uint32_t>(arena_.size()),
                   static_cast<std::uint32_t>(key.size()), id};
  arena_.append(key);
  ++count_;
  return true;
}

std::int32_t StringIdTable::find(std::string_view key, std::uint64_t h) const {
  if (slots_.empty()) return -1;
  const std::size_t mask = slots_.size() - 1;
  const auto hash32 = static_cast<std::uint32_t>(h >> 32);
  const std::uint64_t prefix = prefixOf(key);
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.id < 0) return -1;
    // Equal prefixes settle keys of up to eight bytes once the lengths agree; an 11-byte key
    // compares its last three bytes in the arena.
    if (s.hash == hash32 && s.length == key.size() && s.prefix == prefix &&
        (key.size() <= 8 || std::memcmp(arena_.data() + s.offset + 8, key.data() + 8, key.size() - 8) == 0))
      return s.id;
  }
}

void MergeTable::reserve(std::size_t count) {
  std::size_t cap = std::bit_ceil(std::max<std::size_t>(16, count * 2));
  if (cap <= slots_.size()) return;
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(cap, Slot{});
  mask_ = cap - 1;
  for (const Slot& s : old) {
    if (s.key == kEmpty) continue;
    std::size_t i = mix(s.key) & mask_;
    while (slots_[i].key != kEmpty) i = (i + 1) & mask_;
    slots_[i] = s;
  }
}

void MergeTable::grow() { reserve(slots_.size()); }

void MergeTable::insertOrAssign(std::int32_t left, std::int32_t right, Merge merge) {
  if ((count_ + 1) * 2 > slots_.size()) grow();
  // Order matters: (1, 2) gives 0x100000002 and (2, 1) gives 0x200000001. The pair (-1, -1) equals
  // kEmpty, so it cannot be a key.
  const std::uint64_t key = pairKey(left, right);
  std::size_t i = mix(key) & mask_;
  while (slots_[i].key != kEmpty) {
    if (slots_[i].key == key) {
      slots_[i].merge = merge;
      return;
    }
    i = (i + 1) & mask_;
  }
  slots_[i] = Slot{key, merge};
  ++count_;
}

void AddedTokenTrie::add(std::string_view content, Token token) {
  if (content.empty()) return;
  std::uint32_t node = 0;
  for (unsigned char b : content) {
    auto& edges = building_[node];
    auto it = std::find_if(edges.begin(), edges.end(), [b](const Edge& e) { return e.byte == b; });
    if (it != edges.end()) {
      node = it->target;
      continue;
    }
    const auto next = static_cast<std::uint32_t>(building_.size());
    // `edges` refers into building_, so it is written before emplace_back can move the lists.
    edges.push_back(Edge{b, next});
    building_.emplace_back();
    buildingToken_.push_back(-1);
    node = next;
  }
  startByte_[static_cast<unsigned char>(content[0])] = true;
  // The first token added for a text keeps it; a repeat changes nothing.
  if (buildingToken_[node] < 0) {
    buildingToken_[node] = static_cast<std::int32_t>(tokens_.size());
    tokens_.push_back(token);
  }
}

void AddedTokenTrie::finish() {
  nodes_.assign(building_.size(), Node{});
  edges_.clear();
  for (std::size_t n = 0; n < building_.size(); ++n) {
    auto& edges = building_[n];
    std::sort(edges.begin(), edges.end(), [](const Edge& a, const Edge& b) { return a.byte < b.byte; });
    // Nodes keep their numbers, so edge targets stay valid while each list becomes a slice of
    // edges_.
    nodes_[n] = Node{static_cast<std::uint32_t>(edges_.size()),
                     static_cast<std::uint32_t>(edges.size()), buildingToken_[n]};
    edges_.insert(edges_.end(), edges.begin(), edges.end());
  }
  building_.clear();
  building_.shrink_to_fit();
  buildingToken_.clear();
}

// A leaf has an empty slice, so the search ends at once with kNone.
std::uint32_t AddedTokenTrie::child(std::uint32_t node, unsigned char b) const {
  const Node& n = nodes_[node];
  const Edge* first = edges_.data() + n.firstEdge;
  const Edge* last = first + n.edgeCount;
  const Edge* it = std::lower_bound(first, last, b, [](const Edge& e, unsigned char v) { return e.byte < v; });
  return (it != last && it->byte == b) ? it->target : kNone;
}

}  // namespace sorvan::tokenizer_detail
