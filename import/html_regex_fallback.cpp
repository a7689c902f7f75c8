// The regular-expression extraction of HTMLTextExtractor, for markup that is
// not well-formed XML. It works on UTF-16 text, so match offsets are those of
// the regular-expression engine and cuts fall on the ASCII "<" and ">" that
// bound every match, never inside a character.
//
// Lazy patterns such as "<script[\s\S]*?</script>" cost time quadratic in the
// input when start tags are left unclosed. Every engine used here runs under
// one step budget that grows linearly with the input; hostile markup that
// exhausts it gives no blocks instead of stalling the import.

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <memory>
#include <stdexcept>
#include <stop_token>

#include "core/text.h"
#include "import/html_text_extractor.h"

namespace sorvan::HTMLTextExtractor {

namespace {

// ICU calls the match callback once per "step" of its engine. Real markup
// needs a tiny fraction of the budget, which still stops quadratic runs early.
// A 1.25 MB book of markup needs fewer than 10 steps; one step takes roughly
// 0.2 ms on hostile input.
constexpr std::int64_t kBaseSteps = 500;
constexpr std::int64_t kStepsPer1000Units = 2;

struct BudgetExhausted {};

// Also ends the engines at their next step once `stop` (when given) is
// requested; the caller then reports the cancel.
class StepBudget {
 public:
  explicit StepBudget(std::int64_t textUnits, const std::stop_token* stop = nullptr)
      : remaining_(kBaseSteps + textUnits / 1000 * kStepsPer1000Units), stop_(stop) {}

  void attach(icu::RegexMatcher& matcher) {
    UErrorCode status = U_ZERO_ERROR;
    matcher.setMatchCallback(&StepBudget::onStep, this, status);
  }

  // Throws BudgetExhausted when an engine stopped for the budget or failed.
  static void check(UErrorCode status) {
    if (U_FAILURE(status)) throw BudgetExhausted();
  }

 private:
  static UBool U_CALLCONV onStep(const void* context, int32_t) {
    auto* self = const_cast<StepBudget*>(static_cast<const StepBudget*>(context));
    if (self->stop_ && self->stop_->stop_requested()) return false;
    return --self->remaining_ > 0;
  }

  std::int64_t remaining_;
  const std::stop_token* stop_;
};

// A pattern compiled once for the process; RegexPattern is safe to share.
class Pattern {
 public:
  Pattern(const char* pattern, bool caseInsensitive) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError;
    compiled_.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern),
                                               caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0,
                                               parseError, status));
    if (U_FAILURE(status)) throw std::invalid_argument(pattern);
  }

  // A matcher over `input`, which must outlive it.
  std::unique_ptr<icu::RegexMatcher> matcher(const icu::UnicodeString& input,
                                             StepBudget& budget) const {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(compiled_->matcher(input, status));
    StepBudget::check(status);
    budget.attach(*m);
    return m;
  }

  icu::UnicodeString replaceAll(const icu::UnicodeString& input,
                                const icu::UnicodeString& replacement, StepBudget& budget) const {
    auto m = matcher(input, budget);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString result = m->replaceAll(replacement, status);
    StepBudget::check(status);
    return result;
  }

 private:
  std::unique_ptr<icu::RegexPattern> compiled_;
};

// An element removed with its content, and its end tag alone.
struct SkippedElement {
  Pattern element;
  Pattern endTag;
};

const SkippedElement& skippedElement(int index) {
  static const SkippedElement kElements[] = {
      {{"<script[\\s\\S]*?</script>", true}, {"</script>", true}},
      {{"<style[\\s\\S]*?</style>", true}, {"</style>", true}},
      {{"<head[\\s\\S]*?</head>", true}, {"</head>", true}},
  };
  return kElements[index];
}

const Pattern& headingPattern() {
  static const Pattern kPattern("<h([1-6])[^>]*>([\\s\\S]*?)</h\\1\\s*>", true);
  return kPattern;
}

const Pattern& anyTagPattern() {
  static const Pattern kPattern("<[^>]+>", false);
  return kPattern;
}

const Pattern& blockTagPattern() {
  static const Pattern kPattern("</?(p|div|li|blockquote|tr|br)[^>]*>", true);
  return kPattern;
}

// Larger markup is not searched: ICU strings index with 32-bit integers.
constexpr std::size_t kMaxMarkupBytes = 512u << 20;

icu::UnicodeString toUnicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUTF8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// `documentBudget`, when given, bounds the blocks gathered (see blocks()).
void appendParagraphs(const icu::UnicodeString& markup, StepBudget& budget,
                      std::vector<HTMLBlock>& out, const DocumentBudget* documentBudget) {
  icu::UnicodeString text = blockTagPattern().replaceAll(markup, u"\n\n", budget);
  text = anyTagPattern().replaceAll(text, u" ", budget);
  const icu::UnicodeString separator(u"\n\n");
  int32_t from = 0;
  while (true) {
    int32_t at = text.indexOf(separator, from);
    int32_t end = at < 0 ? text.length() : at;
    std::string piece = cleanedText(toUTF8(text.tempSubStringBetween(from, end)));
    if (!piece.empty()) {
      if (documentBudget) documentBudget->checkPending(static_cast<std::int64_t>(out.size()) + 1);
      out.push_back(HTMLBlock::paragraph(std::move(piece)));
    }
    if (at < 0) break;
    from = at + separator.length();
  }
}

// Replaces every element of the kind with a blank. A match always ends at an
// end tag, so the search runs only up to the last one: start tags after it
// cannot match, and each would otherwise cost a scan to the end of the text.
icu::UnicodeString removeElements(const icu::UnicodeString& text, const SkippedElement& kind,
                                  StepBudget& budget) {
  auto endTags = kind.endTag.matcher(text, budget);
  UErrorCode status = U_ZERO_ERROR;
  int32_t lastEnd = -1;
  while (endTags->find(status)) lastEnd = endTags->end(status);
  StepBudget::check(status);
  if (lastEnd < 0) return text;
  icu::UnicodeString result =
      kind.element.replaceAll(text.tempSubStringBetween(0, lastEnd), u" ", budget);
  return result.append(text, lastEnd, text.length() - lastEnd);
}

std::vector<HTMLBlock> regexBlocksOf(icu::UnicodeString text, StepBudget& budget,
                                     const DocumentBudget* documentBudget) {
  for (int i = 0; i < 3; ++i) text = removeElements(text, skippedElement(i), budget);
  std::vector<HTMLBlock> blocks;
  auto heading = headingPattern().matcher(text, budget);
  int32_t cursor = 0;
  UErrorCode status = U_ZERO_ERROR;
  while (heading->find(status)) {
    int32_t start = heading->start(status);
    int32_t end = heading->end(status);
    appendParagraphs(text.tempSubStringBetween(cursor, start), budget, blocks, documentBudget);
    int level = heading->group(1, status).charAt(0) - u'0';
    icu::UnicodeString inner = anyTagPattern().replaceAll(heading->group(2, status), u" ", budget);
    std::string headingText = cleanedText(toUTF8(inner));
    if (!headingText.empty()) {
      if (documentBudget) documentBudget->checkPending(static_cast<std::int64_t>(blocks.size()) + 1);
      blocks.push_back(HTMLBlock::heading(level, std::move(headingText)));
    }
    cursor = end;
  }
  StepBudget::check(status);
  appendParagraphs(text.tempSubStringBetween(cursor), budget, blocks, documentBudget);
  return blocks;
}

}  // namespace

std::vector<HTMLBlock> regexBlocks(std::string_view markup, const DocumentBudget* documentBudget) {
  if (markup.size() > kMaxMarkupBytes) return {};
  icu::UnicodeString text = toUnicode(markup);
  StepBudget budget(text.length(), documentBudget ? &documentBudget->stopToken() : nullptr);
  try {
    return regexBlocksOf(std::move(text), budget, documentBudget);
  } catch (const BudgetExhausted&) {
    if (documentBudget) documentBudget->throwIfStopped();
    return {};
  }
}

std::vector<HTMLBlock> paragraphBlocks(std::string_view markup) {
  if (markup.size() > kMaxMarkupBytes) return {};
  icu::UnicodeString text = toUnicode(markup);
  StepBudget budget(text.length());
  std::vector<HTMLBlock> blocks;
  try {
    appendParagraphs(text, budget, blocks, nullptr);
  } catch (const BudgetExhausted&) {
    return {};
  }
  return blocks;
}

}  // namespace sorvan::HTMLTextExtractor
