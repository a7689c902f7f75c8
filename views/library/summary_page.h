// The widgets of the summary page's scrolling column: title block, banner,
// sections, chapter and glossary boxes, quotes and footer. Used by SummaryView.
#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "library/library_document.h"
#include "library/summary_document.h"

class QLabel;
class QToolButton;

namespace sorvan {

// A header that opens and closes its content; starts collapsed. The content
// is made when the group first opens, so a long page of closed groups opens
// quickly. The header button is named "chapterLabel". Main thread only.
class DisclosureGroup : public QWidget {
  Q_OBJECT

 public:
  DisclosureGroup(const QString& label, std::function<QWidget*()> makeContent, QWidget* parent = nullptr);

  bool isExpanded() const { return expanded_; }
  void setExpanded(bool expanded);
  // The label as given (shown verbatim: "&" is no mnemonic).
  QString label() const { return label_; }
  // Null until the group first opened.
  QWidget* content() const { return content_; }
  // Called after every change of the open state.
  std::function<void(bool)> onExpandedChanged;

 private:
  QString label_;
  QToolButton* header_;
  std::function<QWidget*()> makeContent_;
  QWidget* content_ = nullptr;
  bool expanded_ = false;
};

// "Summarized on-device · " and the catalogue name of the tier, or the stored
// id when the catalogue has no such tier.
QString summaryFooterText(const std::string& modelTierID);
// The fact chips' texts: format, chapters, date and (with a style) depth.
QStringList summaryChipTexts(const LibraryDocument& document, const SummaryDocument& summary);

// The page column for one summary. `chapterExpanded` holds the open state of
// each chapter row by position; it is read when building and updated as the
// user opens and closes rows. `regenerate` runs the banner's button.
QWidget* buildSummaryPage(const LibraryDocument& document, const SummaryDocument& summary,
                          std::vector<bool>& chapterExpanded, std::function<void()> regenerate);
// The title block at the top of that column (title, author and fact chips),
// named "summaryTitleBlock", in the colours of `palette`: what changes when
// the record's title, author, format or chapter count changes.
QWidget* buildSummaryTitleBlock(const LibraryDocument& document, const SummaryDocument& summary,
                                const QPalette& palette);

}  // namespace sorvan
