// The progress page of one document while it is read or summarised: title,
// one status line, a progress bar and a Cancel button on a centred card.
#pragma once

#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "library/library_document.h"
#include "summarize/summarization_progress.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace sorvan {

class AppState;
class LibraryStore;

namespace libraryui {
class SymbolView;
}

// Main thread only. Keeps no state of its own: it follows the record and the
// application state's two progress tables and never polls.
class ProcessingView : public QWidget {
  Q_OBJECT

 public:
  // Pages recognised so far and the page count of a scan being recognised.
  using OcrProgress = std::pair<std::int64_t, std::int64_t>;

  // How the bar looks: indeterminate, or `value` of `total`.
  struct Bar {
    bool determinate = false;
    double value = 0;
    double total = 1;
    friend bool operator==(const Bar&, const Bar&) = default;
  };

  ProcessingView(AppState* appState, LibraryStore* context, std::shared_ptr<LibraryDocument> document,
                 QWidget* parent = nullptr);

  QString statusLine() const;
  Bar bar() const;
  QPushButton* cancelButton() const { return cancel_; }
  QProgressBar* progressBar() const { return progress_; }
  QString titleText() const;

  // The same values from a record and its two progress entries.
  static std::string statusLine(const LibraryDocument& document, const std::optional<OcrProgress>& ocr,
                                const std::optional<SummarizationProgress>& progress);
  static Bar bar(const std::optional<OcrProgress>& ocr, const std::optional<SummarizationProgress>& progress);

 private:
  std::optional<OcrProgress> ocrEntry() const;
  std::optional<SummarizationProgress> progressEntry() const;
  void refresh();

  AppState* appState_;
  LibraryStore* context_;
  std::shared_ptr<LibraryDocument> document_;
  libraryui::SymbolView* symbol_;
  QLabel* title_;
  QLabel* status_;
  QProgressBar* progress_;
  QPushButton* cancel_;
};

}  // namespace sorvan
