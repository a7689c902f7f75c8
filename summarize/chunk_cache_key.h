// Keys of the chunk-result cache: a digest of the chunk's content hash, the
// model and the prompt version, so a change to any of them finds nothing old.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvan::ChunkCacheKey {

// Lower-case hexadecimal SHA-256 (64 digits) of the UTF-8 bytes of
// a + "|" + b + "|v" + version, followed by "|" + extra when extra is given.
// The pipeline passes the chunk's content hash, the model tier's id, the prompt
// version and "textbook" for the textbook genre. Cannot fail.
std::string key(std::string_view a, std::string_view b, std::int64_t version,
                const std::optional<std::string>& extra = std::nullopt);

// True when `key` has the form of a key made above: exactly 64 lower-case
// hexadecimal digits. Only such keys are used as file names.
bool isWellFormed(std::string_view key);

}  // namespace sorvan::ChunkCacheKey
