// Typed user settings kept in a JSON file ("settings.json" in the config
// folder). Booleans, integers and texts are kept apart, so "holds no Boolean"
// differs from a stored false. Every change is written at once, atomically
// (write to a temporary file, then rename).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <map>

namespace sorvan {

// Thread-safe. A file that is missing or does not parse reads as empty
// settings; a failed write keeps the value in memory and is not reported.
class SettingsStore {
 public:
  using Value = std::variant<bool, std::int64_t, std::string>;

  explicit SettingsStore(std::filesystem::path file);

  // The store of the running user: configDirectory()/settings.json, shared by
  // every caller in the process.
  static std::shared_ptr<SettingsStore> standard();

  std::optional<bool> boolValue(const std::string& key) const;
  std::optional<std::int64_t> intValue(const std::string& key) const;
  std::optional<std::string> stringValue(const std::string& key) const;
  bool contains(const std::string& key) const;

  void set(const std::string& key, Value value);
  void remove(const std::string& key);
  // Sets each key to its value, or removes it where the value is absent, in
  // one write; nothing is written when no value changes.
  void setAll(const std::map<std::string, std::optional<Value>>& values);

  const std::filesystem::path& file() const { return file_; }

 private:
  void load();
  void save() const;  // called with mutex_ held

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, Value> values_;
};

}  // namespace sorvan
