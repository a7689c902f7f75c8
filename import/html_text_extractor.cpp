/*
 * Turns the raw bytes of a document into heading and paragraph blocks of plain text. The bytes are
 * decoded to UTF-8, named entities that an XML parser would not know are replaced or dropped, and
 * a SAX handler then gathers character data in a buffer and cuts it into blocks at element
 * boundaries. When that walk fails or yields no block, the same repaired text goes through the
 * regular-expression extraction, and the result with more text is kept. Each step works on the
 * output of the one before, so their order matters.
 */
#include "import/html_text_extractor.h"

#include <array>
#include <optional>
#include <utility>

#include "core/text.h"
#include "import/html_entities.h"
#include "import/xml_sax.h"

namespace sorvan::HTMLTextExtractor {

namespace {

// --- Decoding ---------------------------------------------------------------

// Windows-1252 for 0x80-0x9F; the five bytes it leaves undefined keep their
// Latin-1 meaning (C1 controls), so decoding never fails.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Each byte gives one code point: 0x80 to 0x9F through the table, every other byte its own number.
// Byte 0x93, for instance, is index 19 and becomes U+201C, which takes three bytes in UTF-8.
std::string decodeWindows1252Lenient(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) {
    auto byte = static_cast<unsigned char>(ch);
    char32_t c = (byte >= 0x80 && byte <= 0x9F) ? kWindows1252High[byte - 0x80] : byte;
    text::appendUTF8(out, c);
  }
  return out;
}

bool startsWithUTF16ByteOrderMark(std::string_view data) {
  return data.size() >= 2 &&
         ((data[0] == '\xFE' && data[1] == '\xFF') || (data[0] == '\xFF' && data[1] == '\xFE'));
}

// --- Entity repair -----------------------------------------------------------

// The common named entities, replaced first and in this order.
constexpr std::pair<std::string_view, std::string_view> kNamedEntityReplacements[] = {
    {"&nbsp;", "\u00A0"},   {"&ndash;", "\u2013"},  {"&mdash;", "\u2014"},  {"&lsquo;", "\u2018"},
    {"&rsquo;", "\u2019"},  {"&ldquo;", "\u201C"},  {"&rdquo;", "\u201D"},  {"&hellip;", "\u2026"},
    {"&shy;", ""},          {"&copy;", "\u00A9"},   {"&reg;", "\u00AE"},    {"&trade;", "\u2122"},
    {"&sect;", "\u00A7"},   {"&middot;", "\u00B7"}, {"&bull;", "\u2022"},   {"&eacute;", "\u00E9"},
    {"&egrave;", "\u00E8"}, {"&agrave;", "\u00E0"}, {"&ccedil;", "\u00E7"}, {"&ouml;", "\u00F6"},
    {"&uuml;", "\u00FC"},   {"&auml;", "\u00E4"},   {"&iuml;", "\u00EF"},   {"&ntilde;", "\u00F1"},
    {"&aring;", "\u00E5"},  {"&oslash;", "\u00F8"}, {"&aelig;", "\u00E6"},  {"&frac12;", "\u00BD"},
    {"&frac14;", "\u00BC"}, {"&deg;", "\u00B0"},    {"&pound;", "\u00A3"},  {"&times;", "\u00D7"},
    {"&divide;", "\u00F7"},
};

// The needle must not be empty, or the search would never advance. Replacements go into a new
// string and are not searched again; a text without the needle is left untouched and costs no
// copy.
void replaceAllLiteral(std::string& text, std::string_view needle, std::string_view replacement) {
  std::size_t pos = text.find(needle);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (; pos != std::string::npos; pos = text.find(needle, from)) {
    out.append(text, from, pos - from);
    out.append(replacement);
    from = pos + needle.size();
  }
  out.append(text, from, std::string::npos);
  text = std::move(out);
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isASCIIAlnum(char c) { return isASCIILetter(c) || (c >= '0' && c <= '9'); }

bool isXMLPredefined(std::string_view name) {
  return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
}

// Appends an entity's replacement; characters that are markup in XML go in as
// numeric references so that the parser still reads them as text.
void appendReplacement(std::string& out, std::string_view replacement) {
  for (char c : replacement) {
    switch (c) {
      case '<':
        out += "&#60;";
        break;
      case '>':
        out += "&#62;";
        break;
      case '&':
        out += "&#38;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// Replaces every HTML5 named reference "&name;" that XML does not predefine.
std::string mapHTML5Entities(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t amp = text.find('&', i);
    if (amp == std::string::npos) break;
    out.append(text, i, amp - i);
    std::size_t end = amp + 1;
    // The length test ends a name at 40 characters, so a long run of letters after an ampersand
    // costs only a bounded look-ahead.
    if (end < text.size() && isASCIILetter(text[end])) {
      while (end < text.size() && isASCIIAlnum(text[end]) && end - amp <= 40) ++end;
    }
    std::string_view name(text.data() + amp + 1, end - amp - 1);
    // The comparison is case-sensitive: "amp" is left for the parser, while "AMP" goes to the
    // lookup.
    if (!name.empty() && end < text.size() && text[end] == ';' && !isXMLPredefined(name)) {
      if (auto replacement = html_entities::lookup(name)) {
        appendReplacement(out, *replacement);
        i = end + 1;
        continue;
      }
    }
    // No replacement was found: only the ampersand is copied and the search resumes right behind
    // it, so in "&x&alpha;" the second reference is still seen.
    out += '&';
    i = amp + 1;
  }
  out.append(text, i, std::string::npos);
  return out;
}

// --- XML walk --------------------------------------------------------------

bool isSkippedElement(std::string_view n) {
  return n == "head" || n == "script" || n == "style" || n == "svg";
}

bool isBlockElement(std::string_view n) {
  static constexpr std::string_view kBlockElements[] = {
      "p", "div", "li", "blockquote", "td", "th", "dt", "dd", "figcaption", "pre", "tr"};
  for (auto b : kBlockElements) {
    if (n == b) return true;
  }
  return false;
}

// The level of a heading element name ("h1" to "h6"), absent otherwise.
std::optional<int> headingLevelOf(std::string_view n) {
  if (n.size() == 2 && n[0] == 'h' && n[1] >= '1' && n[1] <= '6') return n[1] - '0';
  return std::nullopt;
}

// ASCII names are folded in place. The first non-ASCII byte abandons that copy and hands the whole
// original name to the Unicode routine.
std::string lowercasedName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return text::lowercased(name);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Collects blocks during one XML walk.
class ExtractorDelegate : public xml::SaxHandler {
 public:
  explicit ExtractorDelegate(const DocumentBudget* budget) : budget_(budget) {}

  // Finished blocks in document order. blocks() reads them after the walk, even when the parser
  // reported a failure.
  std::vector<HTMLBlock> blocks;

  void startElement(std::string_view rawName, const xml::Attributes&) override {
    // Comes before the skip test, so that a cancel is also noticed inside skipped elements.
    if (budget_) budget_->throwIfStopped();
    std::string name = lowercasedName(rawName);
    if (isSkippedElement(name)) {
      // A depth rather than a flag: with an svg inside a head, the end of the svg must not switch
      // text collection back on.
      ++skipDepth_;
      return;
    }
    if (skipDepth_ > 0) return;
    if (auto level = headingLevelOf(name)) {
      flush();  // keeps the buffer while an earlier heading is still open
      headingLevel_ = level;
    } else if (name == "br") {
      // Keeps the words on both sides apart: "one<br/>two" becomes "one two". Surplus blanks
      // collapse later in cleanedText().
      buffer_ += ' ';
    } else if (isBlockElement(name)) {
      flush();
    }
  }

  void endElement(std::string_view rawName) override {
    std::string name = lowercasedName(rawName);
    if (isSkippedElement(name)) {
      if (skipDepth_ > 0) --skipDepth_;
      return;
    }
    if (skipDepth_ > 0) return;
    // The first test is needed because two absent levels compare equal; without it, the end of any
    // element that is no heading would enter this branch while no heading is open.
    if (headingLevel_ && headingLevelOf(name) == headingLevel_) {
      std::string cleaned = cleanedText(buffer_);
      if (!cleaned.empty()) add(HTMLBlock::heading(*headingLevel_, std::move(cleaned)));
      buffer_.clear();
      headingLevel_.reset();
      return;
    }
    // The end of the body counts too, for text that stands directly in it after the last block
    // element.
    if (isBlockElement(name) || name == "body") flush();
  }

  void characters(std::string_view text) override {
    if (skipDepth_ == 0) buffer_.append(text);
  }

  void endDocument() override { flush(); }

 private:
  // Turns the buffered text into a paragraph, or into nothing when only white space was gathered.
  // While a heading is open it does nothing, so a block element inside a heading does not split
  // it: the text stays in the buffer until the heading ends.
  void flush() {
    if (headingLevel_) return;
    std::string cleaned = cleanedText(buffer_);
    buffer_.clear();
    if (!cleaned.empty()) add(HTMLBlock::paragraph(std::move(cleaned)));
  }

  void add(HTMLBlock block) {
    // The budget does not count these blocks yet, so the ones gathered here plus the new one are
    // passed as pending. With 999,998 already counted and a limit of 1,000,000, the third block is
    // refused.
    if (budget_) budget_->checkPending(static_cast<std::int64_t>(blocks.size()) + 1);
    blocks.push_back(std::move(block));
  }

  // Not owned and may be null, which means no limits and no cancel; it must outlive the walk.
  const DocumentBudget* budget_;
  // Raw text since the last block was cut; cleaned only when a block is made from it.
  std::string buffer_;
  // Set while a heading is open; this is what makes flush() hold back.
  std::optional<int> headingLevel_;
  int skipDepth_ = 0;
};

}  // namespace

std::string decodedText(std::string_view data) {
  std::string result;
  std::optional<std::string> decoded;
  // A failed UTF-16 decode leaves the value absent, so the data still passes through the UTF-8 and
  // Windows-1252 attempts below.
  if (startsWithUTF16ByteOrderMark(data)) decoded = text::decodeUTF16(data);
  if (!decoded) decoded = text::decodeUTF8(data);
  result = decoded ? std::move(*decoded) : decodeWindows1252Lenient(data);
  if (result.starts_with("\xEF\xBB\xBF")) result.erase(0, 3);  // a UTF-8 byte-order mark
  return result;
}

std::string repairEntities(std::string_view input) {
  std::string text(input);
  for (const auto& [entity, replacement] : kNamedEntityReplacements) {
    replaceAllLiteral(text, entity, replacement);
  }
  // After the table of common names most of the work is often done; without an ampersand neither
  // the lookup nor the expression has anything to match.
  if (text.find('&') == std::string::npos) return text;
  text = mapHTML5Entities(text);
  // Built once, on the first call that gets here. It removes terminated names of 2 to 31
  // characters: "&foo;" vanishes, "&amp;" is spared by the look-ahead, "&#8212;" does not match
  // because a letter must follow the ampersand, and "AT&T" stays for lack of a semicolon.
  static const text::Regex kUnknownEntity(
      "&(?!(amp|lt|gt|quot|apos|#)[;0-9a-fA-Fx])[a-zA-Z][a-zA-Z0-9]{1,30};");
  return kUnknownEntity.replaceAll(text, "");
}

// Walks by code point, since a white space character may take several bytes. Other characters are
// copied with their original bytes, so "a \n\t b" becomes "a b".
std::string cleanedText(std::string_view input) {
  std::string collapsed;
  collapsed.reserve(input.size());
  bool inSpace = false;
  std::size_t pos = 0;
  while (pos < input.size()) {
    std::size_t start = pos;
    char32_t c = text::nextCodePoint(input, pos);
    if (text::isPatternWhitespace(c)) {
      if (!inSpace) collapsed += ' ';
      inSpace = true;
    } else {
      collapsed.append(input.substr(start, pos - start));
      inSpace = false;
    }
  }
  return text::trimmed(collapsed);
}

std::size_t textLength(const std::vector<HTMLBlock>& blocks) {
  std::size_t total = 0;
  for (const auto& block : blocks) total += text::graphemeCount(block.text);
  return total;
}

std::vector<HTMLBlock> blocks(std::string_view data, const DocumentBudget* budget) {
  std::string text = decodedText(data);
  if (text.find('&') != std::string::npos) text = repairEntities(text);
  ExtractorDelegate delegate(budget);
  bool parsed = xml::parse(text, delegate);
  // A walk that succeeded with at least one block is final; the fallback is not even computed.
  if (parsed && !delegate.blocks.empty()) return std::move(delegate.blocks);
  std::vector<HTMLBlock> fallback = regexBlocks(text, budget);
  // Blocks gathered before a parse error still compete: 300 characters from the walk lose to 5,000
  // from the fallback, and a tie goes to the walk.
  if (textLength(fallback) > textLength(delegate.blocks)) return fallback;
  // The explicit move is needed because a member of a local object is not moved by a plain return.
  return std::move(delegate.blocks);
}

}  // namespace sorvan::HTMLTextExtractor
