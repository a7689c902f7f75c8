// The summary page: decoding the record, the scrolling column and its redraws.
#include "views/library/summary_view.h"

#include <QAction>
#include <QActionGroup>
#include <QHBoxLayout>
#include <QMenu>
#include <QScrollArea>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "views/library/summary_page.h"
#include "views/library/symbols.h"
#include "views/library/text_style.h"

namespace sorvan {

namespace {

// A tool button whose menu arrow sits after its label, inside the button,
// instead of the style's small indicator in the corner.
class MenuToolButton : public QToolButton {
 public:
  explicit MenuToolButton(QWidget* parent) : QToolButton(parent) {}

  QSize sizeHint() const override {
    const QSize base = QToolButton::sizeHint();
    return {base.width() + arrowSize() + kGap, base.height()};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    // The label on the left part, the arrow in the space added on the right.
    option.features &= ~(QStyleOptionToolButton::HasMenu | QStyleOptionToolButton::MenuButtonPopup);
    painter.drawComplexControl(QStyle::CC_ToolButton, option);
    QStyleOption arrow;
    arrow.initFrom(this);
    const int size = arrowSize();
    arrow.rect = QRect(width() - size - kGap, (height() - size) / 2, size, size);
    painter.drawPrimitive(QStyle::PE_IndicatorArrowDown, arrow);
  }

 private:
  static constexpr int kGap = 6;
  int arrowSize() const { return fontMetrics().height() / 2; }
};

// The scrolling page. Its height is that of its content at its width: the
// minimum height a layout sums from wrapped labels (each as tall as its text
// broken at every word) is left out, since the scroll area would otherwise
// stretch the page to it and leave a blank stretch below the footer.
class PageCanvas : public QWidget {
 public:
  QSize minimumSizeHint() const override {
    return {layout() ? layout()->minimumSize().width() : 0, 0};
  }
};

}  // namespace

SummaryView::SummaryView(AppState& appState, LibraryStore* context, std::shared_ptr<LibraryDocument> document,
                         QWidget* parent)
    : QWidget(parent), appState_(appState), context_(context), document_(std::move(document)),
      toolbar_(new QToolBar(this)), rewriteMenu_(new QMenu(this)), rewriteAction_(new QAction(this)),
      copyAction_(new QAction(this)), exportAction_(new QAction(this)), scroll_(new QScrollArea(this)),
      page_(std::make_unique<Page>()) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(toolbar_);
  layout->addWidget(scroll_, 1);
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setBackgroundRole(QPalette::Window);
  buildToolbar();
  connect(document_.get(), &LibraryDocument::changed, this, &SummaryView::onDocumentChanged);
  rebuild();
}

SummaryView::~SummaryView() = default;

QList<QAction*> SummaryView::toolbarActions() const {
  if (!shown_) return {};
  return {rewriteAction_, copyAction_, exportAction_};
}

void SummaryView::setEmbeddedToolbarVisible(bool visible) {
  page_->embeddedToolbar = visible;
  toolbar_->setVisible(visible && shown_.has_value());
}

void SummaryView::onDocumentChanged(LibraryDocument::Property property) {
  using P = LibraryDocument::Property;
  if (property == P::summaryJSON) {
    rebuild();
  } else if (property == P::title || property == P::author || property == P::formatRaw ||
             property == P::chapterCount) {
    refreshTitleBlock();
  }
}

// The title block is the only part of the page drawn from these properties.
void SummaryView::refreshTitleBlock() {
  QWidget* canvas = scroll_->widget();
  QWidget* column = canvas ? canvas->findChild<QWidget*>("summaryColumn", Qt::FindDirectChildrenOnly) : nullptr;
  QWidget* old = column ? column->findChild<QWidget*>("summaryTitleBlock", Qt::FindDirectChildrenOnly) : nullptr;
  if (!shown_ || !old) {
    rebuild();
    return;
  }
  QWidget* fresh = buildSummaryTitleBlock(*document_, *shown_, column->palette());
  delete column->layout()->replaceWidget(old, fresh);
  delete old;
}

// Decodes the stored summary afresh and lays the page out again; the open
// chapters stay open by position.
void SummaryView::rebuild() {
  const bool hadSummary = shown_.has_value();
  shown_ = document_->summary();
  if (QWidget* old = scroll_->takeWidget()) old->deleteLater();  // a button of it may be running
  if (shown_) {
    auto* canvas = new PageCanvas;
    canvas->setObjectName("summaryCanvas");
    auto* row = new QHBoxLayout(canvas);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSizeConstraint(QLayout::SetNoConstraint);
    row->addStretch(0);
    row->addWidget(buildSummaryPage(*document_, *shown_, page_->chapterExpanded, [this] { regenerate(); }), 1);
    row->addStretch(0);
    row->setAlignment(Qt::AlignTop);
    scroll_->setWidget(canvas);
  }
  scroll_->setVisible(shown_.has_value());
  toolbar_->setVisible(shown_.has_value() && page_->embeddedToolbar);
  if (hadSummary != shown_.has_value()) emit toolbarActionsChanged();
}

void SummaryView::buildToolbar() {
  toolbar_->setObjectName("summaryToolbar");
  toolbar_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  const QColor color = palette().color(QPalette::ButtonText);
  const int iconSize = fontMetrics().height();
  toolbar_->setIconSize(QSize(iconSize, iconSize));
  rewriteAction_->setText(tr("Rewrite"));
  rewriteAction_->setIcon(symbolIcon("wand.and.stars", color, iconSize));
  rewriteAction_->setToolTip(
      tr("Rewrite this summary at a different depth — reuses cached analysis, so it's quick. Treating a book as a "
         "Textbook re-reads it and takes as long as the first summary did."));
  rewriteAction_->setMenu(rewriteMenu_);
  copyAction_->setText(tr("Copy"));
  copyAction_->setIcon(symbolIcon("doc.on.doc", color, iconSize));
  copyAction_->setToolTip(tr("Copy the summary as Markdown"));
  exportAction_->setText(tr("Export"));
  exportAction_->setIcon(symbolIcon("square.and.arrow.up", color, iconSize));
  exportAction_->setToolTip(tr("Export the summary as a Markdown file"));
  connect(copyAction_, &QAction::triggered, this, &SummaryView::copyMarkdown);
  connect(exportAction_, &QAction::triggered, this, &SummaryView::exportMarkdown);

  rewriteMenu_->addSection(tr("Depth"));
  auto* depths = new QActionGroup(rewriteMenu_);
  for (SummaryStyle::Depth depth : kAllSummaryDepths) {
    QAction* action = rewriteMenu_->addAction(QString::fromUtf8(title(depth).data(), title(depth).size()));
    action->setCheckable(true);
    action->setData(static_cast<int>(depth));
    depths->addAction(action);
    page_->depthActions.push_back(action);
    connect(action, &QAction::triggered, this, [this, depth] { rewriteDepth(depth); });
  }
  rewriteMenu_->addSeparator();
  rewriteMenu_->addSection(tr("Treat as"));
  auto* genres = new QActionGroup(rewriteMenu_);
  for (SummaryStyle::Genre genre : kAllSummaryGenres) {
    QString text = QString::fromUtf8(title(genre).data(), title(genre).size());
    if (genre == SummaryStyle::Genre::textbook) text += QStringLiteral(" \u2014 re-reads the book");
    QAction* action = rewriteMenu_->addAction(text);
    action->setCheckable(true);
    genres->addAction(action);
    page_->genreActions.push_back(action);
    connect(action, &QAction::triggered, this, [this, genre] { rewriteGenre(genre); });
  }
  connect(rewriteMenu_, &QMenu::aboutToShow, this, &SummaryView::updateRewriteMenu);

  auto* rewriteButton = new MenuToolButton(toolbar_);
  rewriteButton->setObjectName("rewriteButton");
  rewriteButton->setDefaultAction(rewriteAction_);
  rewriteButton->setPopupMode(QToolButton::InstantPopup);
  rewriteButton->setAutoRaise(true);
  rewriteButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  rewriteButton->setIconSize(toolbar_->iconSize());
  toolbar_->addWidget(rewriteButton);
  toolbar_->addAction(copyAction_);
  toolbar_->addAction(exportAction_);
  // Each action is reached with Tab like any other control.
  for (QAction* action : {copyAction_, exportAction_}) {
    if (QWidget* button = toolbar_->widgetForAction(action)) button->setFocusPolicy(Qt::TabFocus);
  }
  rewriteButton->setFocusPolicy(Qt::TabFocus);
}

void SummaryView::updateRewriteMenu() {
  const SummaryStyle style = currentStyle();
  for (std::size_t i = 0; i < page_->depthActions.size(); ++i) {
    page_->depthActions[i]->setChecked(kAllSummaryDepths[i] == style.depth);
  }
  for (std::size_t i = 0; i < page_->genreActions.size(); ++i) {
    page_->genreActions[i]->setChecked(kAllSummaryGenres[i] == style.genre);
  }
}

}  // namespace sorvan
