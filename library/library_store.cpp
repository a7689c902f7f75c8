#include "library/library_store.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <thread>
#include <type_traits>

#include "core/text.h"

namespace sorvan {

namespace fs = std::filesystem;
using Property = LibraryDocument::Property;

namespace {

// The schema version this build writes; older files are migrated step by step.
constexpr int kSchemaVersion = 2;

const char* const kMigrations[] = {
    // 0 -> 1: the first schema. The extracted text lives in its own table so
    // that listing the library never reads it.
    "CREATE TABLE documents ("
    "  id TEXT PRIMARY KEY NOT NULL,"
    "  title TEXT NOT NULL,"
    "  author TEXT,"
    "  formatRaw TEXT NOT NULL,"
    "  sourcePath TEXT NOT NULL,"
    "  statusRaw TEXT NOT NULL,"
    "  errorMessage TEXT,"
    "  requiresOCR INTEGER NOT NULL DEFAULT 0,"
    "  wasInterrupted INTEGER NOT NULL DEFAULT 0,"
    "  chapterCount INTEGER NOT NULL,"
    "  characterCount INTEGER NOT NULL,"
    "  createdAt REAL NOT NULL,"
    "  summaryJSON BLOB,"
    "  chatJSON BLOB,"
    "  securityBookmark BLOB);"
    "CREATE TABLE documentText ("
    "  id TEXT PRIMARY KEY NOT NULL REFERENCES documents(id) ON DELETE CASCADE,"
    "  importedTextJSON BLOB NOT NULL);",
    // 1 -> 2: change counters, so that a save finds out that another
    // connection wrote the record (or its extracted text) since this store
    // read it, instead of writing over it.
    "ALTER TABLE documents ADD COLUMN changeCount INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE documents ADD COLUMN textChangeCount INTEGER NOT NULL DEFAULT 0;",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// Text columns never hold invalid UTF-8: a malformed sequence becomes U+FFFD.
std::string validText(const std::string& s) {
  if (text::isValidUTF8(s)) return s;
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xC0) len = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + len <= s.size() && text::isValidUTF8(std::string_view(s).substr(i, len))) {
      out.append(s, i, len);
      i += len;
    } else {
      out += "\uFFFD";
      ++i;
    }
  }
  return out;
}

// How long opening waits for another connection (another opener creating or
// migrating the same file, or a save in progress) before it gives up.
constexpr std::chrono::milliseconds kOpenBusyTimeout{2000};

// Switches the file to write-ahead logging. SQLite gives up on this at once,
// without its busy handler, while another connection is creating the file or
// switching it too, so it is retried here for as long as the busy timeout.
bool setWriteAheadLog(sqlite3* db) {
  const auto deadline = std::chrono::steady_clock::now() + kOpenBusyTimeout;
  for (;;) {
    const int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return true;
    if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

}  // namespace

// The change counters of a stored record: raised by every write of its row,
// and of its extracted text.
struct LibraryStore::Counters {
  std::int64_t row = 0;
  std::int64_t text = 0;
};

// A record's columns as read from or written to the file: what a save
// compares with when another connection changed the row meanwhile.
struct LibraryStore::StoredRow {
  std::string title;
  std::optional<std::string> author;
  std::string formatRaw;
  std::string sourcePath;
  std::string statusRaw;
  std::optional<std::string> errorMessage;
  bool requiresOCR = false;
  bool wasInterrupted = false;
  std::int64_t chapterCount = 0;
  std::int64_t characterCount = 0;
  Date createdAt;
  std::optional<std::string> summaryJSON;
  std::optional<std::string> chatJSON;
  std::optional<std::string> securityBookmark;
  Counters counters;
};

// Calls visit(property, record field, stored-row field) for every column of
// the documents table but the id and the counters, in schema order.
template <class Visit>
void LibraryStore::forEachColumn(Visit&& visit) {
  visit(Property::title, &LibraryDocument::title_, &StoredRow::title);
  visit(Property::author, &LibraryDocument::author_, &StoredRow::author);
  visit(Property::formatRaw, &LibraryDocument::formatRaw_, &StoredRow::formatRaw);
  visit(Property::sourcePath, &LibraryDocument::sourcePath_, &StoredRow::sourcePath);
  visit(Property::statusRaw, &LibraryDocument::statusRaw_, &StoredRow::statusRaw);
  visit(Property::errorMessage, &LibraryDocument::errorMessage_, &StoredRow::errorMessage);
  visit(Property::requiresOCR, &LibraryDocument::requiresOCR_, &StoredRow::requiresOCR);
  visit(Property::wasInterrupted, &LibraryDocument::wasInterrupted_, &StoredRow::wasInterrupted);
  visit(Property::chapterCount, &LibraryDocument::chapterCount_, &StoredRow::chapterCount);
  visit(Property::characterCount, &LibraryDocument::characterCount_, &StoredRow::characterCount);
  visit(Property::createdAt, &LibraryDocument::createdAt_, &StoredRow::createdAt);
  visit(Property::summaryJSON, &LibraryDocument::summaryJSON_, &StoredRow::summaryJSON);
  visit(Property::chatJSON, &LibraryDocument::chatJSON_, &StoredRow::chatJSON);
  visit(Property::securityBookmark, &LibraryDocument::securityBookmark_, &StoredRow::securityBookmark);
}

// The stored values of a record's changed properties: a field of `row` holds
// one when its property's bit is set in `kept`.
struct LibraryStore::StoredValues {
  StoredRow row;
  std::uint32_t kept = 0;
};

struct LibraryStore::Database {
  sqlite3* handle = nullptr;
  // By id: the counters of every record as this store last read or wrote
  // it, and the stored values of the properties changed since (kept only
  // for those, so that a library in memory is not held twice).
  std::unordered_map<UUID, Counters> counters;
  std::unordered_map<UUID, StoredValues> storedValues;
  ~Database() {
    if (handle) sqlite3_close_v2(handle);
  }

  Statement prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &stmt, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return nullptr;
    }
    return Statement(stmt);
  }
  bool exec(const char* sql) { return sqlite3_exec(handle, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  static void bindText(sqlite3_stmt* s, int i, const std::string& v) {
    std::string t = validText(v);
    sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  }
  static void bindOptionalText(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (v) {
      bindText(s, i, *v);
    } else {
      sqlite3_bind_null(s, i);
    }
  }
  static void bindOptionalBlob(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
    if (v) {
      sqlite3_bind_blob64(s, i, v->data(), v->size(), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(s, i);
    }
  }
  static std::optional<std::string> columnText(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  }
  static std::optional<std::string> columnBlob(sqlite3_stmt* s, int i) {
    if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
    const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  }
};

LibraryStore::LibraryStore(const fs::path& file) : file_(file), db_(std::make_unique<Database>()) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const std::string unavailable = "The library could not be opened at " + file.string() + ".";
  if (sqlite3_open_v2(file.c_str(), &db_->handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    throw LibraryStoreError(unavailable);
  }
  sqlite3_busy_timeout(db_->handle, static_cast<int>(kOpenBusyTimeout.count()));
  if (!setWriteAheadLog(db_->handle) || !db_->exec("PRAGMA foreign_keys=ON;")) {
    throw LibraryStoreError(unavailable);
  }
  migrate();
  loadAll();
}

LibraryStore::~LibraryStore() {
  for (auto& [id, doc] : records_) doc->store_ = nullptr;
}

void LibraryStore::migrate() {
  // The version is read and acted on under the write lock: a second opener
  // of a new library waits for the first to finish its migration and then
  // finds nothing left to do.
  if (!db_->exec("BEGIN IMMEDIATE;")) throw LibraryStoreError("The library could not be prepared for use.");
  try {
    auto stmt = db_->prepare("PRAGMA user_version;");
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) {
      throw LibraryStoreError("The library file is damaged and could not be opened.");
    }
    int version = sqlite3_column_int(stmt.get(), 0);
    stmt.reset();
    if (version > kSchemaVersion) {
      throw LibraryStoreError("The library was written by a newer version of Sorvan and could not be opened.");
    }
    for (; version < kSchemaVersion; ++version) {
      std::string sql = std::string(kMigrations[version]) + "PRAGMA user_version=" + std::to_string(version + 1) + ";";
      if (!db_->exec(sql.c_str())) throw LibraryStoreError("The library could not be prepared for use.");
    }
    if (!db_->exec("COMMIT;")) throw LibraryStoreError("The library could not be prepared for use.");
  } catch (...) {
    db_->exec("ROLLBACK;");
    throw;
  }
}

namespace {

// The columns every read of a record selects, in StoredRow's order after the id.
constexpr const char* kRowColumns =
    "id, title, author, formatRaw, sourcePath, statusRaw, errorMessage, requiresOCR, wasInterrupted, chapterCount,"
    " characterCount, createdAt, summaryJSON, chatJSON, securityBookmark, changeCount, textChangeCount";

}  // namespace

LibraryStore::StoredRow LibraryStore::rowFromStatement(sqlite3_stmt* s) {
  StoredRow row;
  row.title = Database::columnText(s, 1).value_or("");
  row.author = Database::columnText(s, 2);
  row.formatRaw = Database::columnText(s, 3).value_or("");
  row.sourcePath = Database::columnText(s, 4).value_or("");
  row.statusRaw = Database::columnText(s, 5).value_or("");
  row.errorMessage = Database::columnText(s, 6);
  row.requiresOCR = sqlite3_column_int64(s, 7) != 0;
  row.wasInterrupted = sqlite3_column_int64(s, 8) != 0;
  row.chapterCount = sqlite3_column_int64(s, 9);
  row.characterCount = sqlite3_column_int64(s, 10);
  row.createdAt = Date{sqlite3_column_double(s, 11)};
  row.summaryJSON = Database::columnBlob(s, 12);
  row.chatJSON = Database::columnBlob(s, 13);
  row.securityBookmark = Database::columnBlob(s, 14);
  row.counters = {sqlite3_column_int64(s, 15), sqlite3_column_int64(s, 16)};
  return row;
}

void LibraryStore::loadAll() {
  auto stmt = db_->prepare((std::string("SELECT ") + kRowColumns + " FROM documents;").c_str());
  if (!stmt) throw LibraryStoreError("The library file is damaged and could not be opened.");
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    sqlite3_stmt* s = stmt.get();
    auto id = UUID::parse(Database::columnText(s, 0).value_or(""));
    if (!id || records_.count(*id)) continue;
    auto doc = std::shared_ptr<LibraryDocument>(new LibraryDocument(LibraryDocument::LoadedTag{}, *id));
    StoredRow row = rowFromStatement(s);
    forEachColumn([&](Property, auto field, auto column) { (*doc).*field = std::move(row.*column); });
    doc->textLoaded_ = false;
    doc->store_ = this;
    records_.emplace(*id, std::move(doc));
    db_->counters.insert_or_assign(*id, row.counters);
  }
}

std::optional<LibraryStore::StoredRow> LibraryStore::readRow(const UUID& id) {
  auto stmt = db_->prepare((std::string("SELECT ") + kRowColumns + " FROM documents WHERE id = ?;").c_str());
  if (!stmt) throw std::runtime_error("prepare");
  Database::bindText(stmt.get(), 1, id.uuidString());
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) throw std::runtime_error("read");
  return rowFromStatement(stmt.get());
}

std::vector<std::shared_ptr<LibraryDocument>> LibraryStore::documents() const {
  std::vector<std::shared_ptr<LibraryDocument>> list;
  list.reserve(records_.size());
  for (const auto& [id, doc] : records_) list.push_back(doc);
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a->createdAt() != b->createdAt()) return a->createdAt() > b->createdAt();
    return a->id() < b->id();
  });
  return list;
}

std::shared_ptr<LibraryDocument> LibraryStore::document(const UUID& id) const {
  auto it = records_.find(id);
  return it == records_.end() ? nullptr : it->second;
}

void LibraryStore::insert(const std::shared_ptr<LibraryDocument>& document) {
  if (!document || document->store_ || document->deleted_ || records_.count(document->id())) return;
  document->store_ = this;
  records_.emplace(document->id(), document);
  emit documentsChanged();
  recordChanged();
}

void LibraryStore::remove(const std::shared_ptr<LibraryDocument>& document) {
  if (!document || document->store_ != this) return;
  if (document->persisted_) pendingDeletes_.insert(document->id());
  document->deleted_ = true;
  document->store_ = nullptr;
  records_.erase(document->id());
  emit documentsChanged();
  recordChanged();
}

void LibraryStore::setBusyTimeout(std::chrono::milliseconds timeout) {
  sqlite3_busy_timeout(db_->handle, static_cast<int>(timeout.count()));
}

void LibraryStore::recordChanged() {
  if (!autosave_ || saveScheduled_ || !QCoreApplication::instance()) return;
  saveScheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    saveScheduled_ = false;
    save();
  });
}

std::optional<std::string> LibraryStore::loadExtractedText(const UUID& id) {
  auto stmt = db_->prepare("SELECT importedTextJSON FROM documentText WHERE id = ?;");
  if (!stmt) return std::nullopt;
  Database::bindText(stmt.get(), 1, id.uuidString());
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return std::nullopt;
  return Database::columnBlob(stmt.get(), 0);
}

void LibraryStore::deleteRow(const UUID& id) {
  auto stmt = db_->prepare("DELETE FROM documents WHERE id = ?;");
  if (!stmt) throw std::runtime_error("prepare");
  Database::bindText(stmt.get(), 1, id.uuidString());
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) throw std::runtime_error("delete");
}

namespace {

constexpr std::uint32_t bit(Property p) { return 1u << static_cast<unsigned>(p); }

}  // namespace

std::optional<LibraryStore::TextWrite> LibraryStore::textWrite(const LibraryDocument& d) const {
  if (d.store_ != this || !d.persisted_) return std::nullopt;
  const auto known = db_->counters.find(d.id_);
  if (known == db_->counters.end()) return std::nullopt;
  return TextWrite{file_, d.id_, known->second.text};
}

std::optional<LibraryStore::WrittenText> LibraryStore::writeText(const TextWrite& write, const std::string& json,
                                                                 const std::stop_token& stop) {
  if (stop.stop_requested()) return std::nullopt;
  Database db;
  if (sqlite3_open_v2(write.file.c_str(), &db.handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    return std::nullopt;
  }
  sqlite3_busy_timeout(db.handle, static_cast<int>(kOpenBusyTimeout.count()));
  if (!db.exec("PRAGMA foreign_keys=ON;") || !db.exec("BEGIN IMMEDIATE;")) return std::nullopt;
  std::optional<WrittenText> written;
  {
    const std::string id = write.id.uuidString();
    auto read = db.prepare("SELECT changeCount, textChangeCount FROM documents WHERE id = ?1;");
    auto raise = db.prepare(
        "UPDATE documents SET changeCount = changeCount + 1, textChangeCount = textChangeCount + 1 WHERE id = ?1;");
    auto text = db.prepare(
        "INSERT INTO documentText (id, importedTextJSON) VALUES (?1, ?2)"
        " ON CONFLICT(id) DO UPDATE SET importedTextJSON = excluded.importedTextJSON;");
    if (read && raise && text) {
      Database::bindText(read.get(), 1, id);
      // Only in place of the text the store knows of: one stored elsewhere
      // since is left for a save to meet.
      if (sqlite3_step(read.get()) == SQLITE_ROW && sqlite3_column_int64(read.get(), 1) == write.textChangeCount) {
        const WrittenText found{sqlite3_column_int64(read.get(), 0), sqlite3_column_int64(read.get(), 1)};
        Database::bindText(raise.get(), 1, id);
        Database::bindText(text.get(), 1, id);
        // The caller keeps `json` alive until the write is over: no copy.
        sqlite3_bind_blob64(text.get(), 2, json.data(), json.size(), SQLITE_STATIC);
        if (sqlite3_step(raise.get()) == SQLITE_DONE && sqlite3_changes(db.handle) == 1 &&
            sqlite3_step(text.get()) == SQLITE_DONE && !stop.stop_requested()) {
          written = found;
        }
      }
    }
  }
  if (written && db.exec("COMMIT;")) return written;
  db.exec("ROLLBACK;");
  return std::nullopt;
}

bool LibraryStore::adoptWrittenText(LibraryDocument& d, std::string&& json, const WrittenText& written) {
  if (d.store_ != this) return false;
  const auto known = db_->counters.find(d.id_);
  if (known == db_->counters.end()) return false;
  Counters& counters = known->second;
  if (counters.text == written.textChangeCount) {
    // The text is the one stored now. When the row is also as this store
    // last saw it, its counter moves on too; a row another connection wrote
    // meanwhile keeps the counter this store knows, so the next save still
    // meets that change and takes it in.
    if (counters.row == written.changeCount) counters.row = written.changeCount + 1;
    counters.text = written.textChangeCount + 1;
  } else if (counters.text != written.textChangeCount + 1) {
    // A save already took in a text stored elsewhere after this one.
    return false;
  }
  // Otherwise a save took this very write in already and dropped the text
  // it held, to be read again: it is given the same bytes.
  d.importedTextJSON_ = std::move(json);
  d.textLoaded_ = true;
  d.dirty_ &= ~bit(Property::importedTextJSON);
  emit d.changed(Property::importedTextJSON);
  return true;
}

bool LibraryStore::writeRow(LibraryDocument& d, std::int64_t changeCount, bool textChanged) {
  // New records are inserted; stored ones are only ever updated by id, and
  // only while the row is as this store last saw it.
  const char* sql = d.persisted_
      ? "UPDATE documents SET title=?2, author=?3, formatRaw=?4, sourcePath=?5, statusRaw=?6, errorMessage=?7,"
        " requiresOCR=?8, wasInterrupted=?9, chapterCount=?10, characterCount=?11, createdAt=?12, summaryJSON=?13,"
        " chatJSON=?14, securityBookmark=?15, changeCount=?16 + 1, textChangeCount=textChangeCount + ?17"
        " WHERE id=?1 AND changeCount=?16;"
      : "INSERT INTO documents (id, title, author, formatRaw, sourcePath, statusRaw, errorMessage, requiresOCR,"
        " wasInterrupted, chapterCount, characterCount, createdAt, summaryJSON, chatJSON, securityBookmark,"
        " changeCount, textChangeCount) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15,"
        " ?16 + 1, ?17);";
  auto stmt = db_->prepare(sql);
  if (!stmt) throw std::runtime_error("prepare");
  sqlite3_stmt* s = stmt.get();
  Database::bindText(s, 1, d.id_.uuidString());
  Database::bindText(s, 2, d.title_);
  Database::bindOptionalText(s, 3, d.author_);
  Database::bindText(s, 4, d.formatRaw_);
  Database::bindText(s, 5, d.sourcePath_);
  Database::bindText(s, 6, d.statusRaw_);
  Database::bindOptionalText(s, 7, d.errorMessage_);
  sqlite3_bind_int64(s, 8, d.requiresOCR_ ? 1 : 0);
  sqlite3_bind_int64(s, 9, d.wasInterrupted_ ? 1 : 0);
  sqlite3_bind_int64(s, 10, d.chapterCount_);
  sqlite3_bind_int64(s, 11, d.characterCount_);
  sqlite3_bind_double(s, 12, d.createdAt_.secondsSinceReferenceDate);
  Database::bindOptionalBlob(s, 13, d.summaryJSON_);
  Database::bindOptionalBlob(s, 14, d.chatJSON_);
  Database::bindOptionalBlob(s, 15, d.securityBookmark_);
  sqlite3_bind_int64(s, 16, changeCount);
  sqlite3_bind_int64(s, 17, textChanged ? 1 : 0);
  if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error("write");
  return sqlite3_changes(db_->handle) == 1;
}

bool LibraryStore::mergeStoredChanges(LibraryDocument& d, const StoredRow& base, const StoredRow& stored,
                                      std::vector<Property>& adopted) {
  bool conflict = false;
  forEachColumn([&](Property property, auto field, auto column) {
    auto& mine = d.*field;
    const auto& now = stored.*column;
    if (now == base.*column) return;  // changed here, if anywhere
    const bool changedHere = (d.dirty_ & bit(property)) && mine != base.*column;
    if (changedHere && mine != now) {
      if constexpr (std::is_same_v<std::decay_t<decltype(mine)>, std::optional<std::string>>) {
        if (property == Property::chatJSON) {
          if (auto merged = mergeStoredChats(base.*column, mine, now)) {
            if (merged->bytes != mine) adopted.push_back(property);
            mine = std::move(merged->bytes);
            return;
          }
        }
      }
      conflict = true;
    }
    // Changed there only, or both ways: the stored value stands.
    if (mine != now) {
      mine = now;
      adopted.push_back(property);
    }
    d.dirty_ &= ~bit(property);
  });
  if (stored.counters.text != base.counters.text) {
    if (d.dirty_ & bit(Property::importedTextJSON)) conflict = true;
    // Read again on the next use.
    d.dirty_ &= ~bit(Property::importedTextJSON);
    d.importedTextJSON_.reset();
    d.textLoaded_ = false;
    adopted.push_back(Property::importedTextJSON);
  }
  return conflict;
}

void LibraryStore::rememberStoredValue(const LibraryDocument& d, Property property) {
  // The extracted text is not kept: its counter tells a change apart.
  if (!d.persisted_ || property == Property::importedTextJSON) return;
  StoredValues& values = db_->storedValues[d.id_];
  if (values.kept & bit(property)) return;
  forEachColumn([&](Property p, auto field, auto column) {
    if (p == property) values.row.*column = d.*field;
  });
  values.kept |= bit(property);
}

LibraryStore::StoredRow LibraryStore::storedRowOf(const LibraryDocument& d) const {
  StoredRow row;
  const auto values = db_->storedValues.find(d.id_);
  forEachColumn([&](Property p, auto field, auto column) {
    const bool kept = values != db_->storedValues.end() && (values->second.kept & bit(p));
    row.*column = kept ? values->second.row.*column : d.*field;
  });
  return row;
}

bool LibraryStore::writeRecord(LibraryDocument& d, std::vector<Property>& adopted,
                               std::vector<std::pair<UUID, Counters>>& written) {
  bool conflict = false;
  bool textChanged = (d.dirty_ & bit(Property::importedTextJSON)) != 0;
  const auto known = db_->counters.find(d.id_);
  Counters counters = known == db_->counters.end() ? Counters{} : known->second;
  if (!writeRow(d, counters.row, textChanged)) {
    // Another connection wrote the row since this store read it, or deleted
    // it, in which case it is never brought back.
    auto stored = readRow(d.id_);
    if (!stored) return false;
    StoredRow base = storedRowOf(d);
    base.counters = counters;
    conflict = mergeStoredChanges(d, base, *stored, adopted);
    textChanged = (d.dirty_ & bit(Property::importedTextJSON)) != 0;
    counters = stored->counters;
    // That state is on disk whatever becomes of this transaction.
    db_->counters.insert_or_assign(d.id_, counters);
    db_->storedValues.insert_or_assign(d.id_, StoredValues{std::move(*stored), ~0u});
    if (!writeRow(d, counters.row, textChanged)) throw std::runtime_error("write");
  }
  written.emplace_back(d.id_, Counters{counters.row + 1, counters.text + (textChanged ? 1 : 0)});
  if (!textChanged) return conflict;
  const std::string id = d.id_.uuidString();
  auto text = d.importedTextJSON_
      ? db_->prepare("INSERT INTO documentText (id, importedTextJSON) VALUES (?1, ?2)"
                     " ON CONFLICT(id) DO UPDATE SET importedTextJSON = excluded.importedTextJSON;")
      : db_->prepare("DELETE FROM documentText WHERE id = ?1;");
  if (!text) throw std::runtime_error("prepare");
  Database::bindText(text.get(), 1, id);
  if (d.importedTextJSON_) Database::bindOptionalBlob(text.get(), 2, d.importedTextJSON_);
  if (sqlite3_step(text.get()) != SQLITE_DONE) throw std::runtime_error("write text");
  return conflict;
}

bool LibraryStore::save() {
  // A save that another connection's lock kept out past the busy timeout is
  // tried once more before it is reported as failed.
  SaveResult result = trySave();
  if (result == SaveResult::refused) result = trySave();
  return result == SaveResult::saved;
}

LibraryStore::SaveResult LibraryStore::trySave() {
  std::vector<LibraryDocument*> dirty;
  for (auto& [id, doc] : records_) {
    if (doc->dirty_ != 0 || !doc->persisted_) dirty.push_back(doc.get());
  }
  if (dirty.empty() && pendingDeletes_.empty()) return SaveResult::saved;
  if (!db_->exec("BEGIN IMMEDIATE;")) return SaveResult::refused;
  // Values taken from the file are announced once the transaction is over,
  // so that nobody reacting to them meets the store half-way through a save.
  std::vector<std::pair<LibraryDocument*, std::vector<Property>>> adopted;
  std::vector<std::pair<UUID, Counters>> written;
  bool conflict = false;
  bool committed = false;
  try {
    for (const UUID& id : pendingDeletes_) deleteRow(id);
    for (LibraryDocument* doc : dirty) {
      adopted.emplace_back(doc, std::vector<Property>{});
      conflict |= writeRecord(*doc, adopted.back().second, written);
    }
    if (!db_->exec("COMMIT;")) throw std::runtime_error("commit");
    committed = true;
  } catch (const std::exception&) {
    db_->exec("ROLLBACK;");
  }
  if (committed) {
    for (const UUID& id : pendingDeletes_) {
      db_->counters.erase(id);
      db_->storedValues.erase(id);
    }
    pendingDeletes_.clear();
    for (const auto& [id, counters] : written) db_->counters.insert_or_assign(id, counters);
    for (LibraryDocument* doc : dirty) {
      doc->dirty_ = 0;
      doc->persisted_ = true;
      db_->storedValues.erase(doc->id_);
    }
  }
  for (const auto& [doc, properties] : adopted) {
    for (Property property : properties) emit doc->changed(property);
  }
  if (!committed) return SaveResult::refused;
  return conflict ? SaveResult::conflicted : SaveResult::saved;
}

}  // namespace sorvan
