/*
 * Compares summaries, renders one as Markdown and converts it to and from JSON. Both the equality
 * operators and the codecs nest: the document's own version reaches those of its chapters and
 * glossary entries through their lists. The rendering grows a single string, to which the helpers
 * append in a fixed order. A section begins with a line break and ends with one, so a blank line
 * separates it from the text before it, and a list section without items leaves no heading behind.
 * Absent optional fields stay distinct from empty ones in comparison, but look the same in the
 * Markdown.
 */
#include "library/summary_document.h"

#include "core/text.h"
#include "library/imported_document.h"

namespace sorvan {

namespace {

using ChapterSummary = SummaryDocument::ChapterSummary;
using GlossaryEntry = SummaryDocument::GlossaryEntry;

// An absent list equals only another absent list, so absent and empty differ. The has_value()
// check comes first because the last line dereferences both once `a` is known to be present.
bool canonicallyEqual(const std::optional<std::vector<std::string>>& a,
                      const std::optional<std::vector<std::string>>& b) {
  if (a.has_value() != b.has_value()) return false;
  // The qualification is needed: an unqualified call would find this function first, wrap both
  // vectors in optionals again and recurse without end.
  return !a || sorvan::canonicallyEqual(*a, *b);
}

// Appends the items, each with its prefix, joined by `separator`, then "\n".
void appendItems(std::string& out, const std::vector<std::string>& items, std::string_view prefix,
                 std::string_view separator = "\n") {
  // The separator goes between items and a single line break ends the list: "a" and "b" with the
  // prefix "- " become "- a\n- b\n". An empty list would still add that final line break, which is
  // why callers test for emptiness first.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += prefix;
    out += items[i];
  }
  out += "\n";
}

// Leaves out the heading together with the list when there are no items. The heading "Themes" with
// the one item "x" appends "\n## Themes\n- x\n".
void appendListSection(std::string& out, std::string_view heading,
                       const std::vector<std::string>& items) {
  if (items.empty()) return;
  out += "\n## ";
  out += heading;
  out += "\n";
  appendItems(out, items, "- ");
}

// `number` is the chapter's one-based position among all chapters, titled or not. An untitled
// chapter after two titled ones is therefore headed "Chapter 3", not "Chapter 1".
void appendChapter(std::string& out, const ChapterSummary& chapter, std::size_t number) {
  out += "\n## ";
  out += chapter.title ? *chapter.title : "Chapter " + std::to_string(number);
  out += "\n\n";
  out += chapter.summary;
  out += "\n";
  // Without this guard a chapter that has no key points would end in an extra blank line.
  if (!chapter.keyPoints.empty()) appendItems(out, chapter.keyPoints, "- ");
  // Absent and empty questions are treated alike, so the "Test yourself" line never stands alone.
  if (chapter.questions && !chapter.questions->empty()) {
    out += "\n**Test yourself**\n\n";
    const auto& questions = *chapter.questions;
    for (std::size_t i = 0; i < questions.size(); ++i) {
      if (i > 0) out += "\n";
      // Numbering restarts at 1 in each chapter, since `i` is the index in this chapter's own
      // list.
      out += std::to_string(i + 1) + ". " + questions[i];
    }
    out += "\n";
  }
}

void appendGlossary(std::string& out, const std::optional<std::vector<GlossaryEntry>>& glossary) {
  if (!glossary || glossary->empty()) return;
  out += "\n## Glossary\n";
  for (std::size_t i = 0; i < glossary->size(); ++i) {
    if (i > 0) out += "\n";
    out += "- **" + (*glossary)[i].term + "** \u2014 " + (*glossary)[i].definition;
  }
  out += "\n";
}

}  // namespace

// Canonical equivalence lets an accented letter match its base letter plus a combining accent. Two
// equal chapters can therefore still differ in their bytes, so equality does not prove that their
// JSON is identical.
bool operator==(const ChapterSummary& a, const ChapterSummary& b) {
  return canonicallyEqual(a.title, b.title) && text::canonicallyEqual(a.summary, b.summary) &&
         canonicallyEqual(a.keyPoints, b.keyPoints) && canonicallyEqual(a.questions, b.questions);
}

// Terms that differ only in case share an id: "Atom" and "atom" both give "atom", though
// operator== tells the entries apart. An id is thus unique only if the glossary holds no such
// pair.
std::string GlossaryEntry::id() const { return text::lowercased(term); }

bool operator==(const GlossaryEntry& a, const GlossaryEntry& b) {
  return text::canonicallyEqual(a.term, b.term) && text::canonicallyEqual(a.definition, b.definition);
}

// Written out by hand because a defaulted operator would compare the strings byte by byte. A new
// field has to be added here too, or documents that differ only in it would count as equal.
bool operator==(const SummaryDocument& a, const SummaryDocument& b) {
  return text::canonicallyEqual(a.synopsis, b.synopsis) && a.chapterSummaries == b.chapterSummaries &&
         canonicallyEqual(a.themes, b.themes) && canonicallyEqual(a.takeaways, b.takeaways) &&
         canonicallyEqual(a.quotes, b.quotes) && text::canonicallyEqual(a.modelTierID, b.modelTierID) &&
         a.promptVersion == b.promptVersion && a.generatedAt == b.generatedAt && a.style == b.style &&
         a.usedExtendedReasoning == b.usedExtendedReasoning && a.glossary == b.glossary &&
         canonicallyEqual(a.formulas, b.formulas);
}

// A summary without a style counts as not being a textbook and so gets the general headings in
// markdown().
bool SummaryDocument::isTextbook() const { return style.has_value() && style->isTextbook(); }

// The style only picks the wording of two headings. Whether questions, a glossary or formulas
// appear depends on the data alone, so they are rendered even when the style is absent or names
// another genre.
std::string SummaryDocument::markdown() const {
  std::string out = "# Summary\n\n" + synopsis + "\n";
  bool textbook = isTextbook();
  appendListSection(out, textbook ? "Concepts Across Chapters" : "Themes", themes);
  appendListSection(out, textbook ? "What You Should Be Able To Do" : "Key Takeaways", takeaways);
  for (std::size_t i = 0; i < chapterSummaries.size(); ++i) {
    appendChapter(out, chapterSummaries[i], i + 1);
  }
  appendGlossary(out, glossary);
  if (formulas) appendListSection(out, "Formulas & Rules", *formulas);
  // Written separately from the other lists because the quotes need a blank line between them:
  // adjacent lines starting with "> " would run together into one Markdown block quote.
  if (!quotes.empty()) {
    out += "\n## Notable Quotes\n";
    appendItems(out, quotes, "> ", "\n\n");
  }
  return out;
}

}  // namespace sorvan

namespace sorvan::json {

using Strings = std::vector<std::string>;

// The summary and the key points must be present, the latter even when the list is empty; encode()
// writes both unconditionally, so its output meets this.
SummaryDocument::ChapterSummary Codec<SummaryDocument::ChapterSummary>::decode(const Value& v) {
  expectObject(v);
  SummaryDocument::ChapterSummary chapter;
  chapter.title = optional<std::string>(v, "title");
  chapter.summary = required<std::string>(v, "summary");
  chapter.keyPoints = required<Strings>(v, "keyPoints");
  chapter.questions = optional<Strings>(v, "questions");
  return chapter;
}

// Absent optionals get no key, while an empty question list is written as a list. This keeps the
// two states apart across a round trip, as operator== requires.
Value Codec<SummaryDocument::ChapterSummary>::encode(const SummaryDocument::ChapterSummary& chapter) {
  Value object = Value::object();
  putIfPresent(object, "title", chapter.title);
  put(object, "summary", chapter.summary);
  put(object, "keyPoints", chapter.keyPoints);
  putIfPresent(object, "questions", chapter.questions);
  return object;
}

// The values fill the struct in declaration order. Both are strings, so swapping them would
// compile and silently exchange term and definition.
SummaryDocument::GlossaryEntry Codec<SummaryDocument::GlossaryEntry>::decode(const Value& v) {
  expectObject(v);
  return {required<std::string>(v, "term"), required<std::string>(v, "definition")};
}

Value Codec<SummaryDocument::GlossaryEntry>::encode(const SummaryDocument::GlossaryEntry& entry) {
  Value object = Value::object();
  put(object, "term", entry.term);
  put(object, "definition", entry.definition);
  return object;
}

// The keys read with optional() may be missing from stored JSON. A field added here as required
// would make every summary stored without it fail to decode.
SummaryDocument Codec<SummaryDocument>::decode(const Value& v) {
  expectObject(v);
  SummaryDocument d;
  d.synopsis = required<std::string>(v, "synopsis");
  d.chapterSummaries = required<std::vector<SummaryDocument::ChapterSummary>>(v, "chapterSummaries");
  d.themes = required<Strings>(v, "themes");
  d.takeaways = required<Strings>(v, "takeaways");
  d.quotes = required<Strings>(v, "quotes");
  d.modelTierID = required<std::string>(v, "modelTierID");
  d.promptVersion = required<std::int64_t>(v, "promptVersion");
  d.generatedAt = required<Date>(v, "generatedAt");
  d.style = optional<SummaryStyle>(v, "style");
  d.usedExtendedReasoning = optional<bool>(v, "usedExtendedReasoning");
  d.glossary = optional<std::vector<SummaryDocument::GlossaryEntry>>(v, "glossary");
  d.formulas = optional<Strings>(v, "formulas");
  return d;
}

// The key names must match those in decode() exactly, as nothing else ties the two functions
// together.
Value Codec<SummaryDocument>::encode(const SummaryDocument& d) {
  Value object = Value::object();
  put(object, "synopsis", d.synopsis);
  put(object, "chapterSummaries", d.chapterSummaries);
  put(object, "themes", d.themes);
  put(object, "takeaways", d.takeaways);
  put(object, "quotes", d.quotes);
  put(object, "modelTierID", d.modelTierID);
  put(object, "promptVersion", d.promptVersion);
  put(object, "generatedAt", d.generatedAt);
  putIfPresent(object, "style", d.style);
  putIfPresent(object, "usedExtendedReasoning", d.usedExtendedReasoning);
  putIfPresent(object, "glossary", d.glossary);
  putIfPresent(object, "formulas", d.formulas);
  return object;
}

}  // namespace sorvan::json
