// Temporary folders and environment overrides for tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sorvan::testing {

// A fresh folder below the system temporary folder, removed with its contents
// when the object is destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to `relative` below the folder (creating parents) and returns its path.
  std::filesystem::path write(const std::string& relative, const std::string& bytes) const;

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points XDG_DATA_HOME and XDG_CONFIG_HOME at fresh temporary folders.
class TempDataFolders {
 public:
  TempDataFolders();
  std::filesystem::path dataHome() const { return data_.path(); }
  std::filesystem::path configHome() const { return config_.path(); }

 private:
  TempDir data_, config_;
  ScopedEnv dataEnv_, configEnv_;
};

// Reads a whole file; throws std::runtime_error when it cannot.
std::string readFile(const std::filesystem::path& path);

// The repository's testdata/ folder: corpora and fixtures (testdata/README.md).
std::filesystem::path testDataDir();

}  // namespace sorvan::testing
