#include "summarize/segmentation.h"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>
#include <stdexcept>

namespace sorvan::summarize {

namespace {

using UTextPtr = std::unique_ptr<UText, decltype(&utext_close)>;

// One iterator of each kind per thread: creating one loads ICU's rules, which
// costs far more than segmenting a paragraph.
icu::BreakIterator& threadIterator(bool sentence) {
  thread_local std::unique_ptr<icu::BreakIterator> sentenceIt, characterIt;
  auto& slot = sentence ? sentenceIt : characterIt;
  if (!slot) {
    UErrorCode status = U_ZERO_ERROR;
    slot.reset(sentence ? icu::BreakIterator::createSentenceInstance(icu::Locale::getRoot(), status)
                        : icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !slot) throw std::runtime_error("ICU break iterator is unavailable");
  }
  return *slot;
}

// Calls `each(offset)` for every boundary of `s` after the start, in order.
// Over a UTF-8 UText, ICU's native indices are byte offsets, so no UTF-16
// conversion is needed.
template <class Each>
void forEachBoundary(std::string_view s, bool sentence, Each each) {
  if (s.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  UTextPtr ut(utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status), &utext_close);
  if (U_FAILURE(status)) throw std::runtime_error("ICU could not open the text");
  icu::BreakIterator& it = threadIterator(sentence);
  it.setText(ut.get(), status);
  if (U_FAILURE(status)) throw std::runtime_error("ICU could not segment the text");
  for (int32_t pos = it.next(); pos != icu::BreakIterator::DONE; pos = it.next()) {
    each(static_cast<std::size_t>(pos));
  }
  // Detach the iterator from the text before the UText is closed.
  icu::UnicodeString empty;
  it.setText(empty);
}

// Boundaries of `s` as byte offsets, from 0 to s.size().
std::vector<std::size_t> boundaries(std::string_view s, bool sentence) {
  std::vector<std::size_t> result{0};
  forEachBoundary(s, sentence, [&](std::size_t pos) { result.push_back(pos); });
  if (result.back() != s.size()) result.push_back(s.size());
  return result;
}

}  // namespace

std::vector<std::string_view> sentences(std::string_view s) {
  std::vector<std::size_t> cuts = boundaries(s, true);
  std::vector<std::string_view> result;
  for (std::size_t i = 1; i < cuts.size(); ++i) {
    if (cuts[i] > cuts[i - 1]) result.push_back(s.substr(cuts[i - 1], cuts[i] - cuts[i - 1]));
  }
  return result;
}

std::vector<std::size_t> graphemeBoundaries(std::string_view s) { return boundaries(s, false); }

std::size_t graphemeCount(std::string_view s) {
  std::size_t count = 0;
  forEachBoundary(s, false, [&](std::size_t) { ++count; });
  return count;
}

}  // namespace sorvan::summarize
