// The reading page of a finished summary: title block, optional
// older-prompts banner, the summary's sections and the footer, with the
// Rewrite menu, Copy and Export actions and the banner's Regenerate.
#pragma once

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/library_document.h"
#include "library/summary_document.h"
#include "library/summary_style.h"

class QAction;
class QMenu;
class QMessageBox;
class QScrollArea;
class QToolBar;
class QVBoxLayout;

namespace sorvan {

class AppState;
class LibraryStore;

// Main thread only. Keeps no copy of the summary: it decodes the record's
// stored summary whenever it changes and redraws the page from that value; a
// change of the title, author, format or chapter count redraws only the
// title block. With no decodable
// summary it shows nothing and offers no actions. Chapter rows start
// collapsed; their open state is kept by position while the page lives.
class SummaryView : public QWidget {
  Q_OBJECT

 public:
  // Asks where to save the export: the proposed file name in, the chosen file
  // out, or absent when the user cancels. The default shows a save dialog
  // opened in exportFolder().
  using SaveFileChooser =
      std::function<std::optional<std::filesystem::path>(QWidget* parent, const QString& proposedName)>;
  // Shows a message box built by the view (a failed export, or the question
  // before an export replaces a file) and returns once it is answered: the
  // view reads the box's clicked button. The default runs it modally.
  using MessageBoxRunner = std::function<void(QMessageBox& box)>;

  // The longest proposed export name, in bytes: a file name may have 255,
  // and the file is first written under the name with 7 more.
  static constexpr qsizetype kMaxExportNameBytes = 200;

  // `appState` and `context` must outlive the view.
  SummaryView(AppState& appState, LibraryStore* context, std::shared_ptr<LibraryDocument> document,
              QWidget* parent = nullptr);
  ~SummaryView() override;

  const std::shared_ptr<LibraryDocument>& document() const { return document_; }

  // The toolbar items in order (Rewrite menu, Copy, Export); empty while no
  // summary is shown. The page shows them in a tool bar of its own at its
  // top unless the host places them in the window's tool bar and hides it.
  QList<QAction*> toolbarActions() const;
  void setEmbeddedToolbarVisible(bool visible);

  // The style the Rewrite menu marks as selected: the summary's recorded
  // style, else the model store's default style. Decoded afresh on each call.
  SummaryStyle currentStyle() const;

  // --- Actions (main thread; only Export reports a failure) -------------------
  // Store the new default style and restart processing, keeping the summary
  // until the new one is stored; nothing happens when the choice equals the
  // current style's.
  void rewriteDepth(SummaryStyle::Depth depth);
  void rewriteGenre(SummaryStyle::Genre genre);
  // Restarts processing with the stored default style; the summary stays
  // until the new one is stored.
  void regenerate();
  // Puts the summary's Markdown on the clipboard as plain text.
  void copyMarkdown();
  // Asks the save-file chooser for a file and writes the Markdown there,
  // adding ".md" to a name that does not end in it; when that names a file
  // that exists, asks before replacing it. A cancel is silent; a failed
  // write leaves no file and says why in a warning naming the file.
  void exportMarkdown();

  // "<title> — Summary.md", the title made one file name that the file
  // dialog takes whole: "/" as "-", double quotes as single ones, control
  // characters and line separators as spaces, bidirectional controls
  // dropped, leading dots and a leading "~" as underscores, cut at a
  // character boundary to at most kMaxExportNameBytes in all; an empty title
  // as "Untitled".
  static QString defaultExportName(const std::string& title);
  // The folder the save dialog opens in: the user's documents folder (XDG)
  // when it exists, else the home folder (libraryui::documentsFolder).
  static QString exportFolder();
  // Replaces the save dialog (tests drive the export without one).
  void setSaveFileChooser(SaveFileChooser chooser) { chooseSaveFile_ = std::move(chooser); }
  // Replaces the modal run of message boxes (tests read them instead).
  void setMessageBoxRunner(MessageBoxRunner runner) { runMessageBox_ = std::move(runner); }
  bool exporting() const { return exporting_; }

 signals:
  // The toolbar items appeared or went away.
  void toolbarActionsChanged();

 private:
  // Presentation state that outlives each redraw.
  struct Page {
    std::vector<bool> chapterExpanded;
    std::vector<QAction*> depthActions;
    std::vector<QAction*> genreActions;
    bool embeddedToolbar = true;
  };

  void rebuild();
  void refreshTitleBlock();
  void buildToolbar();
  void updateRewriteMenu();
  void summarizeAgain();
  void onDocumentChanged(LibraryDocument::Property property);

  AppState& appState_;
  LibraryStore* context_;
  std::shared_ptr<LibraryDocument> document_;
  // The summary as decoded at the last redraw; Copy and Export use it.
  std::optional<SummaryDocument> shown_;
  bool exporting_ = false;
  SaveFileChooser chooseSaveFile_;
  MessageBoxRunner runMessageBox_;

  QToolBar* toolbar_;
  QMenu* rewriteMenu_;
  QAction* rewriteAction_;
  QAction* copyAction_;
  QAction* exportAction_;
  QScrollArea* scroll_;
  std::unique_ptr<Page> page_;
};

}  // namespace sorvan
