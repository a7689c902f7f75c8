/*
 * Gives tests temporary folders and environment variables that are put back when the guarding
 * object is destroyed, plus helpers for reading and writing files. TempDataFolders joins the two
 * by pointing the XDG data and config variables at its own temporary folders.
 */
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace sorvan::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = fs::temp_directory_path() / ("sorvan-test-" + std::to_string(rd()));
    std::error_code ec;
    // False when the folder already exists, so a folder is used only if this call created it; the
    // destructor deletes it with its contents.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
  // The error code overload keeps a failed cleanup from throwing a filesystem error out of the
  // destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& relative, const std::string& bytes) const {
  fs::path target = path_ / relative;
  fs::create_directories(target.parent_path());
  std::ofstream out(target, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("could not write " + target.string());
  return target;
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied because the pointer from getenv may not survive the change below. A variable that was
  // not set leaves old_ empty and is unset again at the end.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempDataFolders::TempDataFolders()
    : dataEnv_("XDG_DATA_HOME", data_.path().string()), configEnv_("XDG_CONFIG_HOME", config_.path().string()) {}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("could not open " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fs::path testDataDir() {
#ifdef SORVAN_TEST_DATA_DIR
  return fs::path(SORVAN_TEST_DATA_DIR);
#else
  return fs::path("testdata");
#endif
}

}  // namespace sorvan::testing
