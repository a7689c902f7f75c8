// The summary page's actions: rewrite at another style, regenerate, copy and
// export the Markdown.
#include "views/library/summary_view.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cctype>

#include "app/app_state.h"
#include "core/errors.h"
#include "core/text.h"
#include "views/library/dialogs.h"
#include "views/library/markdown_file.h"

namespace sorvan {
namespace {

std::optional<std::filesystem::path> showSaveDialog(QWidget* parent, const QString& proposedName) {
  QFileDialog dialog(parent, QObject::tr("Export"), SummaryView::exportFolder(),
                     QObject::tr("Plain Text (*.md *.txt);;All Files (*)"));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  // Added by the dialog itself, so that it asks before replacing a file of the full name.
  dialog.setDefaultSuffix(QStringLiteral("md"));
  dialog.selectFile(proposedName);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return std::filesystem::path(QFile::encodeName(dialog.selectedFiles().front()).toStdString());
}

// The chosen file with ".md" added when its name has no extension of its
// own: none, a bare final dot, or a dot inside the name ("v1.2 notes"). An
// extension the user typed (".txt") is kept.
std::filesystem::path withMarkdownExtension(std::filesystem::path file) {
  std::string name = file.filename().string();
  const std::string extension = text::pathExtension(name);
  const bool ownExtension = !extension.empty() && extension.size() <= 8 &&
                            std::all_of(extension.begin(), extension.end(), [](unsigned char c) { return std::isalnum(c); });
  if (ownExtension) return file;
  if (!name.empty() && name.back() == '.') name.pop_back();
  file.replace_filename(name + ".md");
  return file;
}

void runModally(QMessageBox& box) { box.exec(); }

// Asks before the export replaces `file`, a file the save dialog did not ask
// about; true for "Replace".
bool confirmReplace(QWidget* parent, const std::filesystem::path& file, const SummaryView::MessageBoxRunner& run) {
  QMessageBox box(parent);
  box.setIcon(QMessageBox::Warning);
  box.setWindowTitle(QObject::tr("Export"));
  box.setText(QObject::tr("\u201C%1\u201D already exists. Do you want to replace it?")
                  .arg(QFile::decodeName(QByteArray::fromStdString(file.filename().string()))));
  QPushButton* replace = box.addButton(QObject::tr("Replace"), QMessageBox::DestructiveRole);
  QPushButton* cancel = box.addButton(QObject::tr("Cancel"), QMessageBox::RejectRole);
  box.setDefaultButton(cancel);
  box.setEscapeButton(cancel);
  libraryui::widenMessageBox(box);
  run(box);
  return box.clickedButton() == replace;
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
  const MessageBoxRunner run = runMessageBox_ ? runMessageBox_ : MessageBoxRunner(runModally);
  // The dialog asked about the name it returned; a name given ".md" here
  // ("v1.2 notes") may be another file, which is not replaced unasked.
  const std::filesystem::path written = withMarkdownExtension(*target);
  std::error_code unknown;
  if (written != *target && std::filesystem::exists(written, unknown) && !confirmReplace(this, written, run)) return;
  try {
    file.write(written);
  } catch (const UserFacingError& error) {
    QMessageBox box(this);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(tr("Export"));
    box.setText(QString::fromUtf8(error.what()));
    box.setStandardButtons(QMessageBox::Ok);
    libraryui::widenMessageBox(box);
    run(box);
  }
}

QString SummaryView::exportFolder() { return libraryui::documentsFolder(); }

QString SummaryView::defaultExportName(const std::string& title) {
  // A title is outside text and must make one ordinary, visible file name
  // that the file dialog takes as it stands: a "/" would make it a path,
  // double quotes make the dialog read a list of names, control characters
  // and line separators (NUL, line breaks, C1 controls) become spaces,
  // bidirectional controls (which can make a name read backwards) go, and a
  // leading "~" (a home folder to the dialog) and leading dots (a hidden
  // file, or a folder) become underscores.
  static const QString suffix = QStringLiteral(" \u2014 Summary.md");
  QString name;
  for (const QChar c : QString::fromStdString(title)) {
    const ushort u = c.unicode();
    const bool bidiControl = (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069) || u == 0x200E ||
                             u == 0x200F || u == 0x061C;
    if (bidiControl) continue;
    if (c == QLatin1Char('/')) {
      name += QLatin1Char('-');
    } else if (c == QLatin1Char('"')) {
      name += QLatin1Char('\'');
    } else if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line ||
               c.category() == QChar::Separator_Paragraph) {
      name += QLatin1Char(' ');
    } else {
      name += c;
    }
  }
  if (name.isEmpty()) name = QStringLiteral("Untitled");
  if (name.startsWith(QLatin1Char('~'))) name[0] = QLatin1Char('_');
  for (qsizetype i = 0; i < name.size() && name[i] == QLatin1Char('.'); ++i) name[i] = QLatin1Char('_');
  // Cut at the last character boundary that fits the byte budget.
  const qsizetype budget = kMaxExportNameBytes - suffix.toUtf8().size();
  if (name.toUtf8().size() > budget) {
    QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, name);
    qsizetype fits = 0, bytes = 0;
    for (qsizetype end = characters.toNextBoundary(); end > 0; end = characters.toNextBoundary()) {
      bytes += QStringView(name).sliced(fits, end - fits).toUtf8().size();
      if (bytes > budget) break;
      fits = end;
    }
    name.truncate(fits);
  }
  return name + suffix;
}

}  // namespace sorvan
