// The conversation with one book: the transcript of questions and answers,
// the answer being written, the activity indicator before its first word, the
// offer to continue a cut-off answer, and the input bar with send, stop and
// clear. All chat logic is the controller's; this view shows its state and
// calls its operations.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QPlainTextEdit>
#include <QWidget>

#include "chat/chat_controller.h"
#include "core/clock.h"

class QAbstractButton;
class QLabel;
class QMessageBox;
class QScrollArea;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;

namespace sorvan {

class ActivityIndicator;

// The question field: grows from one to four lines (measured again when its
// width changes); Return submits, Shift- or Alt-Return starts a new line.
// Dragged files are left to the window, which imports them. Main thread only.
class ChatInputField : public QPlainTextEdit {
  Q_OBJECT

 public:
  explicit ChatInputField(QWidget* parent = nullptr);

 signals:
  void submitted();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void fitHeight();
};

// Main thread only. Holds the controller it shows (shared with the
// application state's cache) and follows its change signals.
class ChatConversationView : public QWidget {
  Q_OBJECT

 public:
  // Presents the clear confirmation and returns the button the user chose
  // (null when dismissed). The default runs the box modally; tests answer it.
  using ConfirmationRunner = std::function<QAbstractButton*(QMessageBox& box)>;

  // `clock` (not owned; the system clock when null) times the activity indicator.
  explicit ChatConversationView(std::shared_ptr<ChatController> controller, const Clock* clock = nullptr,
                                QWidget* parent = nullptr);
  ~ChatConversationView() override;

  const std::shared_ptr<ChatController>& controller() const { return controller_; }
  void setConfirmationRunner(ConfirmationRunner runner) { runConfirmation_ = std::move(runner); }

  // The send action (also Return in the field): ignored while an answer is
  // under way; otherwise empties the field and sends its text untrimmed.
  void sendInput();
  // The clear button: asks "Clear this conversation?" and clears on "Clear".
  void confirmClear();
  // The stop button: cancels the running answer.
  void stopGenerating();

  // What the page shows and its parts, for tests and accessibility.
  enum class Page { preparing, failed, ready };
  Page page() const;
  QString failureMessage() const;
  QString input() const;
  void setInput(const QString& text);
  bool isConfirmingClear() const { return confirmingClear_; }
  ChatInputField* inputField() const { return input_; }
  QToolButton* sendButton() const { return sendButton_; }
  QToolButton* stopButton() const { return stopButton_; }
  QToolButton* clearButton() const { return clearButton_; }
  QWidget* emptyCard() const { return emptyCard_; }
  QWidget* cutOffBanner() const { return banner_; }
  QAbstractButton* continueButton() const { return continueButton_; }
  // The notice about the stored conversation; null while there is none.
  QLabel* noticeLabel() const;
  // The streaming bubble's text; null while it is not shown.
  QLabel* streamingBubble() const;
  // The activity indicator; null while it is not shown.
  ActivityIndicator* activityIndicator() const { return indicator_; }
  // The transcript rows in order; each row's object name is "turn:" + the turn's id.
  QList<QWidget*> rows() const;
  QScrollArea* transcript() const { return scroll_; }
  // The identity last scrolled to ("streaming" or a turn id); empty before any scroll.
  const QString& lastScrollTarget() const { return lastScrollTarget_; }

 private:
  QWidget* buildPreparingPage();
  QWidget* buildFailedPage();
  QWidget* buildReadyPage();
  QWidget* buildTranscript();
  QWidget* buildEmptyCard(QWidget* parent);
  QWidget* buildBanner(QWidget* parent);
  QWidget* buildInputBar();
  QWidget* makeRow(const ChatTurn& turn);

  void updateState();
  void updateTurns();
  void updateStreaming();
  void updateActivity();
  void updateBanner();
  void updateInputBar();
  void updateNotice();
  void scrollToBottomOf(QWidget* target, const QString& identity);
  // Keeps the transcript scrolled to `value` once the new content is laid out.
  void keepScrollPosition(int value, const QString& identity);
  void settleTranscriptLayout();

  std::shared_ptr<ChatController> controller_;
  const Clock* clock_;
  ConfirmationRunner runConfirmation_;
  bool confirmingClear_ = false;

  QStackedLayout* pages_ = nullptr;
  QWidget* preparingPage_ = nullptr;
  QWidget* failedPage_ = nullptr;
  QLabel* failedMessage_ = nullptr;
  QWidget* readyPage_ = nullptr;
  QLabel* notice_ = nullptr;

  QScrollArea* scroll_ = nullptr;
  QWidget* column_ = nullptr;
  QVBoxLayout* rowsLayout_ = nullptr;
  QWidget* emptyCard_ = nullptr;
  // Row widgets with the turn each one shows, in transcript order.
  std::vector<std::pair<ChatTurn, QWidget*>> rows_;
  QWidget* banner_ = nullptr;
  QAbstractButton* continueButton_ = nullptr;
  QWidget* streamingLine_ = nullptr;
  QLabel* streamingText_ = nullptr;
  QWidget* indicatorSlot_ = nullptr;
  ActivityIndicator* indicator_ = nullptr;

  QToolButton* clearButton_ = nullptr;
  ChatInputField* input_ = nullptr;
  QToolButton* sendButton_ = nullptr;
  QToolButton* stopButton_ = nullptr;
  QString lastScrollTarget_;
};

}  // namespace sorvan
