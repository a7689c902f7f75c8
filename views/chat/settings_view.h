// The settings window: the summary style and extended-reasoning defaults for
// new documents, the model used for summarising and chatting, the downloaded
// models with their disk use, and the chunk-result cache.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <QWidget>

#include "generation/model_catalog.h"
#include "library/summary_style.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace sorvan {

class AppState;

// A top-level window. Main thread only. Reads the stored settings each time
// it is shown and writes every change the user makes at once, into the
// application state's model store; loading values that differ from the form's
// initial ones writes them back (so opening the window stores the recommended
// model when none is stored). Changes no library record and reports no error.
class SettingsView : public QWidget {
  Q_OBJECT

 public:
  // `appState` must outlive the window.
  explicit SettingsView(AppState* appState, QWidget* parent = nullptr);

  // Takes the stored settings into the form (done on every show).
  void load();

  // The form's values.
  const std::string& selectedTierID() const { return selectedTierID_; }
  SummaryStyle::Depth depth() const { return depth_; }
  SummaryStyle::Genre genre() const { return genre_; }
  bool extendedReasoning() const { return extendedReasoning_; }
  std::int64_t refreshToken() const { return refreshToken_; }

  // The controls, for the application shell and tests.
  QComboBox* depthPicker() const { return depthPicker_; }
  QComboBox* genrePicker() const { return genrePicker_; }
  QCheckBox* reasoningToggle() const { return reasoningToggle_; }
  QComboBox* modelPicker() const { return modelPicker_; }
  QPushButton* clearCacheButton() const { return clearCacheButton_; }
  QLabel* depthDescription() const { return depthDescription_; }
  QLabel* genreDescription() const { return genreDescription_; }
  QLabel* tierSummary() const { return tierSummary_; }
  QLabel* tierFacts() const { return tierFacts_; }
  // One row per catalogue tier under "Downloaded Models", rebuilt whenever
  // refreshToken changes; each row's object name is "modelRow:" + tier id.
  QWidget* downloadedModels() const { return downloadedModels_; }

  // The Delete button of a row: removes the tier's folder (an error is
  // dropped), unloads the local runner in the background whatever happened,
  // and rebuilds the list at once.
  void deleteModel(const ModelTier& tier);
  // Empties the chunk-result cache in the background.
  void clearSummarizationCache();

 signals:
  // The background unload after a deletion has returned.
  void localRunnerUnloaded();
  // The background cache clearing has returned.
  void summarizationCacheCleared();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  friend SettingsView* showSettingsWindow(AppState* appState);

  void placeOverMainWindow();
  QWidget* buildStyleSection();
  QWidget* buildModelSection();
  QWidget* buildDownloadedSection();
  QWidget* buildCacheSection();

  void setDepth(SummaryStyle::Depth depth);
  void setGenre(SummaryStyle::Genre genre);
  void setExtendedReasoning(bool on);
  void setSelectedTierID(const std::string& id);
  void writeSummaryStyle();
  void updateStyleTexts();
  void updateTierTexts();
  void rebuildDownloadedModels();
  QWidget* makeModelRow(const ModelTier& tier);

  AppState* appState_;
  std::string selectedTierID_;
  std::int64_t refreshToken_ = 0;
  SummaryStyle::Depth depth_ = SummaryStyle::Depth::standard;
  SummaryStyle::Genre genre_ = SummaryStyle::Genre::automatic;
  bool extendedReasoning_ = true;

  QComboBox* depthPicker_ = nullptr;
  QLabel* depthDescription_ = nullptr;
  QComboBox* genrePicker_ = nullptr;
  QLabel* genreDescription_ = nullptr;
  QCheckBox* reasoningToggle_ = nullptr;
  QComboBox* modelPicker_ = nullptr;
  QLabel* tierSummary_ = nullptr;
  QLabel* tierFacts_ = nullptr;
  QWidget* downloadedModels_ = nullptr;
  QVBoxLayout* downloadedRows_ = nullptr;
  QPushButton* clearCacheButton_ = nullptr;
  QWidget* content_ = nullptr;  // the form inside the scroll area
};

// Brings the settings window of `appState` to the front: the first settings
// window made for it (the application's own) while that exists, otherwise a
// new one that is freed when closed. Returns it.
SettingsView* showSettingsWindow(AppState* appState);

}  // namespace sorvan
