// The disclosure under a chat answer that names the chapters the answer was
// grounded on and unfolds into the passages themselves.
#pragma once

#include <string>
#include <vector>

#include <QWidget>

#include "library/chat_turn.h"

class QLabel;
class QToolButton;
class QVBoxLayout;

namespace sorvan {

// The disclosure's button text: up to two distinct chapter titles joined with
// ", ", or the first title and " and N more" for three or more; with no titles
// at all, the number of passages ("1 passage", "3 passages"). Titles repeat
// when canonically equal; the first occurrence keeps its place.
std::string sourcesLabel(const std::vector<Passage>& sources);

// Collapsed when created; the button toggles the passage list. Main thread only.
class SourcesDisclosure : public QWidget {
  Q_OBJECT

 public:
  explicit SourcesDisclosure(std::vector<Passage> sources, QWidget* parent = nullptr);

  bool isExpanded() const { return expanded_; }
  void setExpanded(bool expanded);
  QToolButton* button() const { return button_; }
  // The passage list; null while collapsed.
  QWidget* passageList() const { return list_; }

 private:
  void buildList();
  void updateButton();

  std::vector<Passage> sources_;
  bool expanded_ = false;
  QToolButton* button_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* layout_ = nullptr;
};

}  // namespace sorvan
