#include "chat/library_search_index.h"

namespace sorvan {

struct LibrarySearchIndex::Data {
  std::vector<Unit> units;
};

std::string LibrarySearchResult::id() const { return documentID.uuidString() + "-" + location + "-"; }

LibrarySearchIndex::LibrarySearchIndex(std::vector<Entry>) : data_(std::make_shared<Data>()) {}

std::vector<LibrarySearchResult> LibrarySearchIndex::search(std::string_view, std::int64_t, std::int64_t) const {
  return {};
}

std::string LibrarySearchIndex::snippet(std::string_view text, std::string_view, std::int64_t) {
  return std::string(text);
}

const std::vector<LibrarySearchIndex::Unit>& LibrarySearchIndex::units() const { return data_->units; }

}  // namespace sorvan
