// Desktop palettes the view tests draw in.
#pragma once

#include <QColor>
#include <QPalette>

namespace sorvan::testing {

// A dark desktop palette: the Breeze Dark colours, as Qt's KDE platform
// theme reads them.
inline QPalette darkPalette() {
  QPalette p;
  const QColor window(32, 35, 38), base(20, 22, 24), button(41, 44, 48), text(252, 252, 252);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, button);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::Highlight, QColor(61, 174, 233));
  p.setColor(QPalette::HighlightedText, text);
  p.setColor(QPalette::Mid, QColor(70, 74, 78));
  return p;
}

}  // namespace sorvan::testing
