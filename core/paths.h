// Where the application keeps its data and settings (XDG base directories).
#pragma once

#include <filesystem>

namespace sorvan::paths {

// $XDG_DATA_HOME when it is an absolute path, else ~/.local/share. The
// application's own folders live in "Sorvan" below it.
std::filesystem::path applicationSupportDirectory();
// $XDG_CONFIG_HOME when it is an absolute path, else ~/.config; plus "Sorvan".
std::filesystem::path configDirectory();
// "Sorvan/Library.sqlite" below the application-support folder.
std::filesystem::path libraryDatabasePath();

}  // namespace sorvan::paths
