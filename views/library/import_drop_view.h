// The import drop zone: the detail pane of the library window while no
// document is selected, inviting a drop or a choice of file.
#pragma once

#include <QWidget>

class QPushButton;
class QVariantAnimation;

namespace sorvan {

namespace libraryui {
class SymbolView;
}

// Main thread only. A passive view: the library window owns the drop target
// and tells the zone whether a file drag hovers over the window; the zone's
// button (and Ctrl+O while it is shown) only asks for the file chooser.
class ImportDropView : public QWidget {
  Q_OBJECT

 public:
  explicit ImportDropView(bool isDropTargeted = false, QWidget* parent = nullptr);

  bool isDropTargeted() const { return dropTargeted_; }
  // Lights the zone up (or restores the dashed outline), animated, and
  // bounces the symbol once for each change.
  void setDropTargeted(bool targeted);

  QPushButton* chooseFileButton() const { return chooseButton_; }
  // The current fill and border (they move over 0.15 s after a change).
  QColor fillColor() const;
  QColor borderColor() const;

 signals:
  // The user asked for the file chooser.
  void showImporterRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool dropTargeted_;
  double highlight_;  // 0 = idle outline, 1 = targeted
  QPushButton* chooseButton_;
  libraryui::SymbolView* symbol_;
  QVariantAnimation* animation_;
};

}  // namespace sorvan
