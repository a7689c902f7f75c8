/*
 * Implements the text helpers, mostly by converting UTF-8 to an ICU string, letting ICU do the
 * work and converting back. Trimming, line splitting and UTF-16 counting skip that round trip and
 * walk the bytes directly, which relies on the input being valid UTF-8; the strict decoders are
 * where raw bytes get checked. Regular expressions compile once, and each call makes its own
 * matcher, so no scan state is shared. Match positions come from ICU in UTF-16 units and are then
 * mapped to byte offsets, which splitting needs to cut the original text.
 */
#include "core/text.h"

#include <openssl/evp.h>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/ucnv.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace sorvan::text {

namespace {

// ICU takes 32-bit lengths, so `s` must fit one. Malformed bytes would become U+FFFD here without
// an error, which is why the strict decoders validate before or apart from this step.
icu::UnicodeString toUnicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Narrows [begin, end) from both ends and copies once at the end. `keepOut` returns true for a
// code point to be trimmed. If all of them are, `begin` reaches the end, the second loop does not
// run and the result is empty.
template <class Predicate>
std::string trimWith(std::string_view s, Predicate keepOut) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!keepOut(nextCodePoint(s, next))) break;
    begin = next;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the previous code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // Decoding moves its position forward, so it gets a copy; `start` has to stay at the
    // character's first byte to become the new `end`.
    std::size_t probe = start;
    if (!keepOut(nextCodePoint(s, probe))) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

// Calls `each(start, end)` for every grapheme cluster (UTF-16 offsets) until it
// returns false.
template <class Each>
void forEachGrapheme(const icu::UnicodeString& u, Each each) {
  // The iterator refers to `u` without copying it, so `u` must live through the whole walk.
  // Callers may pass a temporary, which lasts until the call is over. Empty text yields no call to
  // `each`.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) throw std::runtime_error("ICU character break iterator is unavailable");
  it->setText(u);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    if (!each(start, end)) return;
  }
}

// Returns -1 for a non-digit, which cannot clash with a real value of 0 to 15.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decodeWithConverter(const char* name, std::string_view bytes) {
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(name, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // By default ICU substitutes U+FFFD for undecodable bytes and reports success. The stop callback
  // turns them into an error, which the check after the conversion picks up.
  ucnv_setToUCallBack(conv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), conv, status);
  // Closing comes before the status check so that both the failing and the successful return
  // release the converter.
  ucnv_close(conv);
  if (U_FAILURE(status)) return std::nullopt;
  return toUtf8(u);
}

}  // namespace

// --- Character classes ---------------------------------------------------------

bool isWhitespaceOrNewline(char32_t c) {
  // These controls have general category Cc, so the separator mask below would miss them.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & U_GC_Z_MASK) != 0;
}

bool isSpaceOrTab(char32_t c) {
  // U+2028 and U+2029 have their own separator categories, so this test leaves them out along with
  // the line-break controls.
  return c == 0x09 || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

bool isPatternWhitespace(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// --- Trimming ----------------------------------------------------------------------

std::string trimmed(std::string_view s) { return trimWith(s, isWhitespaceOrNewline); }

std::string trimmedSpacesAndTabs(std::string_view s) { return trimWith(s, isSpaceOrTab); }

std::optional<std::string> trimmedOrNil(std::string_view s) {
  std::string t = trimmed(s);
  if (t.empty()) return std::nullopt;
  return t;
}

// --- Graphemes ------------------------------------------------------------------------

std::size_t graphemeCount(std::string_view s) {
  if (s.empty()) return 0;
  std::size_t count = 0;
  forEachGrapheme(toUnicode(s), [&](int32_t, int32_t) {
    ++count;
    return true;
  });
  return count;
}

std::string graphemePrefix(std::string_view s, std::size_t n) {
  if (n == 0 || s.empty()) return {};
  icu::UnicodeString u = toUnicode(s);
  std::size_t count = 0;
  // Starts at the full length, so a text with fewer than `n` clusters comes back whole. For "e" +
  // U+0301 + "tude" and n = 1, the first cluster ends at unit 2 and `cut` becomes 2.
  int32_t cut = u.length();
  forEachGrapheme(u, [&](int32_t, int32_t end) {
    if (++count == n) {
      cut = end;
      return false;
    }
    return true;
  });
  // The temporary substring may alias the buffer of `u`, so it is converted at once, while `u` is
  // alive.
  return toUtf8(u.tempSubString(0, cut));
}

bool hasAtLeastGraphemes(std::string_view s, std::size_t n) {
  if (n == 0) return true;
  // Each grapheme takes at least one byte.
  if (s.size() < n) return false;
  std::size_t count = 0;
  // The callback returns false on reaching `n`, which ends the walk; a long text costs no more
  // than its first `n` clusters.
  forEachGrapheme(toUnicode(s), [&](int32_t, int32_t) { return ++count < n; });
  return count >= n;
}

// --- Case and normalisation --------------------------------------------------------------

std::string lowercased(std::string_view s) {
  icu::UnicodeString u = toUnicode(s);
  u.toLower(icu::Locale::getRoot());
  return toUtf8(u);
}

std::string uppercased(std::string_view s) {
  icu::UnicodeString u = toUnicode(s);
  u.toUpper(icu::Locale::getRoot());
  return toUtf8(u);
}

std::string nfc(std::string_view s) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it must not be deleted.
  const icu::Normalizer2* norm = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU NFC normaliser is unavailable");
  icu::UnicodeString u = toUnicode(s);
  if (norm->isNormalized(u, status) && U_SUCCESS(status)) return std::string(s);
  // A failed check above would leave an error in `status`, and ICU calls return at once when
  // handed one, so it is cleared before normalising.
  status = U_ZERO_ERROR;
  icu::UnicodeString out = norm->normalize(u, status);
  if (U_FAILURE(status)) return std::string(s);
  return toUtf8(out);
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
  // Identical bytes need no normalising; the ICU work is left for texts that differ in form.
  if (a == b) return true;
  return nfc(a) == nfc(b);
}

// --- Encodings --------------------------------------------------------------------------------

bool isValidUTF8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t i = 0;
  const auto length = static_cast<int64_t>(bytes.size());
  if (length > INT32_MAX) {
    // ICU's macros take 32-bit offsets; check long inputs piecewise at character boundaries.
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      // A piece of 1 << 30 bytes is below INT32_MAX, so the recursive call takes the direct path.
      // The loop below shortens a piece that would otherwise split a character and make valid text
      // fail.
      std::size_t chunk = std::min<std::size_t>(bytes.size() - pos, 1 << 30);
      while (pos + chunk < bytes.size() && (p[pos + chunk] & 0xC0) == 0x80) --chunk;
      if (!isValidUTF8(bytes.substr(pos, chunk))) return false;
      pos += chunk;
    }
    return true;
  }
  const auto n = static_cast<int32_t>(length);
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT sets a negative value for any ill-formed sequence, including overlong forms,
    // surrogates and one cut off by the end.
    if (c < 0) return false;
  }
  return true;
}

std::optional<std::string> decodeUTF8(std::string_view bytes) {
  if (!isValidUTF8(bytes)) return std::nullopt;
  return std::string(bytes);
}

std::string decodeLatin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Each Latin-1 byte equals its code point, so 0xE9 becomes U+00E9, two bytes in UTF-8. The loop
  // variable must be unsigned, or bytes from 0x80 up would turn into huge values where char is
  // signed.
  for (unsigned char b : bytes) appendUTF8(out, b);
  return out;
}

std::optional<std::string> decodeWindows1252(std::string_view bytes) {
  // ICU's windows-1252 table maps the five unassigned bytes to C1 controls;
  // they count as undecodable here.
  for (unsigned char b : bytes) {
    if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) return std::nullopt;
  }
  return decodeWithConverter("windows-1252", bytes);
}

// Works in two passes: bytes are joined into 16-bit units in the chosen order, then surrogate
// pairing is checked. Empty input is valid and gives an empty string.
std::optional<std::string> decodeUTF16(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  bool bigEndian = true;
  std::size_t start = 0;
  if (bytes.size() >= 2) {
    auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0xFE && b1 == 0xFF) {
      start = 2;
    } else if (b0 == 0xFF && b1 == 0xFE) {
      bigEndian = false;
      start = 2;
    }
  }
  std::u16string units;
  units.reserve((bytes.size() - start) / 2);
  for (std::size_t i = start; i + 1 < bytes.size(); i += 2) {
    auto hi = static_cast<unsigned char>(bytes[bigEndian ? i : i + 1]);
    auto lo = static_cast<unsigned char>(bytes[bigEndian ? i + 1 : i]);
    units.push_back(static_cast<char16_t>((hi << 8) | lo));
  }
  // The pairing check has to precede the conversion, since ICU would replace a lone surrogate with
  // U+FFFD and not fail. The units D83D 0068 are refused because a high surrogate needs DC00 to
  // DFFF right after it.
  for (std::size_t i = 0; i < units.size(); ++i) {
    char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      // Skips the low half just checked, which would otherwise be taken for an unpaired one.
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return fromUTF16(units);
}

std::u16string toUTF16(std::string_view s) {
  icu::UnicodeString u = toUnicode(s);
  // The ICU buffer need not end in a zero, so the length is passed along.
  return std::u16string(reinterpret_cast<const char16_t*>(u.getBuffer()), static_cast<std::size_t>(u.length()));
}

std::string fromUTF16(std::u16string_view s) {
  icu::UnicodeString u(reinterpret_cast<const UChar*>(s.data()), static_cast<int32_t>(s.size()));
  return toUtf8(u);
}

std::size_t utf16Length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte alone gives the length, so the input must be valid UTF-8. Four-byte characters
    // lie above U+FFFF and need a surrogate pair, hence two units; all shorter ones need one.
    std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    n += len == 4 ? 2 : 1;
    i += len;
  }
  return n;
}

// Expects a Unicode scalar value, as the range is not checked here. For U+00E9 the two-byte branch
// gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// `pos` must be inside the text, because the first byte is read unconditionally. For C3 A9 the
// lead byte contributes 3 and the next one 0x29, so the result is (3 << 6) | 0x29 = 0xE9.
char32_t nextCodePoint(std::string_view s, std::size_t& pos) {
  auto b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    ++pos;
    return b;
  }
  std::size_t len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len && pos + k < s.size(); ++k) {
    c = (c << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
  }
  // The clamp keeps `pos` within the text even when the last sequence is cut short, so loops that
  // compare it with the size still end.
  pos = std::min(pos + len, s.size());
  return c;
}

std::optional<std::string> percentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Both digits must exist: in "%2", i is 0 and 0 + 2 equals the size, so it fails, while "%41"
    // passes.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    char byte = static_cast<char>(hi * 16 + lo);
    if (byte == '\0') return std::nullopt;
    out.push_back(byte);
    // Skips the two digits; the loop's own increment skips the percent sign.
    i += 2;
  }
  // Validity is judged on the whole result, because one character may span several escapes, as in
  // "%C3%A9".
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

// --- Paths -------------------------------------------------------------------------------------------

std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The loop above keeps a lone slash, and cutting after it would give an empty name, so the root
  // is returned as itself.
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string pathExtension(std::string_view path) {
  std::string name = lastPathComponent(path);
  auto dot = name.rfind('.');
  // A name that starts with its only dot (".epub", ".hidden") has no extension.
  if (dot == std::string::npos || dot == 0) return {};
  // For "book." the dot is at 4 and the cut starts at 5, the end of the name, which is allowed and
  // gives an empty extension.
  return name.substr(dot + 1);
}

std::string lastComponentDeletingExtension(std::string_view path) {
  std::string name = lastPathComponent(path);
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// --- Lines and numbers ------------------------------------------------------------------------------------

std::vector<std::string> lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t lineStart = 0, pos = 0;
  while (pos < s.size()) {
    // `here` marks where the character starts and `pos` where it ends, so a three-byte terminator
    // such as U+2028 is left out of the line entirely.
    std::size_t here = pos;
    char32_t c = nextCodePoint(s, pos);
    bool terminator = c == 0x0A || c == 0x0D || c == 0x85 || c == 0x2028 || c == 0x2029;
    if (!terminator) continue;
    out.emplace_back(s.substr(lineStart, here - lineStart));
    // Takes CR LF as one terminator; otherwise the line feed would add an empty line.
    if (c == 0x0D && pos < s.size() && s[pos] == '\n') ++pos;
    lineStart = pos;
  }
  // Adds a last line that has no terminator. After "a\n", `lineStart` equals the size, so nothing
  // is added.
  if (lineStart < s.size()) out.emplace_back(s.substr(lineStart));
  return out;
}

std::optional<std::int64_t> parseInt(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  std::size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  // Accumulate as a negative number so that INT64_MIN is representable.
  std::int64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int digit = s[i] - '0';
    // Tests for overflow before it can happen. With value -922337203685477580, digit 8 gives a
    // limit of -922337203685477580 and passes, landing exactly on INT64_MIN; digit 9 gives
    // -922337203685477579, and the smaller value is refused.
    if (value < (INT64_MIN + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign is out of
    // range.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

// --- Hashing ------------------------------------------------------------------------------------------------

std::string sha256Hex(std::string_view bytes) {
  // Sized for the largest digest OpenSSL supports; `length` receives the actual size, 32 bytes
  // here, which makes 64 hex digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is unavailable");
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 0xF]);
  }
  return out;
}

// --- Regular expressions -------------------------------------------------------------------------------------

struct Regex::Impl {
  std::unique_ptr<icu::RegexPattern> pattern;

  // Each call gets a new matcher, since a matcher carries scan state while the compiled pattern
  // does not change. The matcher refers to `input` without copying it, so callers keep the
  // converted text in a local variable that outlives it.
  std::unique_ptr<icu::RegexMatcher> matcher(const icu::UnicodeString& input) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(input, status));
    if (U_FAILURE(status)) throw std::runtime_error("could not create a regular-expression matcher");
    return m;
  }
};

namespace {

// Maps UTF-16 offsets of `u` to byte offsets of its UTF-8 form.
class OffsetMap {
 public:
  // Keeps a reference, so the string must outlive the map. The byte offsets fit the caller's text
  // only if that was valid UTF-8, because replaced bytes would change the lengths.
  explicit OffsetMap(const icu::UnicodeString& u) : u_(u) {}
  // Continues from the last offset asked for, so a forward scan passes over the text once in
  // total. In an x, an emoji and "<", offset 3 maps to 1 + 4 = 5.
  std::size_t bytes(int32_t offset16) {
    // Offsets arrive in increasing order within one scan; restart when not.
    if (offset16 < last16_) last16_ = 0, lastBytes_ = 0;
    for (int32_t i = last16_; i < offset16; ++i) {
      UChar c = u_.charAt(i);
      // A surrogate pair is one four-byte character, so both units are consumed together.
      if (U16_IS_LEAD(c) && i + 1 < u_.length() && U16_IS_TRAIL(u_.charAt(i + 1))) {
        lastBytes_ += 4;
        ++i;
      } else {
        lastBytes_ += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
      }
    }
    last16_ = offset16;
    return lastBytes_;
  }

 private:
  const icu::UnicodeString& u_;
  int32_t last16_ = 0;
  std::size_t lastBytes_ = 0;
};

}  // namespace

Regex::Regex(std::string_view pattern, bool caseInsensitive) : impl_(std::make_unique<Impl>()) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError;
  impl_->pattern.reset(icu::RegexPattern::compile(toUnicode(pattern), caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0,
                                                  parseError, status));
  // When this throws, the already constructed `impl_` is destroyed automatically, so nothing needs
  // freeing by hand.
  if (U_FAILURE(status)) throw std::invalid_argument("invalid regular expression: " + std::string(pattern));
}

// Defined here, where `Impl` is complete, as the unique_ptr needs that to delete it. A moved-from
// object holds no `Impl` and may only be destroyed or assigned to.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::search(std::string_view text) const {
  icu::UnicodeString u = toUnicode(text);
  auto m = impl_->matcher(u);
  UErrorCode status = U_ZERO_ERROR;
  // An engine error during matching counts as no match, unlike in `replaceAll`, which throws.
  return m->find(status) && U_SUCCESS(status);
}

namespace {

// Call only after a successful find, as the positions come from the matcher's current match. Start
// is mapped before end so that the map keeps moving forward.
Regex::Match currentMatch(icu::RegexMatcher& m, OffsetMap& map) {
  UErrorCode status = U_ZERO_ERROR;
  Regex::Match match;
  match.start16 = static_cast<std::size_t>(m.start(status));
  match.end16 = static_cast<std::size_t>(m.end(status));
  match.start = map.bytes(static_cast<int32_t>(match.start16));
  match.end = map.bytes(static_cast<int32_t>(match.end16));
  // ICU's group count leaves out group 0, the whole match, so the loop includes the upper bound. A
  // start of -1 marks a group that took no part.
  for (int32_t g = 0; g <= m.groupCount(); ++g) {
    if (m.start(g, status) < 0) {
      match.groups.emplace_back(std::nullopt);
    } else {
      match.groups.emplace_back(toUtf8(m.group(g, status)));
    }
  }
  return match;
}

}  // namespace

std::optional<Regex::Match> Regex::firstMatch(std::string_view text) const {
  icu::UnicodeString u = toUnicode(text);
  auto m = impl_->matcher(u);
  UErrorCode status = U_ZERO_ERROR;
  if (!m->find(status) || U_FAILURE(status)) return std::nullopt;
  OffsetMap map(u);
  return currentMatch(*m, map);
}

std::vector<Regex::Match> Regex::matches(std::string_view text) const {
  icu::UnicodeString u = toUnicode(text);
  auto m = impl_->matcher(u);
  // One map serves all matches, so later offsets continue from earlier ones. ICU steps past an
  // empty match by itself, which lets the loop below end.
  OffsetMap map(u);
  std::vector<Match> out;
  UErrorCode status = U_ZERO_ERROR;
  while (m->find(status) && U_SUCCESS(status)) out.push_back(currentMatch(*m, map));
  return out;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacementTemplate) const {
  icu::UnicodeString u = toUnicode(text);
  auto m = impl_->matcher(u);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString result = m->replaceAll(toUnicode(replacementTemplate), status);
  // The template can cause this too, for example by naming a group that the pattern does not have.
  if (U_FAILURE(status)) throw std::runtime_error("regular-expression replacement failed");
  return toUtf8(result);
}

// Cuts the original bytes between matches, so n matches give n + 1 pieces. Splitting " a  b " on
// runs of white space matches bytes 0-1, 2-4 and 5-6 and leaves "", "a", "b" and "". Text without
// a match comes back as a single piece.
std::vector<std::string> Regex::split(std::string_view text) const {
  std::vector<std::string> pieces;
  std::size_t previous = 0;
  for (const Match& match : matches(text)) {
    pieces.emplace_back(text.substr(previous, match.start - previous));
    previous = match.end;
  }
  pieces.emplace_back(text.substr(previous));
  return pieces;
}

}  // namespace sorvan::text
