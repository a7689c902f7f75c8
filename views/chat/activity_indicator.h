// The indicator a chat shows between asking and the first word of the answer:
// three pulsing dots, what the chat is doing, and after a few seconds the
// seconds elapsed.
#pragma once

#include <optional>
#include <string>

#include <QElapsedTimer>
#include <QWidget>

#include "chat/chat_controller.h"
#include "core/clock.h"
#include "core/json.h"
#include "views/chat/chat_style.h"

class QLabel;
class QTimer;

namespace sorvan {

// "Loading the model…", "Reading the book…", or "Writing…" (generating and idle).
std::string activityText(ChatController::Activity activity);
// The elapsed-time text at `now`: empty below 3 whole seconds since
// `startedAt` (also for a start in the future), otherwise the whole seconds
// and "s" ("12s"). Empty without a start.
std::string elapsedText(const std::optional<Date>& startedAt, const Date& now);
// The scale of dot `index` (0, 1, 2) `seconds` after the indicator appeared:
// each dot eases between 0.55 and 1.0 over 0.6 s, back and forth, starting
// 0.18 s after the dot before it; 0.55 before its start.
double dotScale(int index, double seconds);

// Main thread only. Shows the activity and start it was given; the owner
// passes new values through setActivity. The elapsed time is re-read from the
// clock once a second.
class ActivityIndicator : public chatstyle::RoundedBox {
  Q_OBJECT

 public:
  // `clock` (not owned; the system clock when null) gives the current date.
  ActivityIndicator(ChatController::Activity activity, std::optional<Date> startedAt,
                    const Clock* clock = nullptr, QWidget* parent = nullptr);

  void setActivity(ChatController::Activity activity, std::optional<Date> startedAt);
  QString text() const;
  // The elapsed time shown now; empty when hidden.
  QString elapsed() const;
  // Re-reads the clock (the one-second tick does the same).
  void tick();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  class Dots;

  ChatController::Activity activity_;
  std::optional<Date> startedAt_;
  const Clock* clock_;
  Dots* dots_ = nullptr;
  QLabel* text_ = nullptr;
  QLabel* elapsed_ = nullptr;
  QTimer* ticker_ = nullptr;
};

}  // namespace sorvan
