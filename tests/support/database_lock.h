// Holds the write lock of a SQLite database through a connection of its own
// while it lives, as another program using the same library file would.
#pragma once

#include <sqlite3.h>

#include <filesystem>

namespace sorvan::testing {

class DatabaseLock {
 public:
  explicit DatabaseLock(const std::filesystem::path& file) {
    if (sqlite3_open(file.c_str(), &connection_) == SQLITE_OK) {
      locked_ = sqlite3_exec(connection_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
  }
  ~DatabaseLock() { release(); }
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;

  // True while the lock is held.
  bool locked() const { return locked_; }
  void release() {
    if (locked_) sqlite3_exec(connection_, "ROLLBACK;", nullptr, nullptr, nullptr);
    locked_ = false;
    if (connection_) sqlite3_close(connection_);
    connection_ = nullptr;
  }

 private:
  sqlite3* connection_ = nullptr;
  bool locked_ = false;
};

}  // namespace sorvan::testing
