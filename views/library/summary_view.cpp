// The summary page (first version: actions only).
#include "views/library/summary_view.h"

#include <QAction>
#include <QMenu>
#include <QScrollArea>
#include <QToolBar>
#include <QVBoxLayout>

namespace sorvan {

struct SummaryView::Page {};

SummaryView::SummaryView(AppState& appState, LibraryStore* context, std::shared_ptr<LibraryDocument> document,
                         QWidget* parent)
    : QWidget(parent), appState_(appState), context_(context), document_(std::move(document)),
      toolbar_(new QToolBar(this)), rewriteMenu_(new QMenu(this)), rewriteAction_(new QAction(tr("Rewrite"), this)),
      copyAction_(new QAction(tr("Copy"), this)), exportAction_(new QAction(tr("Export"), this)),
      scroll_(new QScrollArea(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(toolbar_);
  layout->addWidget(scroll_);
}

SummaryView::~SummaryView() = default;

QList<QAction*> SummaryView::toolbarActions() const { return {}; }
void SummaryView::setEmbeddedToolbarVisible(bool visible) { toolbar_->setVisible(visible); }
SummaryStyle SummaryView::currentStyle() const { return SummaryStyle::defaultStyle(); }
void SummaryView::rewriteDepth(SummaryStyle::Depth) {}
void SummaryView::rewriteGenre(SummaryStyle::Genre) {}
void SummaryView::regenerate() {}
void SummaryView::copyMarkdown() {}
void SummaryView::exportMarkdown() {}
QString SummaryView::defaultExportName(const std::string& title) {
  return QString::fromStdString(title) + QStringLiteral(" \u2014 Summary.md");
}
void SummaryView::rebuild() {}
void SummaryView::buildToolbar() {}
void SummaryView::updateRewriteMenu() {}
void SummaryView::clearAndResume() {}
void SummaryView::onDocumentChanged(LibraryDocument::Property) {}

}  // namespace sorvan
