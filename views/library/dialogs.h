// Shared pieces of the dialogs the views open.
#pragma once

#include <QString>

namespace sorvan::libraryui {

// The folder a file dialog opens in when there is no better one: the user's
// documents folder (XDG) when it exists, else the home folder.
QString documentsFolder();

}  // namespace sorvan::libraryui
