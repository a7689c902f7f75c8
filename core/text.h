// Unicode text helpers. Every text in the headless code is valid UTF-8 in a
// std::string; all Unicode semantics (graphemes, case, normalisation, regular
// expressions, line breaks, charsets) go through ICU. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvan::text {

// --- Character classes -------------------------------------------------------

// "White space and line breaks": general categories Z*, U+0009-U+000D, U+0085.
bool isWhitespaceOrNewline(char32_t c);
// "Spaces and tabs": general category Zs and U+0009; no line breaks.
bool isSpaceOrTab(char32_t c);
// What the regular-expression class \s matches: the White_Space property.
bool isPatternWhitespace(char32_t c);

// --- Trimming ----------------------------------------------------------------

// Trims white space and line breaks from both ends.
std::string trimmed(std::string_view s);
// Trims spaces and tabs (not line breaks) from both ends.
std::string trimmedSpacesAndTabs(std::string_view s);
// Trimmed of white space and line breaks; absent when nothing remains.
std::optional<std::string> trimmedOrNil(std::string_view s);

// --- Graphemes (user-perceived characters) ------------------------------------

// Number of extended grapheme clusters.
std::size_t graphemeCount(std::string_view s);
// The first `n` grapheme clusters (the whole text when it has fewer).
std::string graphemePrefix(std::string_view s, std::size_t n);
// True when the text has at least `n` grapheme clusters; stops counting early.
bool hasAtLeastGraphemes(std::string_view s, std::size_t n);

// --- Case and normalisation ---------------------------------------------------

// Full Unicode case mapping with the root locale.
std::string lowercased(std::string_view s);
std::string uppercased(std::string_view s);
// NFC form of a valid UTF-8 text.
std::string nfc(std::string_view s);
// Equality by canonical equivalence ("é" equals "e" + U+0301).
bool canonicallyEqual(std::string_view a, std::string_view b);

// --- Encodings -----------------------------------------------------------------

bool isValidUTF8(std::string_view bytes);
// Strict decoders: absent on any malformed input, never a replacement character.
// A leading byte-order mark is kept as U+FEFF by the UTF-8 decoder.
std::optional<std::string> decodeUTF8(std::string_view bytes);
// ISO Latin-1 never fails.
std::string decodeLatin1(std::string_view bytes);
// Windows-1252; the five unassigned bytes (0x81 0x8D 0x8F 0x90 0x9D) fail.
std::optional<std::string> decodeWindows1252(std::string_view bytes);
// UTF-16: a byte-order mark selects and is dropped; without one, big-endian.
// An odd length or an unpaired surrogate fails.
std::optional<std::string> decodeUTF16(std::string_view bytes);
// Encodes UTF-8 text as UTF-16 code units.
std::u16string toUTF16(std::string_view s);
std::string fromUTF16(std::u16string_view s);
// Number of UTF-16 code units of a UTF-8 text.
std::size_t utf16Length(std::string_view s);
// Appends the UTF-8 form of a code point.
void appendUTF8(std::string& out, char32_t c);
// Decodes the code point at `pos` of valid UTF-8 and advances `pos`.
char32_t nextCodePoint(std::string_view s, std::size_t& pos);

// Percent-decoding: absent when a "%" is not followed by two hex digits, when
// the bytes are not valid UTF-8 or when they decode to a NUL.
std::optional<std::string> percentDecoded(std::string_view s);

// --- Paths ----------------------------------------------------------------------
// These follow URL path semantics: a trailing "/" is ignored, a name that is only
// an extension (".epub") has none, and "book." has an empty extension.

std::string lastPathComponent(std::string_view path);
std::string pathExtension(std::string_view path);
// The last path component without its last extension.
std::string lastComponentDeletingExtension(std::string_view path);

// --- Lines and numbers ------------------------------------------------------------

// Lines separated by LF, CR, CR LF, U+0085, U+2028 or U+2029, without their
// terminators; a final terminator adds no empty line.
std::vector<std::string> lines(std::string_view s);

// An optional ASCII "+" or "-" followed by one or more ASCII digits, in range.
std::optional<std::int64_t> parseInt(std::string_view s);

// --- Hashing -------------------------------------------------------------------------

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);

// --- Regular expressions ---------------------------------------------------------------

// An ICU regular expression compiled once; safe to share between threads.
class Regex {
 public:
  struct Match {
    // Offsets in UTF-16 code units, as the regular-expression engine counts them.
    std::size_t start16 = 0, end16 = 0;
    // Byte offsets of the same match in the UTF-8 text.
    std::size_t start = 0, end = 0;
    // Captured groups; groups[0] is the whole match. Absent groups are empty.
    std::vector<std::optional<std::string>> groups;
  };

  // Throws std::invalid_argument on a pattern ICU rejects (a programmer error).
  explicit Regex(std::string_view pattern, bool caseInsensitive = false);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  bool search(std::string_view text) const;
  std::optional<Match> firstMatch(std::string_view text) const;
  std::vector<Match> matches(std::string_view text) const;
  // Replaces every match; the template uses $1 for groups and \$ for a dollar.
  std::string replaceAll(std::string_view text, std::string_view replacementTemplate) const;
  // Pieces between matches, empty pieces kept.
  std::vector<std::string> split(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvan::text
