/*
 * Provides the text, character counts, equality and JSON form of an extracted book. A document
 * builds its results from its chapters: fullText() joins their texts, characterCount() adds up
 * their counts, and equality descends to titles and paragraphs. The codecs nest the same way, with
 * the format written through its raw text. Nothing is cached, so texts and counts are computed
 * afresh on each call.
 */
#include "library/imported_document.h"

#include "core/text.h"

namespace sorvan {

namespace {

constexpr std::string_view kSeparator = "\n\n";

// Empty parts keep their separators: "A", "" and "B" give "A\n\n\n\nB". The views are borrowed, so
// the strings behind them must outlive the call.
std::string joined(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kSeparator;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string_view documentFormatRawValue(DocumentFormat format) {
  switch (format) {
    case DocumentFormat::pdf: return "pdf";
    case DocumentFormat::epub: return "epub";
    case DocumentFormat::mobi: return "mobi";
  }
  return "pdf";
}

std::optional<DocumentFormat> documentFormatFromRawValue(std::string_view raw) {
  // Searches by the text that documentFormatRawValue() writes, so a new format has to be added to
  // both that switch and kAllDocumentFormats to be readable.
  for (auto format : kAllDocumentFormats) {
    if (documentFormatRawValue(format) == raw) return format;
  }
  return std::nullopt;
}

std::optional<DocumentFormat> documentFormatFromFileExtension(std::string_view extension) {
  return documentFormatFromRawValue(text::lowercased(extension));
}

bool canonicallyEqual(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Presence already matches here, so a missing first text means both are absent; absent against
  // "" was rejected above.
  return !a || text::canonicallyEqual(*a, *b);
}

bool canonicallyEqual(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!text::canonicallyEqual(a[i], b[i])) return false;
  }
  return true;
}

std::string Chapter::text() const {
  std::vector<std::string_view> parts;
  parts.reserve(paragraphs.size() + 1);
  if (title) parts.push_back(*title);
  for (const auto& p : paragraphs) parts.push_back(p);
  return joined(parts);
}

std::int64_t Chapter::characterCount() const {
  // A title of 5 characters with paragraphs of 2 and 1 counts 8, although text() also holds two
  // separators of two newlines each.
  std::int64_t count = title ? static_cast<std::int64_t>(text::graphemeCount(*title)) : 0;
  for (const auto& p : paragraphs) count += static_cast<std::int64_t>(text::graphemeCount(p));
  return count;
}

bool operator==(const Chapter& a, const Chapter& b) {
  return canonicallyEqual(a.title, b.title) && a.headingLevel == b.headingLevel &&
         canonicallyEqual(a.paragraphs, b.paragraphs);
}

std::int64_t ImportedDocument::characterCount() const {
  std::int64_t count = 0;
  for (const auto& c : chapters) count += c.characterCount();
  return count;
}

std::string ImportedDocument::fullText() const {
  // text() returns temporaries, so the strings are held here while joined() reads views of them.
  std::vector<std::string> texts;
  texts.reserve(chapters.size());
  for (const auto& c : chapters) texts.push_back(c.text());
  return joined(std::vector<std::string_view>(texts.begin(), texts.end()));
}

bool operator==(const ImportedDocument& a, const ImportedDocument& b) {
  return canonicallyEqual(a.title, b.title) && canonicallyEqual(a.author, b.author) &&
         a.sourceFormat == b.sourceFormat && a.chapters == b.chapters;
}

}  // namespace sorvan

namespace sorvan::json {

Chapter Codec<Chapter>::decode(const Value& v) {
  expectObject(v);
  Chapter chapter;
  // Title and heading level may be missing from the stored object; paragraphs must be there, even
  // if the list is empty.
  chapter.title = optional<std::string>(v, "title");
  chapter.headingLevel = optional<std::int64_t>(v, "headingLevel");
  chapter.paragraphs = required<std::vector<std::string>>(v, "paragraphs");
  return chapter;
}

Value Codec<Chapter>::encode(const Chapter& chapter) {
  Value object = Value::object();
  putIfPresent(object, "title", chapter.title);
  putIfPresent(object, "headingLevel", chapter.headingLevel);
  put(object, "paragraphs", chapter.paragraphs);
  return object;
}

ImportedDocument Codec<ImportedDocument>::decode(const Value& v) {
  expectObject(v);
  ImportedDocument document;
  document.title = optional<std::string>(v, "title");
  document.author = optional<std::string>(v, "author");
  document.sourceFormat = required<DocumentFormat>(v, "sourceFormat");
  document.chapters = required<std::vector<Chapter>>(v, "chapters");
  return document;
}

Value Codec<ImportedDocument>::encode(const ImportedDocument& document) {
  Value object = Value::object();
  putIfPresent(object, "title", document.title);
  putIfPresent(object, "author", document.author);
  put(object, "sourceFormat", document.sourceFormat);
  put(object, "chapters", document.chapters);
  return object;
}

}  // namespace sorvan::json
