/*
 * Parses and classifies text from a download exchange: byte ranges, blob hashes, loopback hosts
 * and control characters. Parsers strip surrounding blanks, then demand an exact form and return
 * an absent value for anything else, so callers never get a half-parsed result.
 */
#include "runtime/hub/download_checks.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <charconv>
#include <cstring>

namespace sorvan::hub {

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A non-negative decimal number made of digits only, within the signed 64-bit range.
std::optional<std::int64_t> decimal(std::string_view s) {
  // from_chars accepts a leading minus, hence the check of the first character. Comparing `end`
  // below rejects trailing text such as "12x".
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The cast to unsigned char is required: tolower is undefined for negative values other than
    // EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
  value = trimmed(value);
  constexpr std::string_view unit = "bytes ";
  if (value.size() < unit.size() || !equalsIgnoringCase(value.substr(0, unit.size()), unit)) return std::nullopt;
  value.remove_prefix(unit.size());
  const auto dash = value.find('-'), slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  auto first = decimal(value.substr(0, dash));
  auto last = decimal(value.substr(dash + 1, slash - dash - 1));
  auto total = decimal(value.substr(slash + 1));
  if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
  return ContentRange{*first, *last, *total};
}

std::optional<BlobHash> blobHashFromEtag(std::string_view value) {
  value = trimmed(value);
  // The weak prefix goes first, because the quotes sit inside it: W/"abc" becomes "abc" in quotes,
  // then abc.
  if (value.size() >= 2 && (value[0] == 'W' || value[0] == 'w') && value[1] == '/') value.remove_prefix(2);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  if (value.size() != 64 && value.size() != 40) return std::nullopt;
  std::string hex;
  for (char c : value) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f'))) return std::nullopt;
    hex.push_back(lower);
  }
  // Length alone picks the kind, and 64 or 40 are the only lengths left at this point.
  return BlobHash{hex.size() == 64 ? BlobHash::Kind::sha256 : BlobHash::Kind::gitBlobSha1, hex};
}

bool isLoopbackAddress(std::string_view address) {
  // inet_pton needs a terminated string, which a string_view does not guarantee.
  const std::string text(address);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // In an IPv4-mapped address bytes 12 to 15 hold the IPv4 part, so byte 12 is its first octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool isLoopbackHost(std::string_view host) {
  if (equalsIgnoringCase(host, "localhost")) return true;
  // Brackets are removed only as a pair; a lone one stays and makes the address parse fail.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return isLoopbackAddress(host);
}

bool hasControlCharacters(std::string_view text) {
  for (char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and count as below 0x20
    // without this cast.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return true;
  }
  return false;
}

}  // namespace sorvan::hub
