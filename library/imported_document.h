// The extracted document: the one in-memory form of an imported book, as the
// readers produce it and the pipeline, the chat and the library store use it.
//
// Plain values without identity; freely copied; no shared state (thread-safe
// as values). Text compares by canonical equivalence; character counts are
// grapheme clusters.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace sorvan {

// The accepted source formats, persisted by their raw text.
enum class DocumentFormat { pdf, epub, mobi };

inline constexpr std::array<DocumentFormat, 3> kAllDocumentFormats = {
    DocumentFormat::pdf, DocumentFormat::epub, DocumentFormat::mobi};

// "pdf", "epub" or "mobi".
std::string_view documentFormatRawValue(DocumentFormat format);
// Exact, case-sensitive match of a raw value; absent for anything else.
std::optional<DocumentFormat> documentFormatFromRawValue(std::string_view raw);
// A file extension without its dot, matched after lower-casing; absent for
// anything else (the empty text, ".epub", "azw3").
std::optional<DocumentFormat> documentFormatFromFileExtension(std::string_view extension);

// One chapter: an optional heading, its level when known, and its paragraphs.
struct Chapter {
  std::optional<std::string> title{};
  std::optional<std::int64_t> headingLevel{};
  std::vector<std::string> paragraphs{};

  // The title (when present, even empty) and the paragraphs joined by "\n\n".
  std::string text() const;
  // Grapheme clusters of the title and paragraphs; separators not counted.
  std::int64_t characterCount() const;

  // Canonical equivalence of the texts; absent equals only absent.
  friend bool operator==(const Chapter& a, const Chapter& b);
};

// An imported book: title and author as the reader found them, the source
// format and the chapters in reading order.
struct ImportedDocument {
  std::optional<std::string> title{};
  std::optional<std::string> author{};
  DocumentFormat sourceFormat = DocumentFormat::pdf;
  std::vector<Chapter> chapters{};

  // Sum of the chapters' character counts; 0 without chapters.
  std::int64_t characterCount() const;
  // The text of every chapter joined by "\n\n".
  std::string fullText() const;

  friend bool operator==(const ImportedDocument& a, const ImportedDocument& b);
};

// Equality of optional texts by canonical equivalence.
bool canonicallyEqual(const std::optional<std::string>& a, const std::optional<std::string>& b);
// Element-wise canonical equivalence of two lists of texts.
bool canonicallyEqual(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace sorvan

namespace sorvan::json {

template <>
struct Codec<DocumentFormat>
    : RawValueCodec<DocumentFormat, &documentFormatFromRawValue, &documentFormatRawValue> {};

template <>
struct Codec<Chapter> {
  static Chapter decode(const Value& v);
  static Value encode(const Chapter& chapter);
};

template <>
struct Codec<ImportedDocument> {
  static ImportedDocument decode(const Value& v);
  static Value encode(const ImportedDocument& document);
};

}  // namespace sorvan::json
