/*
 * Joins the inputs into one delimited string and hashes it, and tests a string for the form of
 * such a hash without recomputing anything.
 */
#include "summarize/chunk_cache_key.h"

#include "core/text.h"

namespace sorvan::ChunkCacheKey {

std::string key(std::string_view a, std::string_view b, std::int64_t version,
                const std::optional<std::string>& extra) {
  std::string material;
  material.reserve(a.size() + b.size() + 32 + (extra ? extra->size() : 0));
  material.append(a);
  material += '|';
  material.append(b);
  material += "|v";
  material += std::to_string(version);
  // Tests presence, not content: an empty `extra` still adds its separator and so changes the key.
  if (extra) {
    material += '|';
    material += *extra;
  }
  return text::sha256Hex(material);
}

bool isWellFormed(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key) {
    bool digit = c >= '0' && c <= '9';
    bool lowerHex = c >= 'a' && c <= 'f';
    if (!digit && !lowerHex) return false;
  }
  return true;
}

}  // namespace sorvan::ChunkCacheKey
