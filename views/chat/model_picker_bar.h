// The strip at the foot of the library sidebar that shows the model in use
// and whether it is ready, switches models from a menu, downloads a chosen
// model that is not on disk yet, and shows any running model download.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <QWidget>

#include "generation/model_catalog.h"

class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;

namespace sorvan {

class AppState;

// The menu title of a tier: the built-in model "— no download" or
// "— unavailable"; a tier too big for the memory "— needs N GB, too big for
// this computer" (even when on disk); a downloaded one "— ready"; otherwise
// "— X.Y GB download".
std::string modelRowTitle(const ModelTier& tier, bool downloaded, std::uint64_t physicalMemory);
// The download percentage: ⌊min(downloaded ÷ expected, 1) × 100⌋, 0 when
// nothing is expected.
int downloadPercent(std::int64_t downloaded, std::int64_t expected);

// Main thread only. Follows the application state's model download; between
// downloads it shows the menu. A download it starts runs to its end even when
// the bar goes away. Reports failures only in its status line.
class ModelPickerBar : public QWidget {
  Q_OBJECT

 public:
  // `appState` must outlive the bar.
  explicit ModelPickerBar(AppState* appState, QWidget* parent = nullptr);

  // Tests pretend another machine; by default the installed memory.
  void setPhysicalMemory(std::uint64_t bytes);

  // Takes the stored choice into the bar (done on every show).
  void load();
  // The menu's action for a tier: stores it and downloads it when needed.
  void choose(const ModelTier& tier);

  const std::string& selectedTierID() const { return selectedTierID_; }
  const std::optional<std::string>& downloadError() const { return downloadError_; }
  std::int64_t refreshToken() const { return refreshToken_; }
  // The stored choice's tier, or the memory recommendation.
  ModelTier currentTier() const;
  // The line under the model's name.
  std::string statusLine() const;
  bool currentTierIsTooBig() const;

  // Parts, for tests and the window around the bar.
  QMenu* menu() const { return menu_; }
  QPushButton* menuButton() const { return menuButton_; }
  QWidget* downloadBlock() const { return downloadBlock_; }
  QLabel* faceName() const { return faceName_; }
  QLabel* faceStatus() const { return faceStatus_; }
  QLabel* faceSymbol() const { return faceSymbol_; }
  QLabel* downloadTitle() const { return downloadTitle_; }
  QLabel* downloadPercentLabel() const { return percent_; }
  QProgressBar* downloadProgress() const { return progress_; }
  QLabel* downloadStatus() const { return status_; }

 signals:
  // "Manage Models…" was chosen (the settings window has been opened).
  void manageModelsRequested();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* buildMenu();
  QWidget* buildDownloadBlock();
  void rebuildMenu();
  void refresh();
  void updateFace();
  void updateDownloadBlock();
  void bumpRefreshToken();

  AppState* appState_;
  std::uint64_t physicalMemory_;
  std::string selectedTierID_;
  std::optional<std::string> downloadError_;
  std::int64_t refreshToken_ = 0;

  QPushButton* menuButton_ = nullptr;
  QMenu* menu_ = nullptr;
  QLabel* faceSymbol_ = nullptr;
  QLabel* faceName_ = nullptr;
  QLabel* faceStatus_ = nullptr;
  QWidget* downloadBlock_ = nullptr;
  QLabel* downloadTitle_ = nullptr;
  QLabel* percent_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace sorvan
