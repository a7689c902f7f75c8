// The first-run sheet in which the user chooses the language model before the
// first summary: one card per catalogue model with its size, memory needs and
// state, the recommendation for this machine, and the download of the choice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QDialog>

#include "generation/model_catalog.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace sorvan {

class AppState;

// One selectable model card. Main thread only.
class ModelTierCard : public QAbstractButton {
  Q_OBJECT

 public:
  ModelTierCard(const ModelTier& tier, QWidget* parent = nullptr);
  const ModelTier& tier() const { return tier_; }
  // Shows the card for the machine and the selection.
  void present(bool selected, bool recommended, bool tooBig, bool downloaded, std::uint64_t physicalMemory);

  bool isSelectedCard() const { return selected_; }
  // The texts the card shows, top to bottom, left column then right column.
  QStringList texts() const;
  // The badges shown ("RECOMMENDED", "TOO BIG FOR THIS COMPUTER").
  QStringList badges() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  QSize sizeHint() const override;

 private:
  // Shows the symbol `name` in `colour` before the first line; none when null.
  void showFirstSymbol(const char* name, const QColor& colour);

  ModelTier tier_;
  bool selected_ = false;
  QLabel* name_ = nullptr;
  QLabel* recommendedBadge_ = nullptr;
  QLabel* tooBigBadge_ = nullptr;
  QLabel* warning_ = nullptr;
  QLabel* warningSymbol_ = nullptr;
  QLabel* description_ = nullptr;
  QLabel* firstLine_ = nullptr;
  QLabel* firstSymbol_ = nullptr;
  QLabel* secondLine_ = nullptr;
};

// The "Wants N GB but this computer has M GB. ..." warning of a tier too big for the memory.
std::string tooBigWarning(const ModelTier& tier, std::uint64_t physicalMemory);

// A modal dialog. Main thread only. Stores the choice before any download and
// closes itself (accept) once the chosen model is on disk or its download has
// succeeded; a failed download shows its message and lets the user retry.
// Nothing else dismisses it (neither Escape nor the window manager's close):
// the application has no use without a model. It is a sheet of its window,
// drawn without the window manager's frame (so with no minimise, maximise or
// close control under any window manager) and kept centred on that window.
class ModelSetupView : public QDialog {
  Q_OBJECT

 public:
  // `appState` must outlive the sheet. `physicalMemory` 0 means the installed memory.
  explicit ModelSetupView(AppState* appState, std::uint64_t physicalMemory = 0, QWidget* parent = nullptr);

  const ModelTier& selected() const { return selected_; }
  void select(const ModelTier& tier);
  bool isDownloading() const { return downloading_; }
  const std::optional<std::string>& errorMessage() const { return errorMessage_; }
  // The button's action: store the choice, then close or download.
  void confirmSelection();

  const std::vector<ModelTierCard*>& cards() const { return cards_; }
  ModelTierCard* card(const std::string& tierID) const;
  QPushButton* confirmButton() const { return button_; }
  QLabel* errorLabel() const { return errorLabel_; }
  QWidget* progressBlock() const { return progressBlock_; }
  QProgressBar* progressBar() const { return progressBar_; }
  QLabel* statusLabel() const { return status_; }

  // Escape and the window manager's close (which a dialog turns into a
  // rejection): the sheet stays.
  void reject() override;
  // Placed in the middle of its window before it is mapped, so that a window
  // manager keeps it there rather than placing it by its own rules.
  void setVisible(bool visible) override;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  // Put back in the middle when something else moved it: a window manager
  // may place the new window itself once it is mapped.
  void moveEvent(QMoveEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  // Follows its window when that moves or changes size.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Places the sheet in the middle of its parent's window (the window
  // manager does not place a frameless window, and the sheet's height
  // changes as it is used).
  void centreOnWindow();
  QWidget* buildHeader();
  QWidget* buildFooter();
  void refresh();
  void updateProgress();
  bool isDownloaded(const ModelTier& tier) const;

  AppState* appState_;
  std::uint64_t physicalMemory_;
  ModelTier selected_;
  bool downloading_ = false;
  // Moves by others put right since the sheet or its window last changed
  // place or size; bounded, so that a window manager that insists on a
  // place of its own is not fought for ever.
  int correctedMoves_ = 0;
  std::optional<std::string> errorMessage_;

  std::vector<ModelTierCard*> cards_;
  QLabel* errorLabel_ = nullptr;
  QLabel* errorSymbol_ = nullptr;
  QPushButton* button_ = nullptr;
  QWidget* progressBlock_ = nullptr;
  QProgressBar* progressBar_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace sorvan
