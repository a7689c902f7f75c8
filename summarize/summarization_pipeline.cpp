/*
 * Summarizes a document by map and reduce: text is cut into chunks, each chunk gets notes from the
 * model or the cache, notes become chapter summaries, and those become one overview. A Run holds
 * the state of one call, and its steps have a fixed order: prepare() sets the budgets that later
 * batching needs, and reduceChapters() gathers the quotes, terms and formulas that assemble()
 * stores. Where material doesn't fit one prompt, groupIntoBatches() splits it and the partial
 * answers go round again.
 */
#include "summarize/summarization_pipeline.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "core/import_error.h"
#include "core/text.h"
#include "summarize/chunk_cache_key.h"
#include "summarize/chunking_engine.h"
#include "summarize/prompt_templates.h"
#include "summarize/thought_channel.h"

namespace sorvan {

namespace {

using Phase = SummarizationProgress::Phase;
using ChapterSummary = SummaryDocument::ChapterSummary;
using Entry = PromptTemplates::Entry;

// Everything one call of summarize() works with; dropped when it returns.
class Run {
 public:
  // Most arguments are held by reference and must outlive the object, while the style and the stop
  // token are copied.
  Run(TextGenerator& summarizer, ChunkResultCache& cache, const ImportedDocument& document, const ModelTier& tier,
      const SummaryStyle& style, bool useExtendedReasoning, const SummarizationProgressHandler& progress,
      std::stop_token stop)
      : summarizer_(summarizer),
        cache_(cache),
        document_(document),
        tier_(tier),
        style_(style),
        useExtendedReasoning_(useExtendedReasoning),
        progress_(progress),
        stop_(std::move(stop)),
        chapterReserve_(SummarizationPipeline::chapterReserve(style.depth)),
        overviewReserve_(SummarizationPipeline::overviewReserve(style.depth)) {}

  SummaryDocument execute();

 private:
  std::vector<TextChunk> prepare();
  std::vector<SectionedResponse> mapPass(const std::vector<TextChunk>& chunks);
  SectionedResponse mapChunk(const TextChunk& chunk);
  std::vector<ChapterSummary> reduceChapters(const std::vector<TextChunk>& chunks,
                                             const std::vector<SectionedResponse>& results);
  void harvest(const SectionedResponse& result);
  ChapterSummary mergeChapter(const std::optional<std::string>& title, std::vector<std::string> notes);
  std::vector<Entry> digest(std::vector<Entry> items);
  std::string overviewAnswer(const std::vector<Entry>& items);
  SummaryDocument assemble(const std::string& overview, std::vector<ChapterSummary> chapters) const;

  // One model call; `updatesSpeed` makes its speed the one later reports carry.
  std::string ask(const std::string& prompt, std::int64_t maxTokens, bool reasoning, bool updatesSpeed);
  void report(Phase phase) const;

  TextGenerator& summarizer_;
  ChunkResultCache& cache_;
  const ImportedDocument& document_;
  const ModelTier& tier_;
  const SummaryStyle style_;
  const bool useExtendedReasoning_;
  const SummarizationProgressHandler& progress_;
  const std::stop_token stop_;
  const std::int64_t chapterReserve_;
  const std::int64_t overviewReserve_;

  // Zero until prepare() sets them, so reduceChapters() and digest() must run after it.
  std::int64_t chunkBudget_ = 0;
  std::int64_t chapterBudget_ = 0;
  std::int64_t overviewBudget_ = 0;
  // Speed of the latest chunk or chapter call that reported one; an answer from the cache leaves
  // it unchanged.
  std::optional<double> latestSpeed_;
  // Gathered by harvest() in reading order with duplicates; assemble() removes those and applies
  // the limits.
  std::vector<std::string> quotes_;
  std::vector<SummaryDocument::GlossaryEntry> glossary_;
  std::vector<std::string> formulas_;
};

SummaryDocument Run::execute() {
  report(Phase::preparing());
  std::vector<TextChunk> chunks = prepare();
  std::vector<SectionedResponse> results = mapPass(chunks);
  std::vector<ChapterSummary> chapters = reduceChapters(chunks, results);

  // A chapter with key points but no summary text stays. Dropping comes before `items` is built,
  // so the overview prompt numbers the remaining chapters without gaps.
  std::erase_if(chapters, [](const ChapterSummary& c) { return c.summary.empty() && c.keyPoints.empty(); });
  if (chapters.empty()) throw ImportError::malformedDocument("summarization produced no usable content");

  throwIfCancelled(stop_);
  report(Phase::finalizing());
  std::vector<Entry> items;
  items.reserve(chapters.size());
  for (const ChapterSummary& chapter : chapters) items.push_back(Entry{chapter.title, chapter.summary});
  items = digest(std::move(items));
  return assemble(overviewAnswer(items), std::move(chapters));
}

// Counts every paragraph in one call, sizes the budgets and cuts the chunks.
std::vector<TextChunk> Run::prepare() {
  // One batch per chapter, so counts[c][p] is the cost of paragraph p in chapter c.
  std::vector<std::vector<std::string>> batches;
  batches.reserve(document_.chapters.size());
  for (const Chapter& chapter : document_.chapters) batches.push_back(chapter.paragraphs);
  std::vector<std::vector<std::int64_t>> counts = summarizer_.countTokens(batches, tier_);
  std::int64_t context = summarizer_.contextTokens(tier_);

  chunkBudget_ = SummarizationPipeline::inputTokenBudget(context, SummarizationPipeline::mapReserve);
  chapterBudget_ = SummarizationPipeline::inputTokenBudget(context, chapterReserve_);
  overviewBudget_ = SummarizationPipeline::inputTokenBudget(context, overviewReserve_);

  std::vector<TextChunk> chunks =
      ChunkingEngine::chunks(document_.chapters, counts, chunkBudget_, SummarizationPipeline::chunkOverlap);
  if (chunks.empty()) throw ImportError::malformedDocument("document produced no summarizable text");
  return chunks;
}

std::vector<SectionedResponse> Run::mapPass(const std::vector<TextChunk>& chunks) {
  const auto total = static_cast<std::int64_t>(chunks.size());
  std::vector<SectionedResponse> results;
  results.reserve(chunks.size());
  // results[i] belongs to chunks[i], and reduceChapters() uses one index for both, so no chunk may
  // be skipped. The reported number is the count of finished chunks.
  for (std::int64_t i = 0; i < total; ++i) {
    throwIfCancelled(stop_);
    report(Phase::mapping(i, total));
    results.push_back(mapChunk(chunks[static_cast<std::size_t>(i)]));
  }
  report(Phase::mapping(total, total));
  return results;
}

// The answer of one chunk: from the cache, or asked for and cached before
// anything else happens, exactly as the model wrote it.
SectionedResponse Run::mapChunk(const TextChunk& chunk) {
  const bool textbook = style_.isTextbook();
  // The variant is part of the key because the two prompts ask for different sections; without it
  // a textbook run could read back notes that lack TERMS and FORMULAS.
  std::string key = ChunkCacheKey::key(chunk.contentHash, tier_.id, SummarizationPipeline::promptVersion,
                                       textbook ? std::optional<std::string>("textbook") : std::nullopt);
  if (std::optional<std::string> cached = cache_.read(key)) return SectionedResponse(*cached);

  std::string prompt =
      textbook ? PromptTemplates::textbookPassagePrompt(chunk.text, document_.title, chunk.chapterTitle,
                                                        chunk.partIndex, chunk.partCount)
               : PromptTemplates::passagePrompt(chunk.text, document_.title, chunk.chapterTitle, chunk.partIndex,
                                                chunk.partCount);
  GeneratedResponse response =
      summarizer_.generate(prompt, tier_, SummarizationPipeline::mapReserve, false, stop_);
  // Storing the raw text means that a later change to SectionedResponse also applies to cached
  // answers. A run stopped at a later chunk has already stored this one.
  cache_.write(response.text, key);
  if (response.tokensPerSecond) latestSpeed_ = response.tokensPerSecond;
  return SectionedResponse(response.text);
}

std::vector<ChapterSummary> Run::reduceChapters(const std::vector<TextChunk>& chunks,
                                                const std::vector<SectionedResponse>& results) {
  // The ordered map yields chapters by ascending index and holds positions valid in both `chunks`
  // and `results`. Chapter indexes 0, 0, 2 give {0: [0, 1], 2: [2]}, and `total` is then 2.
  std::map<int, std::vector<std::size_t>> byChapter;
  for (std::size_t i = 0; i < chunks.size(); ++i) byChapter[chunks[i].chapterIndex].push_back(i);

  const auto total = static_cast<std::int64_t>(byChapter.size());
  std::int64_t position = 0;
  std::vector<ChapterSummary> summaries;
  summaries.reserve(byChapter.size());
  for (auto& [chapterIndex, pairs] : byChapter) {
    // Reading order matters for both uses below: notesBlock() numbers the parts by position, and
    // the limits on quotes and formulas favour the first ones harvested.
    std::stable_sort(pairs.begin(), pairs.end(),
                     [&](std::size_t a, std::size_t b) { return chunks[a].partIndex < chunks[b].partIndex; });
    throwIfCancelled(stop_);
    report(Phase::reducingChapters(position++, total));
    for (std::size_t i : pairs) harvest(results[i]);

    const std::optional<std::string>& title = chunks[pairs.front()].chapterTitle;
    // A chapter of one chunk already has its summary and key points, so no further model call is
    // needed. Textbooks are merged even then, because their questions are asked for by
    // textbookChapterPrompt().
    if (pairs.size() == 1 && !style_.isTextbook()) {
      const SectionedResponse& only = results[pairs.front()];
      summaries.push_back(ChapterSummary{title, only.summary().value_or(""), only.keyPoints(), std::nullopt});
      continue;
    }
    std::vector<std::string> notes;
    notes.reserve(pairs.size());
    for (std::size_t i : pairs) notes.push_back(SummarizationPipeline::chunkNote(results[i]));
    summaries.push_back(mergeChapter(title, std::move(notes)));
  }
  return summaries;
}

// The accessors return fresh vectors, so moving out of them leaves `result` intact for
// chunkNote().
void Run::harvest(const SectionedResponse& result) {
  for (std::string& quote : result.quotes()) quotes_.push_back(std::move(quote));
  for (SummaryDocument::GlossaryEntry& entry : result.glossary()) glossary_.push_back(std::move(entry));
  for (std::string& formula : result.formulas()) formulas_.push_back(std::move(formula));
}

// Merges a chapter's notes batch by batch, at most four levels deep, then
// writes the chapter summary over whatever is left.
ChapterSummary Run::mergeChapter(const std::optional<std::string>& title, std::vector<std::string> notes) {
  // If six notes form three batches, three partial summaries replace them and are grouped again,
  // until one batch holds everything. The level limit ends the loop when the partials don't shrink
  // enough.
  for (int level = 0; level < SummarizationPipeline::maxReductionLevels; ++level) {
    auto batches = SummarizationPipeline::groupIntoBatches(summarizer_, notes, chapterBudget_, tier_);
    if (batches.size() < 2) break;
    std::vector<std::string> partials;
    partials.reserve(batches.size());
    for (const auto& batch : batches) {
      throwIfCancelled(stop_);
      std::vector<std::string> batchNotes;
      batchNotes.reserve(batch.size());
      for (std::size_t i : batch) batchNotes.push_back(notes[i]);
      std::string answer = ask(PromptTemplates::chapterPrompt(title, batchNotes, style_.depth), chapterReserve_,
                               false, true);
      // Carries on just the summary and drops the partial key points. Without such a section the
      // whole answer stands in, so the batch isn't lost.
      partials.push_back(SectionedResponse(answer).summary().value_or(answer));
    }
    notes = std::move(partials);
  }

  std::string prompt = style_.isTextbook() ? PromptTemplates::textbookChapterPrompt(title, notes, style_.depth)
                                           : PromptTemplates::chapterPrompt(title, notes, style_.depth);
  std::string answer = ask(prompt, chapterReserve_, false, true);
  SectionedResponse parsed(answer);
  ChapterSummary summary{title, parsed.summary().value_or(answer), parsed.keyPoints(), std::nullopt};
  // Left absent rather than empty when the answer has none, as can be expected from the plain
  // chapter prompt, which doesn't ask for questions.
  if (std::vector<std::string> questions = parsed.questions(); !questions.empty()) {
    summary.questions = std::move(questions);
  }
  return summary;
}

// Condenses the summary items while they do not fit one overview prompt, at
// most four levels deep.
std::vector<Entry> Run::digest(std::vector<Entry> items) {
  // Works like the loop in mergeChapter() but measures against overviewBudget_. `texts` keeps the
  // order of `items`, so a batch index fits both. A merged entry has no title, since it may cover
  // several chapters.
  for (int level = 0; level < SummarizationPipeline::maxReductionLevels; ++level) {
    std::vector<std::string> texts;
    texts.reserve(items.size());
    for (const Entry& item : items) texts.push_back(item.text);
    auto batches = SummarizationPipeline::groupIntoBatches(summarizer_, texts, overviewBudget_, tier_);
    if (batches.size() < 2) break;
    std::vector<Entry> digests;
    digests.reserve(batches.size());
    for (const auto& batch : batches) {
      throwIfCancelled(stop_);
      std::vector<Entry> batchItems;
      batchItems.reserve(batch.size());
      for (std::size_t i : batch) batchItems.push_back(items[i]);
      // No progress report follows the finalizing one, so the speed of this call isn't recorded.
      std::string answer = ask(PromptTemplates::digestPrompt(batchItems), chapterReserve_, false, false);
      digests.push_back(Entry{std::nullopt, SectionedResponse(answer).summary().value_or(answer)});
    }
    items = std::move(digests);
  }
  return items;
}

// The answer part of the overview; with extended reasoning, a reasoning
// answer cut short is asked for once more without reasoning.
std::string Run::overviewAnswer(const std::vector<Entry>& items) {
  std::string prompt = style_.isTextbook()
                           ? PromptTemplates::textbookOverviewPrompt(document_.title, document_.author, items, style_)
                           : PromptTemplates::overviewPrompt(document_.title, document_.author, items, style_);
  if (!useExtendedReasoning_) return ThoughtChannel::parse(ask(prompt, overviewReserve_, false, false)).answer;

  // The thought uses up output tokens too, hence the doubled limit, 3200 at standard depth. If the
  // thought is cut short, the same prompt is sent again without reasoning and with the normal
  // limit, so there are at most two calls.
  ThoughtChannel::Result first = ThoughtChannel::parse(ask(prompt, 2 * overviewReserve_, true, false));
  if (!first.isTruncatedThought) return first.answer;
  return ThoughtChannel::parse(ask(prompt, overviewReserve_, false, false)).answer;
}

// The reasoning-channel markers that answers other than the overview may still
// carry (the overview's were taken by its parser) and any other control text
// never reach the stored summary.
void removeControlText(SummaryDocument& summary) {
  const auto clean = [](std::string& text) { text = withoutControlText(text); };
  const auto cleanAll = [&](std::vector<std::string>& texts) {
    for (std::string& text : texts) clean(text);
    // List items left blank are removed, whereas single texts and glossary entries stay in place
    // even if they become empty.
    std::erase_if(texts, [](const std::string& text) { return text::trimmed(text).empty(); });
  };
  clean(summary.synopsis);
  for (auto& chapter : summary.chapterSummaries) {
    clean(chapter.summary);
    cleanAll(chapter.keyPoints);
    if (chapter.questions) cleanAll(*chapter.questions);
  }
  cleanAll(summary.themes);
  cleanAll(summary.takeaways);
  cleanAll(summary.quotes);
  if (summary.glossary) {
    for (auto& entry : *summary.glossary) {
      clean(entry.term);
      clean(entry.definition);
    }
  }
  if (summary.formulas) cleanAll(*summary.formulas);
}

SummaryDocument Run::assemble(const std::string& overview, std::vector<ChapterSummary> chapters) const {
  SectionedResponse parsed(overview);
  SummaryDocument summary;
  // If the parser finds neither SYNOPSIS nor SUMMARY, the whole overview text becomes the
  // synopsis.
  summary.synopsis = parsed.synopsis().value_or(overview);
  summary.chapterSummaries = std::move(chapters);
  summary.themes = parsed.themes();
  summary.takeaways = parsed.takeaways();
  summary.quotes = SummarizationPipeline::uniqueItems(quotes_, SummarizationPipeline::quoteLimit);
  summary.modelTierID = tier_.id;
  summary.promptVersion = SummarizationPipeline::promptVersion;
  summary.generatedAt = Date::now();
  summary.style = style_;
  summary.usedExtendedReasoning = useExtendedReasoning_;
  // The glossary and the formulas stay absent when nothing was gathered; the plain passage prompt
  // asks for neither.
  if (auto glossary = SummarizationPipeline::uniqueGlossary(glossary_, SummarizationPipeline::glossaryLimit);
      !glossary.empty()) {
    summary.glossary = std::move(glossary);
  }
  if (auto formulas = SummarizationPipeline::uniqueItems(formulas_, SummarizationPipeline::formulaLimit);
      !formulas.empty()) {
    summary.formulas = std::move(formulas);
  }
  // Works in place on the finished document, so it has to follow the last text field that is
  // filled.
  removeControlText(summary);
  return summary;
}

std::string Run::ask(const std::string& prompt, std::int64_t maxTokens, bool reasoning, bool updatesSpeed) {
  GeneratedResponse response = summarizer_.generate(prompt, tier_, maxTokens, reasoning, stop_);
  // A response without a speed keeps the last known value for later reports.
  if (updatesSpeed && response.tokensPerSecond) latestSpeed_ = response.tokensPerSecond;
  return std::move(response.text);
}

void Run::report(Phase phase) const {
  if (progress_) progress_(SummarizationProgress{phase, latestSpeed_});
}

// Case-folded identity of a text: full lower-casing, composed.
std::string identityKey(std::string_view text) { return text::nfc(text::lowercased(text)); }

}  // namespace

SummaryDocument SummarizationPipeline::summarize(const ImportedDocument& document, const ModelTier& tier,
                                                 const SummaryStyle& style, bool useExtendedReasoning,
                                                 const SummarizationProgressHandler& progress,
                                                 std::stop_token stop) const {
  // A fresh Run per call keeps budgets, speed and harvested lists of one document out of the next.
  // The temporary lives until execute() has returned, and so do the arguments it refers to.
  return Run(*summarizer_, *cache_, document, tier, style, useExtendedReasoning, progress, std::move(stop))
      .execute();
}

std::int64_t SummarizationPipeline::inputTokenBudget(std::int64_t contextTokens, std::int64_t outputReserve) {
  // In double precision, so no context size or reserve can overflow. The
  // smaller of the two truncated products is at most 0.6 * context, which an
  // int64 holds, so the conversion is defined whatever the arguments.
  const double context = static_cast<double>(contextTokens);
  // Context 8192 with reserve 900 gives room 6592, fitting 5603 and share 4915, so the budget is
  // 4915. For 4096 and 1600, fitting is 1526 and share 2457, so it is 1526. For 2000 and 1500,
  // room is 0 and the floor of 384 applies.
  const double room = std::max(0.0, context - static_cast<double>(outputReserve) - 700.0);
  const double fitting = std::trunc(0.85 * room);
  const double share = std::trunc(0.6 * context);
  return static_cast<std::int64_t>(std::max(384.0, std::min(fitting, share)));
}

// The value serves twice, as the token limit of the answer and as the space inputTokenBudget()
// keeps free, so raising it can shrink the input batches.
std::int64_t SummarizationPipeline::chapterReserve(SummaryStyle::Depth depth) {
  switch (depth) {
    case SummaryStyle::Depth::brief: return 500;
    case SummaryStyle::Depth::standard: return 900;
    case SummaryStyle::Depth::inDepth: return 1500;
  }
  return 900;
}

std::int64_t SummarizationPipeline::overviewReserve(SummaryStyle::Depth depth) {
  switch (depth) {
    case SummaryStyle::Depth::brief: return 900;
    case SummaryStyle::Depth::standard: return 1600;
    case SummaryStyle::Depth::inDepth: return 2600;
  }
  return 1600;
}

// Flattens one chunk's answer for the merge prompt, for example "The storm hits.\nKey points: ship
// lost; crew saved". If summary and key points are both missing the note is empty, yet it keeps
// its place, so the part numbers stay right.
std::string SummarizationPipeline::chunkNote(const SectionedResponse& result) {
  std::string note = result.summary().value_or("");
  std::vector<std::string> keyPoints = result.keyPoints();
  if (keyPoints.empty()) return note;
  note += "\nKey points: ";
  for (std::size_t i = 0; i < keyPoints.size(); ++i) {
    if (i > 0) note += "; ";
    note += keyPoints[i];
  }
  return note;
}

std::vector<std::vector<std::size_t>> SummarizationPipeline::groupIntoBatches(TextGenerator& summarizer,
                                                                             const std::vector<std::string>& texts,
                                                                             std::int64_t budget,
                                                                             const ModelTier& tier) {
  // Both early results have fewer than two batches, which ends the callers' loops. A lone text
  // needs no count, since it can't be split here even when it exceeds the budget.
  if (texts.empty()) return {};
  if (texts.size() == 1) return {{0}};
  std::vector<std::vector<std::int64_t>> counted = summarizer.countTokens({texts}, tier);
  const std::vector<std::int64_t> none;
  const std::vector<std::int64_t>& counts = counted.empty() ? none : counted.front();

  std::vector<std::vector<std::size_t>> batches;
  std::vector<std::size_t> open;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Where the count for a text is missing, four grapheme clusters are taken as one token, so
    // 1000 clusters cost 250. Raising negative counts to 0 keeps `total` from shrinking.
    std::int64_t cost = i < counts.size() ? counts[i] : static_cast<std::int64_t>(text::graphemeCount(texts[i]) / 4);
    cost = std::max<std::int64_t>(0, cost);
    // total + cost > budget, written so that no count can overflow it.
    if (!open.empty() && (open.size() >= maxBatchItems || cost > budget - total)) {
      // With budget 1000, costs 400, 500, 300, 1200, 100 and the item limit not reached, the
      // batches are [0, 1], [2], [3], [4]. A text above the budget gets a batch to itself, so none
      // is dropped.
      batches.push_back(std::move(open));
      // A moved-from vector has an unspecified state; clear() makes it empty for certain.
      open.clear();
      total = 0;
    }
    open.push_back(i);
    total += cost;
  }
  if (!open.empty()) batches.push_back(std::move(open));
  return batches;
}

std::vector<std::string> SummarizationPipeline::uniqueItems(const std::vector<std::string>& items,
                                                            std::size_t limit) {
  // The first spelling met is kept, so "Carpe diem" followed by "CARPE DIEM" leaves the former.
  // The limit counts distinct items, not inspected ones.
  std::vector<std::string> taken;
  std::set<std::string> seen;
  for (const std::string& item : items) {
    if (taken.size() >= limit) break;
    if (seen.insert(identityKey(item)).second) taken.push_back(item);
  }
  return taken;
}

std::vector<SummaryDocument::GlossaryEntry> SummarizationPipeline::uniqueGlossary(
    const std::vector<SummaryDocument::GlossaryEntry>& entries, std::size_t limit) {
  // The key stays beside its entry so that sorting needn't compute it again. The limit applies
  // before sorting: the first distinct terms in reading order are kept and then put in order, and
  // a repeated term keeps its first definition.
  std::vector<std::pair<std::string, SummaryDocument::GlossaryEntry>> taken;
  std::set<std::string> seen;
  for (const auto& entry : entries) {
    if (taken.size() >= limit) break;
    std::string key = identityKey(entry.term);
    if (seen.insert(key).second) taken.emplace_back(std::move(key), entry);
  }
  // Byte order of UTF-8 is code-point order.
  std::stable_sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SummaryDocument::GlossaryEntry> sorted;
  sorted.reserve(taken.size());
  for (auto& [key, entry] : taken) sorted.push_back(std::move(entry));
  return sorted;
}

}  // namespace sorvan
