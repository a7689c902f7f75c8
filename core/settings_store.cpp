/*
 * Keeps the settings in one map that is filled from the JSON file at construction and answers
 * every later read without touching the disk. A change takes the mutex, alters the map and
 * rewrites the whole file before the lock is released, so concurrent changes reach the disk one
 * after another. What another process writes to the file after construction is not seen here, and
 * the next save replaces it with this map.
 */
#include "core/settings_store.h"

#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/paths.h"
#include "core/text.h"

namespace sorvan {

namespace fs = std::filesystem;

SettingsStore::SettingsStore(fs::path file) : file_(std::move(file)) { load(); }

std::shared_ptr<SettingsStore> SettingsStore::standard() {
  static std::shared_ptr<SettingsStore> store =
      std::make_shared<SettingsStore>(paths::configDirectory() / "settings.json");
  return store;
}

// Takes no lock because it runs from the constructor, before another thread can reach the object.
// Fractions, nulls, arrays and objects are skipped, and since save() writes just the map, they
// leave the file at the next save.
void SettingsStore::load() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::ostringstream ss;
  ss << in.rdbuf();
  // With exceptions off, malformed text yields a discarded value, which is not an object, so the
  // next check returns with the map still empty.
  nlohmann::json root = nlohmann::json::parse(ss.str(), nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return;
  for (const auto& [key, value] : root.items()) {
    if (value.is_boolean()) {
      values_[key] = value.get<bool>();
    } else if (value.is_number_integer()) {
      values_[key] = value.get<std::int64_t>();
    } else if (value.is_string()) {
      values_[key] = value.get<std::string>();
    }
  }
}

void SettingsStore::save() const {
  nlohmann::json root = nlohmann::json::object();
  for (const auto& entry : values_) {
    const std::string& key = entry.first;
    // A key or text that is not valid UTF-8 cannot be stored; it stays in memory only.
    if (!text::isValidUTF8(key)) continue;
    // dump() throws on invalid UTF-8, so one bad entry left in would stop all the others from
    // being saved.
    if (auto* s = std::get_if<std::string>(&entry.second); s && !text::isValidUTF8(*s)) continue;
    // Assigning the held alternative itself keeps its JSON type, by which load() tells true from 1
    // and "1".
    std::visit([&](const auto& v) { root[key] = v; }, entry.second);
  }
  const std::string bytes = root.dump(2);
  std::error_code ec;
  fs::create_directories(file_.parent_path(), ec);
  // The temporary file sits beside the target because a rename is atomic only within one file
  // system. The process id keeps two processes from writing to the same temporary file.
  fs::path temp = file_;
  temp += ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    // Flushing first brings buffered write errors to light here; a folder or file that could not
    // be created shows up here too. The old settings file is untouched at this point.
    if (!out) {
      fs::remove(temp, ec);
      return;
    }
  }
  fs::rename(temp, file_, ec);
  if (ec) fs::remove(temp, ec);
}

// A key that holds another type reads like a missing key; contains() tells the two apart.
std::optional<bool> SettingsStore::boolValue(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !std::holds_alternative<bool>(it->second)) return std::nullopt;
  return std::get<bool>(it->second);
}

std::optional<std::int64_t> SettingsStore::intValue(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !std::holds_alternative<std::int64_t>(it->second)) return std::nullopt;
  return std::get<std::int64_t>(it->second);
}

std::optional<std::string> SettingsStore::stringValue(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
  return std::get<std::string>(it->second);
}

bool SettingsStore::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  return values_.count(key) != 0;
}

void SettingsStore::set(const std::string& key, Value value) {
  std::lock_guard lock(mutex_);
  values_[key] = std::move(value);
  save();
}

void SettingsStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (values_.erase(key) != 0) save();
}

void SettingsStore::setAll(const std::map<std::string, std::optional<Value>>& values) {
  std::lock_guard lock(mutex_);
  bool changed = false;
  for (const auto& [key, value] : values) {
    if (!value) {
      // The erase stands left of || so that it runs even when an earlier key has already set the
      // flag.
      changed = values_.erase(key) != 0 || changed;
    } else if (auto it = values_.find(key); it == values_.end() || it->second != *value) {
      // Variants holding different alternatives compare unequal, so replacing true with the
      // integer 1 counts as a change.
      values_[key] = *value;
      changed = true;
    }
  }
  if (changed) save();
}

}  // namespace sorvan
