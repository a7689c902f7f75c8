#include "library/library_store.h"

#include <sqlite3.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>

#include "core/text.h"

namespace sorvan {

namespace fs = std::filesystem;
using Property = LibraryDocument::Property;

namespace {

// The schema version this build writes; older files are migrated step by step.
constexpr int kSchemaVersion = 1;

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

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

}  // namespace

struct LibraryStore::Database {
  sqlite3* handle = nullptr;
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

LibraryStore::LibraryStore(const fs::path& file) : db_(std::make_unique<Database>()) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  const std::string unavailable = "The library could not be opened at " + file.string() + ".";
  if (sqlite3_open_v2(file.c_str(), &db_->handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    throw LibraryStoreError(unavailable);
  }
  sqlite3_busy_timeout(db_->handle, 2000);
  if (!db_->exec("PRAGMA journal_mode=WAL;") || !db_->exec("PRAGMA foreign_keys=ON;")) {
    throw LibraryStoreError(unavailable);
  }
  migrate();
  loadAll();
}

LibraryStore::~LibraryStore() {
  for (auto& [id, doc] : records_) doc->store_ = nullptr;
}

void LibraryStore::migrate() {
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
    std::string sql = std::string("BEGIN IMMEDIATE;") + kMigrations[version] +
                      "PRAGMA user_version=" + std::to_string(version + 1) + ";COMMIT;";
    if (!db_->exec(sql.c_str())) {
      db_->exec("ROLLBACK;");
      throw LibraryStoreError("The library could not be prepared for use.");
    }
  }
}

void LibraryStore::loadAll() {
  auto stmt = db_->prepare(
      "SELECT id, title, author, formatRaw, sourcePath, statusRaw, errorMessage, requiresOCR, wasInterrupted,"
      " chapterCount, characterCount, createdAt, summaryJSON, chatJSON, securityBookmark FROM documents;");
  if (!stmt) throw LibraryStoreError("The library file is damaged and could not be opened.");
  while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
    sqlite3_stmt* s = stmt.get();
    auto id = UUID::parse(Database::columnText(s, 0).value_or(""));
    if (!id || records_.count(*id)) continue;
    auto doc = std::shared_ptr<LibraryDocument>(new LibraryDocument(LibraryDocument::LoadedTag{}, *id));
    doc->title_ = Database::columnText(s, 1).value_or("");
    doc->author_ = Database::columnText(s, 2);
    doc->formatRaw_ = Database::columnText(s, 3).value_or("");
    doc->sourcePath_ = Database::columnText(s, 4).value_or("");
    doc->statusRaw_ = Database::columnText(s, 5).value_or("");
    doc->errorMessage_ = Database::columnText(s, 6);
    doc->requiresOCR_ = sqlite3_column_int64(s, 7) != 0;
    doc->wasInterrupted_ = sqlite3_column_int64(s, 8) != 0;
    doc->chapterCount_ = sqlite3_column_int64(s, 9);
    doc->characterCount_ = sqlite3_column_int64(s, 10);
    doc->createdAt_ = Date{sqlite3_column_double(s, 11)};
    doc->summaryJSON_ = Database::columnBlob(s, 12);
    doc->chatJSON_ = Database::columnBlob(s, 13);
    doc->securityBookmark_ = Database::columnBlob(s, 14);
    doc->textLoaded_ = false;
    doc->store_ = this;
    records_.emplace(*id, std::move(doc));
  }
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

void LibraryStore::writeRecord(LibraryDocument& d) {
  // New records are inserted; stored ones are only ever updated by id, so a
  // row deleted elsewhere is never brought back.
  const char* sql = d.persisted_
      ? "UPDATE documents SET title=?2, author=?3, formatRaw=?4, sourcePath=?5, statusRaw=?6, errorMessage=?7,"
        " requiresOCR=?8, wasInterrupted=?9, chapterCount=?10, characterCount=?11, createdAt=?12, summaryJSON=?13,"
        " chatJSON=?14, securityBookmark=?15 WHERE id=?1;"
      : "INSERT INTO documents (id, title, author, formatRaw, sourcePath, statusRaw, errorMessage, requiresOCR,"
        " wasInterrupted, chapterCount, characterCount, createdAt, summaryJSON, chatJSON, securityBookmark)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15);";
  auto stmt = db_->prepare(sql);
  if (!stmt) throw std::runtime_error("prepare");
  sqlite3_stmt* s = stmt.get();
  const std::string id = d.id_.uuidString();
  Database::bindText(s, 1, id);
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
  if (sqlite3_step(s) != SQLITE_DONE) throw std::runtime_error("write");

  const bool textChanged = (d.dirty_ >> static_cast<unsigned>(Property::importedTextJSON)) & 1u;
  if (!textChanged) return;
  auto text = d.importedTextJSON_
      ? db_->prepare("INSERT INTO documentText (id, importedTextJSON) VALUES (?1, ?2)"
                     " ON CONFLICT(id) DO UPDATE SET importedTextJSON = excluded.importedTextJSON;")
      : db_->prepare("DELETE FROM documentText WHERE id = ?1;");
  if (!text) throw std::runtime_error("prepare");
  Database::bindText(text.get(), 1, id);
  if (d.importedTextJSON_) Database::bindOptionalBlob(text.get(), 2, d.importedTextJSON_);
  if (sqlite3_step(text.get()) != SQLITE_DONE) throw std::runtime_error("write text");
}

bool LibraryStore::save() {
  // A save that another connection's lock kept out past the busy timeout is
  // tried once more before it is reported as failed.
  return trySave() || trySave();
}

bool LibraryStore::trySave() {
  std::vector<LibraryDocument*> dirty;
  for (auto& [id, doc] : records_) {
    if (doc->dirty_ != 0 || !doc->persisted_) dirty.push_back(doc.get());
  }
  if (dirty.empty() && pendingDeletes_.empty()) return true;
  if (!db_->exec("BEGIN IMMEDIATE;")) return false;
  try {
    for (const UUID& id : pendingDeletes_) deleteRow(id);
    for (LibraryDocument* doc : dirty) writeRecord(*doc);
    if (!db_->exec("COMMIT;")) throw std::runtime_error("commit");
  } catch (const std::exception&) {
    db_->exec("ROLLBACK;");
    return false;
  }
  pendingDeletes_.clear();
  for (LibraryDocument* doc : dirty) {
    doc->dirty_ = 0;
    doc->persisted_ = true;
  }
  return true;
}

}  // namespace sorvan
