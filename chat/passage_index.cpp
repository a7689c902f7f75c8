/*
 * Cuts a document into passages chapter by chapter, builds a BM25 index over their texts and
 * answers queries from it. The passages, their chapter positions and the indexed texts run in
 * parallel: position i means the same passage in all three, so a search can turn a ranked number
 * into a passage and its chapter. The constructor fills one Data object and only then stores it as
 * const; nothing may change it afterwards.
 */
#include "chat/passage_index.h"

#include <algorithm>
#include <set>
#include <utility>

namespace sorvan {

struct PassageIndex::Data {
  std::vector<Passage> passages;
  std::vector<std::int64_t> chapterIndices;
  BM25Index index;
};

namespace {

// Non-empty pieces between plain spaces (U+0020) only.
std::int64_t wordCount(std::string_view paragraph) {
  std::int64_t words = 0;
  bool inWord = false;
  for (char c : paragraph) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++words;
    }
  }
  return words;
}

std::string joinedLines(const std::vector<const std::string*>& paragraphs) {
  std::string text;
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    if (i > 0) text += '\n';
    text += *paragraphs[i];
  }
  return text;
}

}  // namespace

// Empty indexes share one static Data, so data_ points at something even without a document and
// the methods need no null check.
PassageIndex::PassageIndex() {
  static const std::shared_ptr<const Data> empty = std::make_shared<Data>();
  data_ = empty;
}

PassageIndex::PassageIndex(const ImportedDocument& document, std::int64_t targetWords) {
  auto data = std::make_shared<Data>();
  for (std::size_t c = 0; c < document.chapters.size(); ++c) {
    const Chapter& chapter = document.chapters[c];
    std::vector<const std::string*> pending;
    std::int64_t words = 0;
    auto flush = [&] {
      data->passages.push_back(Passage{chapter.title, joinedLines(pending)});
      data->chapterIndices.push_back(static_cast<std::int64_t>(c));
      pending.clear();
      words = 0;
    };
    for (const auto& paragraph : chapter.paragraphs) {
      const std::int64_t w = wordCount(paragraph);
      // With targetWords 100 and 90 words pending, a paragraph of 120 would make 210, which is
      // over 200: the 90 are closed first and the 120 then fill a passage alone. The check for
      // pending text keeps an oversized first paragraph from producing an empty passage before it.
      if (!pending.empty() && words + w > 2 * targetWords) flush();
      pending.push_back(&paragraph);
      words += w;
      if (words >= targetWords) flush();
    }
    // The rest of a chapter becomes a passage however short it is, because pending text must not
    // run into the next chapter.
    if (!pending.empty()) flush();
  }
  // The texts are lent to the index build and moved back, never copied.
  std::vector<std::string> texts;
  texts.reserve(data->passages.size());
  for (auto& passage : data->passages) texts.push_back(std::move(passage.text));
  data->index = BM25Index(texts);
  for (std::size_t i = 0; i < texts.size(); ++i) data->passages[i].text = std::move(texts[i]);
  data_ = std::move(data);
}

std::vector<Passage> PassageIndex::search(std::string_view query, std::int64_t limit,
                                          std::optional<std::int64_t> chapter, bool expandNeighbors) const {
  const Data& d = *data_;
  if (d.passages.empty()) return {};
  std::vector<std::int64_t> ranked;
  if (!chapter) {
    ranked = d.index.search(query, limit);
  } else {
    // The ranking covers the whole book, so extra hits are fetched before the chapter filter:
    // limit 3 fetches 40, limit 10 fetches 80.
    for (std::int64_t i : d.index.search(query, std::max<std::int64_t>(40, 8 * limit))) {
      if (d.chapterIndices[static_cast<std::size_t>(i)] == *chapter) ranked.push_back(i);
    }
    if (ranked.empty()) {
      for (std::size_t i = 0; i < d.chapterIndices.size(); ++i) {
        if (d.chapterIndices[i] == *chapter) ranked.push_back(static_cast<std::int64_t>(i));
      }
    }
    // The clamp matters for a negative limit, which would otherwise turn into a huge unsigned
    // size.
    if (static_cast<std::int64_t>(ranked.size()) > limit) ranked.resize(static_cast<std::size_t>(std::max<std::int64_t>(0, limit)));
  }
  if (ranked.empty()) return {};

  std::vector<Passage> result;
  if (!expandNeighbors) {
    for (std::int64_t i : ranked) result.push_back(d.passages[static_cast<std::size_t>(i)]);
    return result;
  }
  const auto count = static_cast<std::int64_t>(d.passages.size());
  auto chapterOf = [&](std::int64_t i) { return d.chapterIndices[static_cast<std::size_t>(i)]; };
  // The ordered set restores reading order and merges overlaps: hits 7 and 5 inside one chapter
  // give 4, 5, 6, 7, 8, with 6 once. Neighbours come on top of `limit`.
  std::set<std::int64_t> positions;
  for (std::int64_t i : ranked) {
    positions.insert(i);
    if (i - 1 >= 0 && chapterOf(i - 1) == chapterOf(i)) positions.insert(i - 1);
    if (i + 1 < count && chapterOf(i + 1) == chapterOf(i)) positions.insert(i + 1);
  }
  for (std::int64_t i : positions) result.push_back(d.passages[static_cast<std::size_t>(i)]);
  return result;
}

const std::vector<Passage>& PassageIndex::passages() const { return data_->passages; }
const std::vector<std::int64_t>& PassageIndex::chapterIndices() const { return data_->chapterIndices; }
const BM25Index& PassageIndex::index() const { return data_->index; }

}  // namespace sorvan
