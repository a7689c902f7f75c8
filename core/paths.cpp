/*
 * Works out the data and settings folders from the environment, afresh on each call, without
 * creating them.
 */
#include "core/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace sorvan::paths {

namespace fs = std::filesystem;

namespace {

fs::path homeDirectory() {
  // An empty HOME counts as unset. The user's password entry comes next and the temporary folder
  // last, so there is a base folder even for a user without a home.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::temp_directory_path();
}

// An XDG variable counts only when it holds an absolute path.
fs::path xdgDirectory(const char* variable, const char* fallbackBelowHome) {
  if (const char* value = std::getenv(variable); value && *value) {
    fs::path p(value);
    if (p.is_absolute()) return p;
  }
  return homeDirectory() / fallbackBelowHome;
}

}  // namespace

fs::path applicationSupportDirectory() { return xdgDirectory("XDG_DATA_HOME", ".local/share"); }

fs::path configDirectory() { return xdgDirectory("XDG_CONFIG_HOME", ".config") / "Sorvan"; }

fs::path libraryDatabasePath() { return applicationSupportDirectory() / "Sorvan" / "Library.sqlite"; }

}  // namespace sorvan::paths
