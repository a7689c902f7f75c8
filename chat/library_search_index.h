// Search across every stored summary of the library: each summary cut into a
// few searchable pieces, ranked with BM25, with a short snippet per hit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "library/summary_document.h"

namespace sorvan {

// One hit of a library search.
struct LibrarySearchResult {
  UUID documentID{};
  std::string documentTitle{};
  // Where in the summary: "Overview", a chapter title or "Chapter N",
  // "Themes", "Key Takeaways" or "Notable Quotes".
  std::string location{};
  // The cleaned text around the first query word.
  std::string snippet{};

  // The upper-case document id + "-" + location + "-" + the first 24
  // characters of the snippet.
  std::string id() const;

  friend bool operator==(const LibrarySearchResult&, const LibrarySearchResult&) = default;
};

// An immutable index over the summaries of many documents.
//
// Thread contract: immutable after construction; any thread may search it,
// and copies share their data.
class LibrarySearchIndex {
 public:
  // One document's input.
  struct Entry {
    UUID documentID{};
    std::string title{};
    SummaryDocument summary{};
  };

  // One searchable piece of a summary.
  struct Unit {
    UUID documentID{};
    std::string documentTitle{};
    std::string location{};
    std::string text{};

    friend bool operator==(const Unit&, const Unit&) = default;
  };

  // Cuts every entry's summary into units, in entry order, and ranks them.
  // Never fails.
  explicit LibrarySearchIndex(std::vector<Entry> entries);

  // The best units for the query, best first: at most `limit` results and at
  // most `perDocumentLimit` per document, taken from the first limit x 3
  // ranked units only. Never fails; limits must not be negative.
  std::vector<LibrarySearchResult> search(std::string_view query, std::int64_t limit,
                                          std::int64_t perDocumentLimit) const;

  // The text cleaned of Markdown emphasis and heading markers and of runs of
  // white space, cut to at most `maxLength` characters starting 60 characters
  // before the first query term (with a leading "…" when text was skipped),
  // or from the start when the term does not occur. Never fails.
  static std::string snippet(std::string_view text, std::string_view query, std::int64_t maxLength);

  // All units of all entries, in build order.
  const std::vector<Unit>& units() const;

 private:
  struct Data;
  std::shared_ptr<const Data> data_;
};

}  // namespace sorvan
