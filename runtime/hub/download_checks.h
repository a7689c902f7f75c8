// Checks the hub client applies to what a hub sends and to where the access
// token may go. Pure functions over text; thread-safe; none of them throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvan::hub {

// A Content-Range of a 206 answer: bytes first..last (inclusive) of total.
struct ContentRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
  std::int64_t total = 0;
  bool operator==(const ContentRange&) const = default;
};

// Reads "bytes <first>-<last>/<total>" (decimal digits, case-insensitive unit,
// spaces around the value allowed). Anything else is absent: an unknown total
// ("*"), first > last, last >= total, or numbers beyond the signed 64-bit range.
std::optional<ContentRange> parseContentRange(std::string_view value);

// The hash that names a blob on the hub: the sha256 of a large (LFS) file's
// contents, or the git blob id (sha1 of "blob <size>\0" + contents) of a small one.
struct BlobHash {
  enum class Kind { sha256, gitBlobSha1 };
  Kind kind = Kind::sha256;
  std::string hex;  // lower case
  bool operator==(const BlobHash&) const = default;
};

// The blob hash named by the hub's ETag or X-Linked-Etag value: a weak "W/"
// prefix and the quotes removed, 64 hex digits are a sha256 and 40 a git blob
// id. Any other value (a storage host's own tag) names none.
std::optional<BlobHash> blobHashFromEtag(std::string_view value);

// True when `host` (as a URL gives it) is this machine by its very address:
// an IPv4 literal in 127.0.0.0/8, the IPv6 loopback ::1 (bare or in brackets,
// also as ::ffff:127.x.y.z), or the name "localhost". A name that merely
// starts with "127." is not.
bool isLoopbackHost(std::string_view host);

// True for an IP address text (as the connection reports it) of the loopback network.
bool isLoopbackAddress(std::string_view address);

// ASCII letters compared without case (host names, header units).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// True when `text` holds a control character (bytes 0x00-0x1F and 0x7F).
bool hasControlCharacters(std::string_view text);

}  // namespace sorvan::hub
