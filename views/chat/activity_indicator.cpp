/*
 * Shows that an answer is pending, with pulsing dots, a line of text and the elapsed seconds. Free
 * functions turn the activity, the dates and the animation time into texts and dot sizes, and the
 * widget feeds them to its labels and painter. Two timers run independently: one repaints the dots
 * between the show and hide events, the other re-reads the clock once a second while there is a
 * start date. New values arrive through setActivity, which refreshes both labels at once.
 */
#include "views/chat/activity_indicator.h"

#include <cmath>

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>

#include "views/chat/chat_style.h"

namespace sorvan {

namespace cs = chatstyle;

std::string activityText(ChatController::Activity activity) {
  switch (activity) {
    case ChatController::Activity::loadingModel: return "Loading the model\u2026";
    case ChatController::Activity::thinking: return "Reading the book\u2026";
    case ChatController::Activity::generating:
    case ChatController::Activity::idle: return "Writing\u2026";
  }
  // Covers a value that matches no case, which would otherwise run off the end of the function.
  return "Writing\u2026";
}

std::string elapsedText(const std::optional<Date>& startedAt, const Date& now) {
  if (!startedAt) return {};
  const double seconds = std::trunc(now.secondsSinceReferenceDate - startedAt->secondsSinceReferenceDate);
  // Written as a negation so that NaN gives no text either. 2.9 s truncates to 2 and shows
  // nothing; 3.7 s shows "3s".
  if (!(seconds >= 3)) return {};
  return std::to_string(static_cast<long long>(seconds)) + "s";
}

double dotScale(int index, double seconds) {
  constexpr double kLow = 0.55, kHigh = 1.0, kDuration = 0.6, kStagger = 0.18;
  const double t = seconds - kStagger * index;
  if (t <= 0) return kLow;
  // Whole cycles give the direction, the fraction the position. Dot 1 at 0.93 s has t = 0.75, so
  // 1.25 cycles: run 1 goes back, progress 0.25 becomes 0.75, eased to 0.875, and the scale is
  // about 0.94.
  const double cycles = t / kDuration;
  const double whole = std::floor(cycles);
  double progress = cycles - whole;
  // Every other run goes back down (the animation reverses).
  if (static_cast<long long>(whole) % 2 == 1) progress = 1 - progress;
  return kLow + (kHigh - kLow) * QEasingCurve(QEasingCurve::InOutQuad).valueForProgress(progress);
}

// Three accent dots of 6 × 6 points, 4 points apart, scaled in a wave.
class ActivityIndicator::Dots : public QWidget {
 public:
  explicit Dots(QWidget* parent) : QWidget(parent), frame_(new QTimer(this)) {
    // Three dots and two gaps make 26 × 6; the centres painted at x = 3, 13 and 23 rest on the
    // same sizes.
    setFixedSize(3 * 6 + 2 * 4, 6);
    frame_->setInterval(33);
    connect(frame_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
  }
  // Pulsing starts when the indicator appears and stops when it goes away.
  void setPulsing(bool on) {
    if (on) {
      // Restarts from zero, so each appearance begins with the first dot of the wave.
      clock_.start();
      frame_->start();
    } else {
      frame_->stop();
      clock_.invalidate();
    }
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(cs::withOpacity(cs::accent(this), 0.75));
    // While not pulsing the time is 0, which draws all three dots at their smallest.
    const double seconds = clock_.isValid() ? clock_.elapsed() / 1000.0 : 0;
    for (int index = 0; index < 3; ++index) {
      const double radius = 3 * dotScale(index, seconds);
      painter.drawEllipse(QPointF(3 + index * 10.0, 3), radius, radius);
    }
  }

 private:
  QTimer* frame_;
  QElapsedTimer clock_;
};

ActivityIndicator::ActivityIndicator(ChatController::Activity activity, std::optional<Date> startedAt,
                                     const Clock* clock, QWidget* parent)
    : RoundedBox(parent, 14), activity_(activity), startedAt_(startedAt),
      clock_(clock != nullptr ? clock : &SystemClock::shared()) {
  setFill(cs::secondaryBackground(this));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(14, 10, 14, 10);
  row->setSpacing(9);
  dots_ = new Dots(this);
  row->addWidget(dots_, 0, Qt::AlignVCenter);
  text_ = new QLabel(this);
  text_->setObjectName("activityText");
  text_->setFont(cs::font(cs::TextStyle::caption));
  cs::setForeground(text_, cs::secondary(this));
  row->addWidget(text_, 0, Qt::AlignVCenter);
  elapsed_ = new QLabel(this);
  elapsed_->setObjectName("elapsedText");
  // Digits of equal width keep the label from shifting as the seconds change.
  elapsed_->setFont(cs::monospacedDigits(cs::font(cs::TextStyle::caption)));
  cs::setForeground(elapsed_, cs::tertiary(this));
  row->addWidget(elapsed_, 0, Qt::AlignVCenter);
  ticker_ = new QTimer(this);
  ticker_->setInterval(1000);
  connect(ticker_, &QTimer::timeout, this, &ActivityIndicator::tick);
  // Comes last because it writes to both labels and starts or stops the ticker, which must exist
  // by then.
  setActivity(activity, startedAt);
}

void ActivityIndicator::setActivity(ChatController::Activity activity, std::optional<Date> startedAt) {
  activity_ = activity;
  startedAt_ = startedAt;
  text_->setText(QString::fromStdString(activityText(activity_)));
  if (startedAt_) {
    // The seconds tick from the moment the indicator got this start.
    ticker_->start();
  } else {
    ticker_->stop();
  }
  // Updates the seconds now instead of up to a second later, and hides them when the start was
  // taken away.
  tick();
}

QString ActivityIndicator::text() const { return text_->text(); }

// Asks for the label's own hidden flag, so the result does not depend on the window being on
// screen.
QString ActivityIndicator::elapsed() const { return elapsed_->isHidden() ? QString() : elapsed_->text(); }

void ActivityIndicator::tick() {
  const std::string shown = elapsedText(startedAt_, Date::fromTimePoint(clock_->wallNow()));
  elapsed_->setText(QString::fromStdString(shown));
  elapsed_->setHidden(shown.empty());
}

void ActivityIndicator::showEvent(QShowEvent* event) {
  RoundedBox::showEvent(event);
  dots_->setPulsing(true);
}

// Ends the frequent repaints while out of sight; the one-second ticker is left as it is.
void ActivityIndicator::hideEvent(QHideEvent* event) {
  RoundedBox::hideEvent(event);
  dots_->setPulsing(false);
}

}  // namespace sorvan
