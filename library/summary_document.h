// The summary document: the finished summary of one book as the pipeline
// returns it, the library stores it as JSON and the views render its Markdown.
// Plain values; freely copied; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "library/summary_style.h"

namespace sorvan {

struct SummaryDocument {
  // One chapter's summary.
  struct ChapterSummary {
    std::optional<std::string> title{};
    std::string summary{};
    std::vector<std::string> keyPoints{};
    // Self-test questions, filled for the textbook genre.
    std::optional<std::vector<std::string>> questions{};

    friend bool operator==(const ChapterSummary& a, const ChapterSummary& b);
  };

  // One term of a textbook glossary.
  struct GlossaryEntry {
    std::string term{};
    std::string definition{};

    // Identity in lists: the term lower-cased (full Unicode mapping).
    std::string id() const;
    friend bool operator==(const GlossaryEntry& a, const GlossaryEntry& b);
  };

  std::string synopsis{};
  std::vector<ChapterSummary> chapterSummaries{};
  std::vector<std::string> themes{};
  std::vector<std::string> takeaways{};
  std::vector<std::string> quotes{};
  std::string modelTierID{};
  std::int64_t promptVersion = 0;
  Date generatedAt{};
  std::optional<SummaryStyle> style{};
  std::optional<bool> usedExtendedReasoning{};
  std::optional<std::vector<GlossaryEntry>> glossary{};
  std::optional<std::vector<std::string>> formulas{};

  // True exactly when a style is present and its genre is textbook.
  bool isTextbook() const;
  // The Markdown rendering that is copied and exported; texts inserted as
  // they are, without escaping or trimming.
  std::string markdown() const;

  // Every field compared; texts by canonical equivalence, dates by instant.
  friend bool operator==(const SummaryDocument& a, const SummaryDocument& b);
};

}  // namespace sorvan

namespace sorvan::json {

template <>
struct Codec<SummaryDocument::ChapterSummary> {
  static SummaryDocument::ChapterSummary decode(const Value& v);
  static Value encode(const SummaryDocument::ChapterSummary& chapter);
};

template <>
struct Codec<SummaryDocument::GlossaryEntry> {
  static SummaryDocument::GlossaryEntry decode(const Value& v);
  static Value encode(const SummaryDocument::GlossaryEntry& entry);
};

template <>
struct Codec<SummaryDocument> {
  static SummaryDocument decode(const Value& v);
  static Value encode(const SummaryDocument& document);
};

}  // namespace sorvan::json
