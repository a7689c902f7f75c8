// Rich-text building blocks of the Markdown view: heading fonts, the one
// rich text of a selectable view, and the process-wide cache of those texts.
#pragma once

#include <QFont>
#include <QPalette>
#include <QString>

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

namespace sorvan {

// The font of a heading of `level` in the block layout or in the selectable text.
QFont markdownHeadingFont(int level, bool compact, bool selectable);
// The code font: callout size, monospaced.
QFont markdownCodeFont();

// The whole content as one rich text: blocks separated by an empty line,
// items of one list by a line break, list markers ("•  ", "1.  ") and quotes
// in the secondary colour, code verbatim in the code font. Main thread (reads
// fonts).
QString markdownSelectableHtml(const std::string& content, bool compact, const QPalette& palette);

// The most recently built selectable texts, at most 60, oldest out first; a
// hit does not refresh an entry. Main thread only.
class SelectableTextCache {
 public:
  static constexpr std::size_t kCapacity = 60;

  static SelectableTextCache& shared();

  // "c" or "f" for compact or full, the character count, "#", a hash of the
  // content, "@" and the colours the text is drawn in from `palette`, so a
  // change of colour scheme builds the text anew.
  static QString key(const std::string& content, bool compact, const QPalette& palette);
  // The cached text, built and stored on a miss.
  const QString& text(const std::string& content, bool compact, const QPalette& palette);
  bool contains(const QString& key) const { return texts_.count(key) > 0; }
  std::size_t size() const { return texts_.size(); }
  // How many texts were built so far (tests count rebuilds).
  std::size_t builds() const { return builds_; }
  void clear();

 private:
  std::unordered_map<QString, QString> texts_;
  std::deque<QString> order_;
  std::size_t builds_ = 0;
};

}  // namespace sorvan
