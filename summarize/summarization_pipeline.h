// The summarisation pipeline: turns one extracted document into a finished
// summary by asking the language model for notes on every chunk (cached by
// content), merging the notes of each chapter, condensing the chapter
// summaries while they do not fit one prompt, and writing the overview.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <vector>

#include "generation/model_catalog.h"
#include "generation/text_generator.h"
#include "library/imported_document.h"
#include "library/summary_document.h"
#include "library/summary_style.h"
#include "summarize/chunk_result_cache.h"
#include "summarize/sectioned_response.h"
#include "summarize/summarization_progress.h"

namespace sorvan {

// Called with every progress report of a run, synchronously on the running
// thread (the run waits for it to return). It must move to the GUI thread
// whatever it shows there.
using SummarizationProgressHandler = std::function<void(const SummarizationProgress&)>;

// A copyable handle on the text generator and chunk cache it works through;
// it holds no other state, and both must outlive every run.
//
// Thread contract: summarize() runs entirely on the calling worker thread,
// one model call and one cache operation at a time; it is never called on
// the GUI thread. Several runs may share one pipeline (the generator and the
// cache keep their own state safe); the pipeline takes no lock of its own.
class SummarizationPipeline {
 public:
  // The prompt version recorded in every summary and every cache key.
  static constexpr std::int64_t promptVersion = 1;
  // Token budgets of the map pass and the overlap between neighbouring chunks.
  static constexpr std::int64_t mapReserve = 800;
  static constexpr std::int64_t chunkOverlap = 150;
  // Most texts one merge or digest prompt takes, and the number of merge or
  // digest levels before the final call takes whatever is left.
  static constexpr std::size_t maxBatchItems = 30;
  static constexpr int maxReductionLevels = 4;
  static constexpr std::size_t quoteLimit = 10;
  static constexpr std::size_t glossaryLimit = 300;
  static constexpr std::size_t formulaLimit = 150;

  SummarizationPipeline(TextGenerator& summarizer, ChunkResultCache& cache)
      : summarizer_(&summarizer), cache_(&cache) {}

  TextGenerator& summarizer() const { return *summarizer_; }
  ChunkResultCache& cache() const { return *cache_; }

  // Summarises `document` with the model `tier` in `style`; only the overview
  // reasons, and only when `useExtendedReasoning` is set. Reports progress in
  // the order preparing, mapping(0..n of n), reducingChapters(0..m-1 of m),
  // finalizing. Every fresh chunk answer is cached before the next chunk
  // starts, so an interrupted run resumes without asking again.
  //
  // Throws Cancelled when `stop` is requested (checked before every chunk,
  // chapter, merge batch, the finalizing report and every digest batch, and
  // inside every model call); ImportError::malformedDocument when the
  // document yields no text to summarise or the model no usable chapter
  // summary; otherwise the generator's own error, unchanged.
  SummaryDocument summarize(const ImportedDocument& document, const ModelTier& tier, const SummaryStyle& style,
                            bool useExtendedReasoning, const SummarizationProgressHandler& progress,
                            std::stop_token stop = {}) const;

  // The input tokens one prompt's material may take in a context of
  // `contextTokens` when `outputReserve` tokens are kept for the answer:
  // max(384, min(trunc(0.85 * max(0, c - r - 700)), trunc(0.6 * c))). Pure.
  static std::int64_t inputTokenBudget(std::int64_t contextTokens, std::int64_t outputReserve);

  // Chapter and overview reserves (also the answer limits) of a depth.
  static std::int64_t chapterReserve(SummaryStyle::Depth depth);
  static std::int64_t overviewReserve(SummaryStyle::Depth depth);

  // The merge material of one map answer: its summary (or nothing), then
  // "\nKey points: " and the key points joined by "; " when it has any. Pure.
  static std::string chunkNote(const SectionedResponse& result);

  // Splits `texts` into consecutive batches (positions, ascending) of at most
  // 30 texts whose token cost stays within `budget`, but for a single text
  // that is larger alone. Two or more texts are counted with one countTokens
  // call (texts without a count cost their characters / 4); throws that
  // call's error.
  static std::vector<std::vector<std::size_t>> groupIntoBatches(TextGenerator& summarizer,
                                                                const std::vector<std::string>& texts,
                                                                std::int64_t budget, const ModelTier& tier);

  // The first `limit` items whose lower-cased forms differ (canonically), in
  // order. Pure.
  static std::vector<std::string> uniqueItems(const std::vector<std::string>& items, std::size_t limit);
  // The first `limit` entries whose lower-cased terms differ (the first entry
  // of a term wins), then sorted stably by lower-cased term in code-point
  // order of the composed forms. Pure.
  static std::vector<SummaryDocument::GlossaryEntry> uniqueGlossary(
      const std::vector<SummaryDocument::GlossaryEntry>& entries, std::size_t limit);

 private:
  TextGenerator* summarizer_;
  ChunkResultCache* cache_;
};

}  // namespace sorvan
