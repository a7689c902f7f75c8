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
  // out, or absent when the user cancels. The default shows a save dialog.
  using SaveFileChooser =
      std::function<std::optional<std::filesystem::path>(QWidget* parent, const QString& proposedName)>;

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

  // --- Actions (main thread; none reports a failure) ---------------------------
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
  // Asks the save-file chooser for a file and writes the Markdown there; a
  // cancel or a failed write is not reported.
  void exportMarkdown();

  // "<title> — Summary.md", the title made a safe file name ("/" as "-",
  // control characters as spaces, leading dots as underscores).
  static QString defaultExportName(const std::string& title);
  // Replaces the save dialog (tests drive the export without one).
  void setSaveFileChooser(SaveFileChooser chooser) { chooseSaveFile_ = std::move(chooser); }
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

  QToolBar* toolbar_;
  QMenu* rewriteMenu_;
  QAction* rewriteAction_;
  QAction* copyAction_;
  QAction* exportAction_;
  QScrollArea* scroll_;
  std::unique_ptr<Page> page_;
};

}  // namespace sorvan
