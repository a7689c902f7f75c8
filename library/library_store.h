// The persistent library: every LibraryDocument in one SQLite database.
#pragma once

#include <QObject>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/errors.h"
#include "library/library_document.h"

struct sqlite3_stmt;

namespace sorvan {

// The library database could not be opened or is of an unknown version.
class LibraryStoreError : public UserFacingError {
 public:
  using UserFacingError::UserFacingError;
};

// Main thread only, but for writeText() below. Keeps one object per stored
// record (an identity map) and writes changed values when saved. Deleted
// records are removed by id and are never written again, whatever later
// changes they receive. A failed save rolls back, so the file holds either
// the old or the new state, and the changed values stay in memory to be
// written by the next save.
//
// Another connection may write the same file (one running application holds
// a data folder, but a second user session or a synced folder can still
// reach it). A save never writes over what it stored since this store read
// the record: it takes the values changed only there into the record
// (announcing them with changed()), merges the two conversations turn by
// turn, and writes its own changes on top. A value changed on both sides
// differently keeps the stored one (also taken into the record), and that
// save, which writes everything else, reports false.
class LibraryStore : public QObject {
  Q_OBJECT

 public:
  // Opens or creates the database at `file` (creating its folder); throws
  // LibraryStoreError when it cannot.
  explicit LibraryStore(const std::filesystem::path& file);
  ~LibraryStore() override;

  // Every record, newest first by createdAt. The extracted texts are not loaded.
  std::vector<std::shared_ptr<LibraryDocument>> documents() const;
  std::shared_ptr<LibraryDocument> document(const UUID& id) const;

  // Adds a new record; it is written by the next save. Inserting a record that
  // already belongs to a store, or was deleted, does nothing.
  void insert(const std::shared_ptr<LibraryDocument>& document);
  // Deletes a record; the row is removed by the next save.
  void remove(const std::shared_ptr<LibraryDocument>& document);

  // Writes every change, trying once more when the first attempt fails (a
  // lock held past the busy timeout); false when the database refused it
  // (nothing is then changed on disk) or when a change met a different one
  // that another connection stored (see above).
  bool save();
  // How long a save waits for another connection's lock before it gives up
  // (2 s by default); a save that gives up is tried once more.
  void setBusyTimeout(std::chrono::milliseconds timeout);
  // Saves on the next turn of the event loop after a change (on by default).
  void setAutosaveEnabled(bool enabled) { autosave_ = enabled; }

  // A record's extracted text can be large (about as many bytes as the book
  // has characters), too large to write on the main thread. It is written
  // instead on a worker, through a connection of its own: textWrite() (main
  // thread) names the stored record and the stored text this store knows
  // of, writeText() (any thread) writes the new text in place of exactly
  // that one, and adoptWrittenText() (main thread) gives the record the text
  // as written, so that no save writes it again.
  struct TextWrite {
    std::filesystem::path file;
    UUID id;
    std::int64_t textChangeCount = 0;
  };
  // The record's change counters as the write found them; it raised both.
  struct WrittenText {
    std::int64_t changeCount = 0;
    std::int64_t textChangeCount = 0;
  };
  // Absent when the record is not stored yet (or not in this store).
  std::optional<TextWrite> textWrite(const LibraryDocument& document) const;
  // Writes `json` as the record's extracted text in one transaction, raising
  // its change counters. Absent, with nothing written, when the row is gone,
  // its text was changed since textWrite(), the database refused (a lock held
  // past the busy timeout, a full disk), or `stop` was requested first.
  static std::optional<WrittenText> writeText(const TextWrite& write, const std::string& json,
                                              const std::stop_token& stop);
  // Moves `json`, as written by writeText(), into the record (announcing it)
  // without marking it changed. False, leaving `json` untouched, when the
  // record is not in this store any more, or a save already took in a text
  // stored elsewhere after it; the caller then sets it as any other change.
  bool adoptWrittenText(LibraryDocument& document, std::string&& json, const WrittenText& written);

 signals:
  // A record was inserted or removed.
  void documentsChanged();

 private:
  friend class LibraryDocument;
  struct Database;
  struct Counters;
  struct StoredRow;
  struct StoredValues;
  enum class SaveResult { saved, refused, conflicted };

  template <class Visit>
  static void forEachColumn(Visit&& visit);
  static StoredRow rowFromStatement(sqlite3_stmt* statement);

  void migrate();
  void loadAll();
  void recordChanged();
  SaveResult trySave();
  std::optional<std::string> loadExtractedText(const UUID& id);
  std::optional<StoredRow> readRow(const UUID& id);
  // True when the row was written (the update found it at `changeCount`).
  bool writeRow(LibraryDocument& document, std::int64_t changeCount, bool textChanged);
  // Brings `stored` (the row as another connection left it; this store read
  // `base`) into the record; true when a change of this store had to give way.
  static bool mergeStoredChanges(LibraryDocument& document, const StoredRow& base, const StoredRow& stored,
                                 std::vector<LibraryDocument::Property>& adopted);
  // True when a change had to give way; the counters as written go to `written`.
  bool writeRecord(LibraryDocument& document, std::vector<LibraryDocument::Property>& adopted,
                   std::vector<std::pair<UUID, Counters>>& written);
  // Called before the first change of a property of a stored record since
  // it was last read or saved: keeps its value as stored.
  void rememberStoredValue(const LibraryDocument& document, LibraryDocument::Property property);
  // The record's values as this store last read or wrote them.
  StoredRow storedRowOf(const LibraryDocument& document) const;
  void deleteRow(const UUID& id);

  std::filesystem::path file_;
  std::unique_ptr<Database> db_;
  std::unordered_map<UUID, std::shared_ptr<LibraryDocument>> records_;
  std::unordered_set<UUID> pendingDeletes_;
  bool autosave_ = true;
  bool saveScheduled_ = false;
};

}  // namespace sorvan
