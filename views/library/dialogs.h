// Shared pieces of the dialogs the views open.
#pragma once

#include <QString>

class QMessageBox;

namespace sorvan::libraryui {

// The least width of a message box's texts, in average characters of its font.
inline constexpr int kMessageBoxTextColumns = 36;
// Gives the texts of a message box at least kMessageBoxTextColumns average
// characters of its font, however short they are: left to itself a box is
// as narrow as its question, so a window manager cuts its title and a
// sentence of informative text wraps over three lines or more. Call it once
// the box's icon and texts are set, as setting them lays the box out anew.
void widenMessageBox(QMessageBox& box);

// The folder a file dialog opens in when there is no better one: the user's
// documents folder (XDG) when it exists, else the home folder.
QString documentsFolder();

}  // namespace sorvan::libraryui
