// The persistent record of one imported file, as the library store keeps it.
#pragma once

#include <QObject>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "library/chat_turn.h"
#include "library/imported_document.h"
#include "library/summary_document.h"

namespace sorvan {

class LibraryStore;

// Main thread only. One object per stored record, shared by everyone who holds
// it; equality is identity. Every persisted property is observable: a write
// that changes the value emits changed() with the property, and a write
// through the typed accessors (status, summary, extractedDocument,
// chatHistory) notifies the property underneath. The owning store writes the
// values to disk when it saves.
class LibraryDocument : public QObject {
  Q_OBJECT

 public:
  enum class Status { reading, summarizing, complete, failed };

  // The persisted properties, in schema order.
  enum class Property {
    id,
    title,
    author,
    formatRaw,
    sourcePath,
    statusRaw,
    errorMessage,
    requiresOCR,
    wasInterrupted,
    chapterCount,
    characterCount,
    createdAt,
    summaryJSON,
    chatJSON,
    importedTextJSON,
    securityBookmark,
  };
  Q_ENUM(Property)

  static constexpr const char* kInterruptedMessage =
      "Sorvan quit while this was being summarized. Finished sections were saved, so resuming picks up where it "
      "left off.";

  // A new record for the file at `path` (not yet inserted in a store): title
  // is the file name without its last extension, status "reading".
  LibraryDocument(const std::filesystem::path& path, DocumentFormat format);
  ~LibraryDocument() override;

  // --- Persisted properties -------------------------------------------------
  const UUID& id() const { return id_; }
  const std::string& title() const { return title_; }
  void setTitle(std::string v);
  const std::optional<std::string>& author() const { return author_; }
  void setAuthor(std::optional<std::string> v);
  const std::string& formatRaw() const { return formatRaw_; }
  void setFormatRaw(std::string v);
  const std::string& sourcePath() const { return sourcePath_; }
  void setSourcePath(std::string v);
  const std::string& statusRaw() const { return statusRaw_; }
  void setStatusRaw(std::string v);
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  void setErrorMessage(std::optional<std::string> v);
  bool requiresOCR() const { return requiresOCR_; }
  void setRequiresOCR(bool v);
  bool wasInterrupted() const { return wasInterrupted_; }
  void setWasInterrupted(bool v);
  std::int64_t chapterCount() const { return chapterCount_; }
  void setChapterCount(std::int64_t v);
  std::int64_t characterCount() const { return characterCount_; }
  void setCharacterCount(std::int64_t v);
  Date createdAt() const { return createdAt_; }
  void setCreatedAt(Date v);
  const std::optional<std::string>& summaryJSON() const { return summaryJSON_; }
  void setSummaryJSON(std::optional<std::string> v);
  const std::optional<std::string>& chatJSON() const { return chatJSON_; }
  void setChatJSON(std::optional<std::string> v);
  // Loaded from the store on first read; a library list never touches it.
  const std::optional<std::string>& importedTextJSON() const;
  void setImportedTextJSON(std::optional<std::string> v);
  const std::optional<std::string>& securityBookmark() const { return securityBookmark_; }
  void setSecurityBookmark(std::optional<std::string> v);

  // --- Typed views ----------------------------------------------------------------
  // Any text but the four raw values reads as failed.
  Status status() const;
  void setStatus(Status s);
  // Any text but the three raw values reads as pdf.
  DocumentFormat format() const;
  bool isProcessing() const;

  // Decoded afresh on every read; bytes that do not decode read as absent.
  std::optional<SummaryDocument> summary() const;
  // Absent, or a value that cannot be encoded, stores absent.
  void setSummary(const std::optional<SummaryDocument>& summary);
  std::optional<ImportedDocument> extractedDocument() const;
  void setExtractedDocument(const std::optional<ImportedDocument>& document);
  // The stored conversation read turn by turn: the turns that decode, in
  // order, and the compact JSON of every stored element that does not (a
  // turn of a role or shape this version does not know), kept so that
  // writing the conversation back never drops it. `readable` is false when
  // the stored bytes are not a JSON list at all.
  struct StoredChat {
    std::vector<ChatTurn> turns;
    std::vector<std::string> unreadable;
    bool readable = true;
  };
  StoredChat storedChat() const;
  // The turns of storedChat(): what cannot be decoded is skipped.
  std::vector<ChatTurn> chatHistory() const;
  // The empty list stores absent.
  void setChatHistory(const std::vector<ChatTurn>& turns);
  // Stores the `kept` elements (compact JSON, written as they are) followed
  // by `turns`.
  void setChatHistory(const std::vector<ChatTurn>& turns, const std::vector<std::string>& kept);
  // A summary is present and was written with another prompt version.
  bool hasOutdatedSummary() const;

  // status = failed, wasInterrupted = true, errorMessage = the interrupted
  // message, in that order. The caller saves.
  void markInterrupted();

  // True once the record was deleted from its store; later writes stay in
  // memory and are never stored.
  bool isDeleted() const { return deleted_; }

  static std::string_view rawValue(Status s);
  static std::optional<Status> statusFromRawValue(std::string_view raw);

 signals:
  void changed(sorvan::LibraryDocument::Property property);

 private:
  friend class LibraryStore;
  struct LoadedTag {};
  LibraryDocument(LoadedTag, UUID id);

  template <class T>
  void assign(T& field, T value, Property property);
  void markDirty(Property property);

  UUID id_;
  std::string title_;
  std::optional<std::string> author_;
  std::string formatRaw_;
  std::string sourcePath_;
  std::string statusRaw_;
  std::optional<std::string> errorMessage_;
  bool requiresOCR_ = false;
  bool wasInterrupted_ = false;
  std::int64_t chapterCount_ = 0;
  std::int64_t characterCount_ = 0;
  Date createdAt_;
  std::optional<std::string> summaryJSON_;
  std::optional<std::string> chatJSON_;
  mutable std::optional<std::string> importedTextJSON_;
  std::optional<std::string> securityBookmark_;

  // Store bookkeeping.
  LibraryStore* store_ = nullptr;
  mutable bool textLoaded_ = true;
  bool persisted_ = false;
  bool deleted_ = false;
  std::uint32_t dirty_ = 0;  // one bit per Property
};

// Security-scoped file access has no counterpart on Linux: no bookmark is
// ever made, and the body always runs with the fallback path.
namespace ScopedFileAccess {
std::optional<std::string> bookmark(const std::filesystem::path& path);
std::optional<std::pair<std::filesystem::path, bool>> resolveBookmark(const std::string& bookmark);
template <class Body>
auto withAccess(const std::optional<std::string>& bookmark, const std::filesystem::path& fallback, Body&& body) {
  if (bookmark) {
    if (auto resolved = resolveBookmark(*bookmark)) return body(resolved->first);
  }
  return body(fallback);
}
}  // namespace ScopedFileAccess

}  // namespace sorvan
