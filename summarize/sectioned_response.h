// Reads a sectioned model answer back: splits it into sections under the ten
// known upper-case headings, tolerating the usual variations of model output,
// and offers typed views of the sections (paragraphs, bullet lists, lists
// without placeholders, quotes and glossary entries).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/summary_document.h"

namespace sorvan {

// A parsed answer. A plain value: thread-safe as a value; parsing never fails.
struct SectionedResponse {
  // The only headings that can appear as keys.
  static constexpr std::array<std::string_view, 10> knownHeadings = {
      "SUMMARY", "KEY POINTS", "QUOTES",   "SYNOPSIS",     "THEMES",
      "TAKEAWAYS", "TERMS",    "FORMULAS", "KEY CONCEPTS", "QUESTIONS"};

  // Section body by upper-case heading; bodies are trimmed and never empty.
  std::map<std::string, std::string> sections;

  SectionedResponse() = default;
  // Splits one model answer into sections. Text before the first heading
  // becomes SUMMARY when no section has a body, and is dropped otherwise.
  explicit SectionedResponse(std::string_view answer);

  // The items of a section body, one per non-empty line, without list markers,
  // item numbers and enclosing quotation marks. Absent body: no items.
  static std::vector<std::string> bulletItems(const std::optional<std::string>& body);
  // bulletItems() without placeholders ("None", "N/A", empty after removing
  // full stops and spaces at both ends).
  static std::vector<std::string> listItems(const std::optional<std::string>& body);
  // A "term — definition" line (also " – ", " - " or ": "), or nothing when the
  // line has no separator, no term or a definition of 2 characters or fewer.
  static std::optional<SummaryDocument::GlossaryEntry> glossaryEntry(std::string_view item);

  // The body under `heading`, absent when there is none.
  std::optional<std::string> body(std::string_view heading) const;

  // SUMMARY, else SYNOPSIS.
  std::optional<std::string> summary() const;
  // SYNOPSIS, else SUMMARY.
  std::optional<std::string> synopsis() const;
  // Items of KEY POINTS; when there are none, of KEY CONCEPTS.
  std::vector<std::string> keyPoints() const;
  std::vector<std::string> themes() const;
  std::vector<std::string> takeaways() const;
  // Items of QUOTES other than "none" and longer than 8 characters.
  std::vector<std::string> quotes() const;
  // List items of QUESTIONS.
  std::vector<std::string> questions() const;
  // List items of FORMULAS.
  std::vector<std::string> formulas() const;
  // Glossary entries of the list items of TERMS, in order, rejected lines dropped.
  std::vector<SummaryDocument::GlossaryEntry> glossary() const;

  friend bool operator==(const SectionedResponse&, const SectionedResponse&) = default;
};

}  // namespace sorvan
