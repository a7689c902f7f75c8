// The summary page's actions: rewrite at another style, regenerate, copy and
// export the Markdown.
#include "views/library/summary_view.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>

#include "app/app_state.h"
#include "views/library/markdown_file.h"

namespace sorvan {
namespace {

std::optional<std::filesystem::path> showSaveDialog(QWidget* parent, const QString& proposedName) {
  const QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
  const QString chosen = QFileDialog::getSaveFileName(parent, QObject::tr("Export"),
                                                      QDir(folder).filePath(proposedName),
                                                      QObject::tr("Plain Text (*.md *.txt);;All Files (*)"));
  if (chosen.isEmpty()) return std::nullopt;
  return std::filesystem::path(chosen.toStdString());
}

}  // namespace

SummaryStyle SummaryView::currentStyle() const {
  if (auto summary = document_->summary(); summary && summary->style) return *summary->style;
  return appState_.store().summaryStyle();
}

void SummaryView::rewriteDepth(SummaryStyle::Depth depth) {
  if (currentStyle().depth == depth) return;
  ModelStore store = appState_.store();
  store.setSummaryStyle(SummaryStyle{depth, currentStyle().genre});
  summarizeAgain();
}

void SummaryView::rewriteGenre(SummaryStyle::Genre genre) {
  if (currentStyle().genre == genre) return;
  ModelStore store = appState_.store();
  store.setSummaryStyle(SummaryStyle{currentStyle().depth, genre});
  summarizeAgain();
}

void SummaryView::regenerate() { summarizeAgain(); }

void SummaryView::summarizeAgain() {
  // The summary stays until the new one is stored: a processing that fails
  // (the file gone, the model missing, a cancel) leaves it in place.
  appState_.resumeProcessing(document_, context_);
}

void SummaryView::copyMarkdown() {
  if (!shown_) return;
  QApplication::clipboard()->clear();
  QApplication::clipboard()->setText(QString::fromStdString(shown_->markdown()));
}

void SummaryView::exportMarkdown() {
  if (!shown_) return;
  // The file is made from the summary as last drawn, before the dialog opens.
  const MarkdownFile file{shown_->markdown()};
  exporting_ = true;
  const SaveFileChooser choose = chooseSaveFile_ ? chooseSaveFile_ : SaveFileChooser(showSaveDialog);
  const std::optional<std::filesystem::path> target = choose(this, defaultExportName(document_->title()));
  exporting_ = false;
  if (!target) return;
  try {
    file.write(*target);
  } catch (const UserFacingError&) {
    // The save's outcome is not reported.
  }
}

QString SummaryView::defaultExportName(const std::string& title) {
  // A title is outside text and must make one ordinary, visible file name: a
  // "/" would make it a path, control characters (NUL, line breaks, C1
  // controls) become spaces, and leading dots, which would hide the file or
  // name a folder, become underscores.
  QString name = QString::fromStdString(title);
  name.replace(QLatin1Char('/'), QLatin1Char('-'));
  for (QChar& c : name) {
    if (c.category() == QChar::Other_Control) c = QLatin1Char(' ');
  }
  for (qsizetype i = 0; i < name.size() && name[i] == QLatin1Char('.'); ++i) name[i] = QLatin1Char('_');
  return name + QStringLiteral(" \u2014 Summary.md");
}

}  // namespace sorvan
