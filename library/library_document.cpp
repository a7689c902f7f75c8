/*
 * Holds one library record in memory and tells its store and its observers when a property
 * changes. The setters meet in assign(), which compares, lets the store remember the old value,
 * writes, sets a dirty bit and emits changed(). The typed accessors for status, summary, extracted
 * document and chat translate to and from the raw text or JSON fields, and their writes go through
 * those same setters. The extracted text differs on the reading side: it can be fetched from the
 * store on first use.
 */
#include "library/library_document.h"

#include "core/text.h"
#include "library/library_store.h"

namespace sorvan {

namespace {

constexpr std::int64_t kCurrentPromptVersion = 1;

// One bit per enumerator position: title is 1 and gives 2, securityBookmark is 15 and gives 32768.
// The mask is 32 bits wide, so positions must stay below 32.
constexpr std::uint32_t bit(LibraryDocument::Property p) { return 1u << static_cast<unsigned>(p); }

}  // namespace

LibraryDocument::LibraryDocument(const std::filesystem::path& path, DocumentFormat format)
    : id_(UUID::random()),
      title_(text::lastComponentDeletingExtension(path.string())),
      formatRaw_(documentFormatRawValue(format)),
      sourcePath_(path.string()),
      statusRaw_(rawValue(Status::reading)),
      createdAt_(Date::now()) {}

// Makes a record marked as persisted, with its id given and the other fields at their defaults.
// textLoaded_ starts true, so importedTextJSON() asks the store only after the flag has been
// cleared.
LibraryDocument::LibraryDocument(LoadedTag, UUID id) : id_(id), persisted_(true) {}

LibraryDocument::~LibraryDocument() = default;

template <class T>
void LibraryDocument::assign(T& field, T value, Property property) {
  // This is plain ==, so strings compare exactly and not by canonical equivalence; an equal value
  // sets no dirty bit and emits nothing.
  if (field == value) return;
  // The store keeps the values as stored until they are saved, for a save
  // that meets changes another connection made meanwhile.
  if (store_ && !(dirty_ & bit(property))) store_->rememberStoredValue(*this, property);
  field = std::move(value);
  markDirty(property);
  // Comes last so that a directly connected slot reads the new value and finds the property
  // already marked.
  emit changed(property);
}

void LibraryDocument::markDirty(Property property) {
  dirty_ |= bit(property);
  if (store_) store_->recordChanged();
}

// Each setter must pair a field with its own Property, because the dirty bit and the signal depend
// on that argument alone.
void LibraryDocument::setTitle(std::string v) { assign(title_, std::move(v), Property::title); }
void LibraryDocument::setAuthor(std::optional<std::string> v) { assign(author_, std::move(v), Property::author); }
void LibraryDocument::setFormatRaw(std::string v) { assign(formatRaw_, std::move(v), Property::formatRaw); }
void LibraryDocument::setSourcePath(std::string v) { assign(sourcePath_, std::move(v), Property::sourcePath); }
void LibraryDocument::setStatusRaw(std::string v) { assign(statusRaw_, std::move(v), Property::statusRaw); }
void LibraryDocument::setErrorMessage(std::optional<std::string> v) {
  assign(errorMessage_, std::move(v), Property::errorMessage);
}
void LibraryDocument::setRequiresOCR(bool v) { assign(requiresOCR_, v, Property::requiresOCR); }
void LibraryDocument::setWasInterrupted(bool v) { assign(wasInterrupted_, v, Property::wasInterrupted); }
void LibraryDocument::setChapterCount(std::int64_t v) { assign(chapterCount_, v, Property::chapterCount); }
void LibraryDocument::setCharacterCount(std::int64_t v) { assign(characterCount_, v, Property::characterCount); }
void LibraryDocument::setCreatedAt(Date v) { assign(createdAt_, v, Property::createdAt); }
void LibraryDocument::setSummaryJSON(std::optional<std::string> v) {
  assign(summaryJSON_, std::move(v), Property::summaryJSON);
}
void LibraryDocument::setChatJSON(std::optional<std::string> v) { assign(chatJSON_, std::move(v), Property::chatJSON); }
void LibraryDocument::setSecurityBookmark(std::optional<std::string> v) {
  assign(securityBookmark_, std::move(v), Property::securityBookmark);
}

const std::optional<std::string>& LibraryDocument::importedTextJSON() const {
  if (!textLoaded_) {
    // Set whatever the load returns, so a record without text is not looked up again.
    textLoaded_ = true;
    if (store_) importedTextJSON_ = store_->loadExtractedText(id_);
  }
  return importedTextJSON_;
}

void LibraryDocument::setImportedTextJSON(std::optional<std::string> v) {
  importedTextJSON();  // load first, so that an unchanged value stays unwritten
  // The load above also matters for reading: with textLoaded_ still false, the next
  // importedTextJSON() would replace the new value with the stored one.
  assign(importedTextJSON_, std::move(v), Property::importedTextJSON);
}

std::string_view LibraryDocument::rawValue(Status s) {
  switch (s) {
    case Status::reading: return "reading";
    case Status::summarizing: return "summarizing";
    case Status::complete: return "complete";
    case Status::failed: return "failed";
  }
  return "failed";
}

std::optional<LibraryDocument::Status> LibraryDocument::statusFromRawValue(std::string_view raw) {
  for (Status s : {Status::reading, Status::summarizing, Status::complete, Status::failed}) {
    if (raw == rawValue(s)) return s;
  }
  return std::nullopt;
}

LibraryDocument::Status LibraryDocument::status() const {
  // The stored text is left as it is: "paused" reads as failed, but statusRaw() still returns
  // "paused".
  return statusFromRawValue(statusRaw_).value_or(Status::failed);
}

void LibraryDocument::setStatus(Status s) { setStatusRaw(std::string(rawValue(s))); }

DocumentFormat LibraryDocument::format() const {
  return documentFormatFromRawValue(formatRaw_).value_or(DocumentFormat::pdf);
}

bool LibraryDocument::isProcessing() const {
  Status s = status();
  return s == Status::reading || s == Status::summarizing;
}

std::optional<SummaryDocument> LibraryDocument::summary() const {
  if (!summaryJSON_) return std::nullopt;
  return json::decodeOrAbsent<SummaryDocument>(*summaryJSON_);
}

void LibraryDocument::setSummary(const std::optional<SummaryDocument>& summary) {
  setSummaryJSON(summary ? json::encode(*summary) : std::nullopt);
}

std::optional<ImportedDocument> LibraryDocument::extractedDocument() const {
  const auto& bytes = importedTextJSON();
  if (!bytes) return std::nullopt;
  return json::decodeOrAbsent<ImportedDocument>(*bytes);
}

void LibraryDocument::setExtractedDocument(const std::optional<ImportedDocument>& document) {
  setImportedTextJSON(document ? json::encode(*document) : std::nullopt);
}

// There are three outcomes: no JSON gives empty lists with readable true, bytes that are not a
// list give readable false, and a list is sorted element by element into turns and unreadable.
LibraryDocument::StoredChat LibraryDocument::storedChat() const {
  StoredChat stored;
  if (!chatJSON_) return stored;
  json::Value list;
  try {
    list = json::parse(*chatJSON_);
  } catch (const json::DecodeError&) {
    stored.readable = false;
    return stored;
  }
  if (!list.is_array()) {
    stored.readable = false;
    return stored;
  }
  std::vector<std::size_t> unreadable;
  for (std::size_t i = 0; i < list.size(); ++i) {
    try {
      stored.turns.push_back(json::Codec<ChatTurn>::decode(list[i]));
    } catch (const json::DecodeError&) {
      unreadable.push_back(i);
    }
  }
  if (!unreadable.empty()) {
    // Read again keeping the order of keys, so what is written back is the
    // stored element as it was, only without its white space.
    const auto ordered = nlohmann::ordered_json::parse(*chatJSON_, nullptr, false);
    // Both parses read the same bytes, so an index from the first names the same element in the
    // second.
    for (std::size_t i : unreadable) {
      stored.unreadable.push_back(ordered[i].dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
  }
  return stored;
}

std::vector<ChatTurn> LibraryDocument::chatHistory() const { return storedChat().turns; }

void LibraryDocument::setChatHistory(const std::vector<ChatTurn>& turns, const std::vector<std::string>& kept) {
  if (kept.empty()) {
    setChatHistory(turns);
    return;
  }
  std::string list = "[";
  const auto add = [&list](const std::string& element) {
    if (list.size() > 1) list += ',';
    list += element;
  };
  for (const auto& element : kept) add(element);
  for (const auto& turn : turns) {
    if (auto encoded = json::encode(turn)) add(*encoded);
  }
  setChatJSON(list + "]");
}

// Replaces the whole stored list, unreadable elements included; to keep those, pass
// storedChat().unreadable to the other overload.
void LibraryDocument::setChatHistory(const std::vector<ChatTurn>& turns) {
  setChatJSON(turns.empty() ? std::nullopt : json::encode(turns));
}

bool LibraryDocument::hasOutdatedSummary() const {
  auto s = summary();
  // A summary that is absent or does not decode is not outdated, while any version other than 1,
  // lower or higher, is.
  return s && s->promptVersion != kCurrentPromptVersion;
}

void LibraryDocument::markInterrupted() {
  // Each setter emits on its own, so a slot called directly for statusRaw still sees the old
  // wasInterrupted and errorMessage.
  setStatus(Status::failed);
  setWasInterrupted(true);
  setErrorMessage(std::string(kInterruptedMessage));
}

namespace ScopedFileAccess {

std::optional<std::string> bookmark(const std::filesystem::path&) { return std::nullopt; }

std::optional<std::pair<std::filesystem::path, bool>> resolveBookmark(const std::string&) { return std::nullopt; }

}  // namespace ScopedFileAccess

}  // namespace sorvan
