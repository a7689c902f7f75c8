// The small copy control under a chat answer: puts a fixed text on the
// clipboard and shows "Copied" with a checkmark for 1.6 seconds.
#pragma once

#include <QToolButton>

#include <chrono>
#include <string>

namespace sorvan {

// Main thread only. A click clears the clipboard, sets the text as plain text
// and shows "Copied"; each click schedules its own reset to "Copy" after the
// reset delay, and no later click cancels an earlier reset.
class CopyButton : public QToolButton {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kResetDelay{1600};

  explicit CopyButton(std::string text, QWidget* parent = nullptr);

  // What a click copies.
  const std::string& copyText() const { return text_; }
  bool copied() const { return copied_; }
  // Tests shorten the 1.6 seconds.
  void setResetDelay(std::chrono::milliseconds delay) { resetDelay_ = delay; }

 signals:
  void copiedChanged(bool copied);

 private:
  void copy();
  void setCopied(bool copied);
  void updateLabel();

  std::string text_;
  bool copied_ = false;
  std::chrono::milliseconds resetDelay_ = kResetDelay;
};

}  // namespace sorvan
