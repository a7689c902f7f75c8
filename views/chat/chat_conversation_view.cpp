/*
 * Presents one chat controller's conversation: a page for its state, a transcript of turns, the
 * reply in progress and a bar for asking, stopping and clearing. The controller's signals call
 * update methods that re-read it and set the widgets; user actions go to the controller and come
 * back as such signals. The updates share one reading of the streaming reply: absent means idle,
 * empty means waiting (the indicator shows), and text fills the streaming bubble. The constructor
 * builds the pages before it connects and runs the updates, which use the widgets built. Scrolling
 * waits until new content is laid out.
 */
#include "views/chat/chat_conversation_view.h"

#include <algorithm>

#include <QAbstractTextDocumentLayout>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMimeData>
#include <QResizeEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/text.h"
#include "views/chat/activity_indicator.h"
#include "views/chat/chat_style.h"
#include "views/chat/sources_disclosure.h"
#include "views/library/copy_button.h"
#include "views/library/dialogs.h"
#include "views/library/library_view.h"
#include "views/library/markdown_view.h"
#include "views/library/symbols.h"
#include "views/library/library_style.h"
#include "views/library/text_style.h"

namespace sorvan {

namespace cs = chatstyle;

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

constexpr int kTranscriptWidth = 720;
// Space left free beside a bubble: to the right of answers and of the streaming reply, to the left
// of questions. Answer and streaming bubble must share it, or the text would wrap differently when
// the answer ends.
constexpr int kBubbleGutter = 60;

// Puts `text` on the clipboard as plain text, replacing whatever was there.
void copyToClipboard(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(text);
}

// Gives `widget` and every label inside it a context menu holding `action`.
void attachContextMenu(QWidget* widget, QAction* action) {
  // A label with selectable text answers a context-menu request itself, so the labels need the
  // menu as well as the widget around them. They are collected once, at the time of the call.
  QList<QWidget*> targets{widget};
  for (QLabel* label : widget->findChildren<QLabel*>()) targets << label;
  for (QWidget* target : targets) {
    target->setContextMenuPolicy(Qt::CustomContextMenu);
    // The target is also the connection's context, so the connection ends with it. The action is
    // captured as a bare pointer and must live as long as the target can ask for a menu.
    QObject::connect(target, &QWidget::customContextMenuRequested, target, [target, action](const QPoint& at) {
      QMenu menu(target);
      // Adding an action does not hand over ownership, so it survives this short-lived menu.
      menu.addAction(action);
      menu.exec(target->mapToGlobal(at));
    });
  }
}

QToolButton* makeSymbolButton(const char* symbol, const QColor& colour, int size, QWidget* parent) {
  auto* button = new QToolButton(parent);
  button->setAutoRaise(true);
  button->setIcon(symbolIcon(symbol, colour));
  button->setIconSize(QSize(size, size));
  button->setCursor(Qt::PointingHandCursor);
  cs::tagSymbol(button, symbol);
  return button;
}

// The reply as it streams: verbatim, except that a run of blank lines shows as
// one and none comes before the first line or after the last, as in the
// finished answer, whose Markdown makes one paragraph break of any such run
// (a model may stream dozens of line breaks in a row).
QString streamedText(const QString& reply) {
  // For example "\n\nA\n\n\nB\n" becomes "A\n\nB": the flag starts as true, so leading blank lines
  // are skipped like the second and later ones of a run.
  QStringList lines;
  bool afterBlank = true;
  for (const QString& line : reply.split(QLatin1Char('\n'))) {
    const bool blank = line.trimmed().isEmpty();
    if (blank && afterBlank) continue;
    // A line of spaces is stored as an empty one, which the check for a trailing blank line relies
    // on.
    lines << (blank ? QString() : line);
    afterBlank = blank;
  }
  // Runs are already reduced to one line, so removing a single line is enough.
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
  return lines.join(QLatin1Char('\n'));
}

// The default for runConfirmation_: shows the box modally and returns the button that closed it.
QAbstractButton* defaultConfirmation(QMessageBox& box) {
  box.exec();
  return box.clickedButton();
}

}  // namespace

// --- Input field ----------------------------------------------------------------------

ChatInputField::ChatInputField(QWidget* parent) : QPlainTextEdit(parent) {
  setPlaceholderText(tr("Ask about this book\u2026"));
  useReadablePlaceholder(this);
  setFrameShape(QFrame::NoFrame);
  // Tab moves the keyboard focus on instead of entering a tab character.
  setTabChangesFocus(true);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The vertical policy is fixed because fitHeight sets the height from the text.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(this, &QPlainTextEdit::textChanged, this, &ChatInputField::fitHeight);
  // An empty field has sent no textChanged yet, so its first height is set here.
  fitHeight();
}

void ChatInputField::keyPressEvent(QKeyEvent* event) {
  const bool isReturn = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // Return and the keypad's Enter submit and are not passed on as text; with Shift or Alt the key
  // goes to the editor. The signal carries no text: the receiver reads the field itself.
  if (isReturn && !(event->modifiers() & (Qt::ShiftModifier | Qt::AltModifier))) {
    emit submitted();
    return;
  }
  QPlainTextEdit::keyPressEvent(event);
}

void ChatInputField::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  // Wrapping depends on the width alone. Height changes are left out, since fitHeight causes them
  // itself.
  if (event->oldSize().width() != event->size().width()) fitHeight();
}

// A drag of files is ignored here, so it goes on to the window's drop target.
void ChatInputField::dragEnterEvent(QDragEnterEvent* event) {
  if (LibraryView::carriesLocalFiles(event->mimeData())) {
    event->ignore();
    return;
  }
  QPlainTextEdit::dragEnterEvent(event);
}

// Each stage of a drag arrives as its own event, so the file test is repeated here and for the
// drop. Other drags, such as text, still reach the editor.
void ChatInputField::dragMoveEvent(QDragMoveEvent* event) {
  if (LibraryView::carriesLocalFiles(event->mimeData())) {
    event->ignore();
    return;
  }
  QPlainTextEdit::dragMoveEvent(event);
}

void ChatInputField::dropEvent(QDropEvent* event) {
  if (LibraryView::carriesLocalFiles(event->mimeData())) {
    event->ignore();
    return;
  }
  QPlainTextEdit::dropEvent(event);
}

void ChatInputField::fitHeight() {
  // One to four lines of text, counting wrapped lines (a block whose layout
  // was cleared by a width change is laid out again first).
  int lines = 0;
  QAbstractTextDocumentLayout* layout = document()->documentLayout();
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    // Called for its effect of laying the block out; the rectangle is not needed.
    if (layout != nullptr) static_cast<void>(layout->blockBoundingRect(block));
    // A block counts as at least one line, even when it is empty or has no layout.
    lines += std::max(1, block.layout() != nullptr ? block.layout()->lineCount() : 1);
  }
  // Past four lines the field scrolls.
  setVerticalScrollBarPolicy(lines > 4 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
  // Clamped after the scroll bar was chosen, as that needs the real count: seven lines turn the
  // bar on and give the height of four.
  lines = std::clamp(lines, 1, 4);
  // What lies between the text and the widget's edge. With a document margin of 4 and no other
  // margins or frame it is 8 + 2 = 10, so two lines of 17 make a field 44 high.
  const int margins = static_cast<int>(document()->documentMargin() * 2) + contentsMargins().top() +
                      contentsMargins().bottom() + 2 * frameWidth() + 2;
  setFixedHeight(fontMetrics().lineSpacing() * lines + margins);
}

// --- Conversation ------------------------------------------------------------------------

ChatConversationView::ChatConversationView(std::shared_ptr<ChatController> controller, const Clock* clock,
                                           QWidget* parent)
    : QWidget(parent), controller_(std::move(controller)), clock_(clock), runConfirmation_(&defaultConfirmation) {
  // The first page added becomes the current one, so the view counts as preparing until
  // updateState runs.
  pages_ = new QStackedLayout(this);
  pages_->addWidget(buildPreparingPage());
  pages_->addWidget(buildFailedPage());
  pages_->addWidget(buildReadyPage());

  ChatController* c = controller_.get();
  // This view is the receiver of the connections, so they end with it even if other owners keep
  // the controller alive.
  connect(c, &ChatController::stateChanged, this, &ChatConversationView::updateState);
  connect(c, &ChatController::turnsChanged, this, [this] {
    // Row count, streaming position and scroll value are all read before updateTurns, which
    // changes the rows they describe.
    const std::size_t before = rows_.size();
    // An answer that takes the place of its streaming bubble keeps the
    // reader's place unless they were following the stream at its end.
    const bool replacesStream = streamingLine_->isVisibleTo(column_);
    QScrollBar* bar = scroll_->verticalScrollBar();
    // The streaming line's lower edge, measured from the top of the visible area. In a viewport
    // 600 high an edge at 601 or less counts as following the stream, with one point of tolerance;
    // at 640 the reader has scrolled up.
    const int streamEnd = streamingLine_->mapTo(scroll_->viewport(), QPoint(0, streamingLine_->height())).y();
    const bool following = streamEnd <= scroll_->viewport()->height() + 1;
    const int readerAt = bar->value();
    updateTurns();
    updateInputBar();
    // A turn that changed without changing the count does not move the transcript, and an empty
    // one has nothing to scroll to.
    if (rows_.size() == before || rows_.empty()) return;
    QWidget* last = rows_.back().second;
    if (replacesStream && !following) {
      // Row names are "turn:" followed by the turn's ID, so dropping five characters leaves the
      // ID.
      keepScrollPosition(readerAt, last->objectName().mid(5));
    } else {
      // A new number of turns scrolls to the last one.
      scrollToBottomOf(last, last->objectName().mid(5));
    }
  });
  // The reply decides several things at once: the bubble, the indicator, the banner, and whether
  // Stop or Send shows.
  connect(c, &ChatController::streamingReplyChanged, this, [this] {
    updateStreaming();
    updateActivity();
    updateBanner();
    updateInputBar();
    // Brings the end of the reply into view again after each change. Before the first text and
    // after the end the bubble is hidden and no scroll is asked for.
    if (streamingLine_->isVisibleTo(column_)) scrollToBottomOf(streamingLine_, "streaming");
  });
  connect(c, &ChatController::lastAnswerWasCutOffChanged, this, &ChatConversationView::updateBanner);
  connect(c, &ChatController::activityChanged, this, &ChatConversationView::updateActivity);
  connect(c, &ChatController::noticeChanged, this, &ChatConversationView::updateNotice);
  connect(c, &ChatController::activityStartedAtChanged, this, &ChatConversationView::updateActivity);

  // Signals report later changes, so what the controller already holds is put on screen here. The
  // state comes last and picks the page once its contents are filled in.
  updateTurns();
  updateStreaming();
  updateActivity();
  updateBanner();
  updateInputBar();
  updateNotice();
  updateState();
}

void ChatConversationView::updateNotice() {
  const auto& notice = controller_->notice();
  notice_->setText(notice ? QString::fromStdString(*notice) : QString());
  // Hidden without a notice, so that it takes no room above the transcript.
  notice_->setVisible(notice.has_value());
}

// Visibility is taken relative to the ready page, so the result is the same when another page is
// current or the window is not shown.
QLabel* ChatConversationView::noticeLabel() const { return notice_->isVisibleTo(readyPage_) ? notice_ : nullptr; }

ChatConversationView::~ChatConversationView() = default;

QWidget* ChatConversationView::buildPreparingPage() {
  preparingPage_ = new QWidget(this);
  auto* column = new QVBoxLayout(preparingPage_);
  column->setSpacing(12);
  column->addStretch(1);
  auto* spinner = new QProgressBar(preparingPage_);
  // An empty range makes the bar show ongoing work without a percentage.
  spinner->setRange(0, 0);
  spinner->setTextVisible(false);
  spinner->setFixedWidth(120);
  column->addWidget(spinner, 0, Qt::AlignHCenter);
  QLabel* text = cs::makeLabel(tr("Reading the book for reference\u2026"), cs::TextStyle::body, cs::secondary(this),
                               preparingPage_, false);
  text->setObjectName("preparingText");
  column->addWidget(text, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return preparingPage_;
}

QWidget* ChatConversationView::buildFailedPage() {
  failedPage_ = new QWidget(this);
  auto* column = new QVBoxLayout(failedPage_);
  column->setSpacing(8);
  column->addStretch(1);
  auto* symbol = new QLabel(failedPage_);
  symbol->setPixmap(
      symbolPixmap("bubble.left.and.exclamationmark.bubble.right", cs::secondary(this), 40, devicePixelRatioF()));
  cs::tagSymbol(symbol, "bubble.left.and.exclamationmark.bubble.right");
  column->addWidget(symbol, 0, Qt::AlignHCenter);
  QLabel* title = cs::makeLabel(tr("Can't Chat"), cs::TextStyle::title2, palette().color(QPalette::WindowText),
                                failedPage_, false);
  title->setObjectName("failedTitle");
  title->setFont(cs::font(cs::TextStyle::title2, QFont::Bold));
  column->addWidget(title, 0, Qt::AlignHCenter);
  // The controller's message, shown as it stands.
  failedMessage_ = cs::makeLabel({}, cs::TextStyle::body, cs::secondary(this), failedPage_);
  failedMessage_->setObjectName("failedMessage");
  failedMessage_->setAlignment(Qt::AlignHCenter);
  // A fixed width lets the centred label take the height its wrapped lines need.
  failedMessage_->setFixedWidth(420);
  column->addWidget(failedMessage_, 0, Qt::AlignHCenter);
  column->addStretch(1);
  return failedPage_;
}

QWidget* ChatConversationView::buildReadyPage() {
  readyPage_ = new QWidget(this);
  auto* column = new QVBoxLayout(readyPage_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // What the controller says about the stored conversation (turns it could
  // not read, a save the library refused), above the transcript.
  notice_ = cs::makeLabel({}, cs::TextStyle::callout, cs::secondary(this), readyPage_);
  notice_->setObjectName("chatNotice");
  // Plain text, so characters that look like markup are shown as they are.
  notice_->setTextFormat(Qt::PlainText);
  notice_->setContentsMargins(20, 8, 20, 8);
  column->addWidget(notice_);
  column->addWidget(buildTranscript(), 1);

  // Outside the scroll area, so the indicator stays in view wherever the reader has scrolled.
  // updateActivity inserts it before the stretch, which holds it at the left.
  indicatorSlot_ = new QWidget(readyPage_);
  auto* slot = new QHBoxLayout(indicatorSlot_);
  slot->setContentsMargins(20, 0, 20, 8);
  slot->addStretch(1);
  column->addWidget(indicatorSlot_);

  auto* divider = new QFrame(readyPage_);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  column->addWidget(divider);
  column->addWidget(buildInputBar());
  return readyPage_;
}

QWidget* ChatConversationView::buildTranscript() {
  scroll_ = new QScrollArea(readyPage_);
  scroll_->setObjectName("transcript");
  // The canvas follows the viewport's width, which is what makes the bubbles wrap.
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  // A bar that is present from the start keeps the viewport's width the same when the transcript
  // outgrows the page, so the text is not wrapped anew.
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* canvas = new QWidget(scroll_);
  // A column of at most 720 points in the middle of the page.
  auto* centre = new QHBoxLayout(canvas);
  centre->setContentsMargins(0, 0, 0, 0);
  // The column has the one stretch factor above zero and grows first, up to its maximum; the two
  // side stretches share the rest. In a canvas 1000 wide that is 140, 720 and 140.
  centre->addStretch(0);
  column_ = new QWidget(canvas);
  column_->setMaximumWidth(kTranscriptWidth);
  column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  centre->addWidget(column_, 1);
  centre->addStretch(0);
  rowsLayout_ = new QVBoxLayout(column_);
  rowsLayout_->setContentsMargins(20, 20, 20, 20);
  rowsLayout_->setSpacing(14);
  // The order in this layout is empty card, turn rows, banner, streaming line, stretch.
  // updateTurns counts on the card being at index 0.
  emptyCard_ = buildEmptyCard(column_);
  rowsLayout_->addWidget(emptyCard_);
  banner_ = buildBanner(column_);
  rowsLayout_->addWidget(banner_);

  streamingLine_ = new QWidget(column_);
  streamingLine_->setObjectName("streaming");
  auto* line = new QHBoxLayout(streamingLine_);
  line->setContentsMargins(0, 0, 0, 0);
  auto* bubble = new cs::RoundedBox(streamingLine_, 14);
  bubble->setObjectName("streamingBubble");
  bubble->setFill(cs::secondaryBackground(this));
  auto* inside = new QVBoxLayout(bubble);
  inside->setContentsMargins(14, 10, 14, 10);
  // The reply so far, verbatim: not read as Markdown while it streams.
  streamingText_ = new QLabel(bubble);
  streamingText_->setObjectName("streamingText");
  streamingText_->setTextFormat(Qt::PlainText);
  streamingText_->setWordWrap(true);
  // As tall as the wrapped text at the bubble's width, never stretched: as
  // the answers' Markdown labels are.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  policy.setHeightForWidth(true);
  streamingText_->setSizePolicy(policy);
  streamingText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  inside->addWidget(streamingText_);
  line->addWidget(bubble, 1);
  line->addSpacing(kBubbleGutter);
  rowsLayout_->addWidget(streamingLine_);
  // Takes up the spare height, so a short conversation stays at the top.
  rowsLayout_->addStretch(1);
  // QScrollArea needs the widget's layout to be in place before this call, and it takes ownership
  // of the canvas.
  scroll_->setWidget(canvas);
  return scroll_;
}

QWidget* ChatConversationView::buildEmptyCard(QWidget* parent) {
  auto* card = new cs::RoundedBox(parent, 12);
  card->setObjectName("emptyCard");
  card->setFill(cs::secondaryBackground(this));
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(8);
  QLabel* title = cs::makeLabel(tr("Ask anything about this book"), cs::TextStyle::headline,
                                palette().color(QPalette::WindowText), card);
  cs::tagSymbol(title, "sparkles");
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  // Sized by the title's font so the two match, and aligned to the top so it stays beside the
  // first line if the title wraps.
  titleRow->addWidget(libraryui::symbolLabel("sparkles", cs::accent(this), title->fontMetrics().height(), card), 0,
                      Qt::AlignTop);
  titleRow->addWidget(title, 1);
  column->addLayout(titleRow);
  column->addWidget(cs::makeLabel(
      tr("Try: \u201CWhat happens in the final chapter?\u201D, \u201CWhy does the trial collapse?\u201D, or "
         "\u201CWhat is the author arguing?\u201D Answers are grounded in the book's actual text and stay on this "
         "computer."),
      cs::TextStyle::callout, cs::secondary(this), card));
  return card;
}

QWidget* ChatConversationView::buildBanner(QWidget* parent) {
  auto* banner = new QWidget(parent);
  banner->setObjectName("cutOffBanner");
  auto* row = new QHBoxLayout(banner);
  row->setContentsMargins(0, 4, 0, 4);
  row->setSpacing(10);
  auto* symbol = new QLabel(banner);
  symbol->setPixmap(symbolPixmap("text.append", cs::secondary(this), 14, devicePixelRatioF()));
  cs::tagSymbol(symbol, "text.append");
  row->addWidget(symbol);
  row->addWidget(
      cs::makeLabel(tr("That answer reached its length limit."), cs::TextStyle::callout, cs::secondary(this), banner, false));
  auto* link = new QPushButton(tr("Continue"), banner);
  link->setObjectName("continue");
  link->setFlat(true);
  link->setCursor(Qt::PointingHandCursor);
  link->setStyleSheet(QString("QPushButton { color: %1; border: none; }").arg(cs::accent(this).name()));
  // Leaves the banner alone: it goes when the controller reports a streaming reply.
  connect(link, &QPushButton::clicked, this, [this] { controller_->continueAnswer(); });
  continueButton_ = link;
  row->addWidget(link);
  row->addStretch(1);
  return banner;
}

QWidget* ChatConversationView::buildInputBar() {
  auto* bar = new QWidget(readyPage_);
  bar->setObjectName("inputBar");
  bar->setAutoFillBackground(true);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(12, 12, 12, 12);
  row->setSpacing(10);

  clearButton_ = makeSymbolButton("trash", cs::secondary(this), 16, bar);
  clearButton_->setToolTip(tr("Clear conversation"));
  clearButton_->setAccessibleName(tr("Clear conversation"));
  connect(clearButton_, &QToolButton::clicked, this, &ChatConversationView::confirmClear);
  row->addWidget(clearButton_, 0, Qt::AlignVCenter);

  input_ = new ChatInputField(bar);
  connect(input_, &ChatInputField::submitted, this, &ChatConversationView::sendInput);
  // Typing runs the same update as the controller's signals, so Send is enabled or disabled with
  // each change of the text.
  connect(input_, &QPlainTextEdit::textChanged, this, &ChatConversationView::updateInputBar);
  row->addWidget(input_, 1, Qt::AlignVCenter);

  // Stop and Send sit next to each other and updateInputBar shows one of them at a time, so they
  // appear to share one place.
  stopButton_ = makeSymbolButton("stop.circle.fill", cs::red(this), 22, bar);
  stopButton_->setToolTip(tr("Stop generating"));
  stopButton_->setAccessibleName(tr("Stop generating"));
  connect(stopButton_, &QToolButton::clicked, this, &ChatConversationView::stopGenerating);
  row->addWidget(stopButton_, 0, Qt::AlignVCenter);

  sendButton_ = makeSymbolButton("arrow.up.circle.fill", cs::accent(this), 22, bar);
  sendButton_->setToolTip(tr("Send"));
  connect(sendButton_, &QToolButton::clicked, this, &ChatConversationView::sendInput);
  row->addWidget(sendButton_, 0, Qt::AlignVCenter);
  return bar;
}

// Builds a row from the turn as it is now. A row is not changed afterwards: when its turn differs,
// updateTurns discards it and calls this again.
QWidget* ChatConversationView::makeRow(const ChatTurn& turn) {
  const bool question = turn.role == ChatTurn::Role::user;
  auto* row = new QWidget(column_);
  // The constructor's scrolling code takes the ID back out of this name, so the prefix must keep
  // its five characters.
  row->setObjectName(qs("turn:" + turn.id.uuidString()));
  auto* stack = new QVBoxLayout(row);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(6);

  auto* line = new QHBoxLayout;
  auto* bubble = new cs::RoundedBox(row, 14);
  bubble->setObjectName(question ? "questionBubble" : "answerBubble");
  bubble->setFill(question ? cs::withOpacity(cs::accent(this), 0.18) : cs::secondaryBackground(this));
  auto* inside = new QVBoxLayout(bubble);
  inside->setContentsMargins(14, 10, 14, 10);
  auto* markdown = new MarkdownView(turn.text, true, true, bubble);
  markdown->setTextSelectionEnabled(true);
  markdown->setLineSpacing(3);
  inside->addWidget(markdown);
  auto* copy = new QAction(symbolIcon("doc.on.doc", palette().color(QPalette::WindowText)), tr("Copy"), bubble);
  copy->setObjectName("copyTurn");
  // The action keeps its own copy of the turn's source text, so copying does not depend on the
  // controller's list, which may have changed by then.
  const QString text = qs(turn.text);
  connect(copy, &QAction::triggered, bubble, [text] { copyToClipboard(text); });
  // Comes after the Markdown is in place, because labels added later would get no menu.
  attachContextMenu(bubble, copy);
  if (question) {
    // The stretch takes the spare width, so a short question hugs the right edge and a long one
    // still leaves the gutter free.
    line->addSpacing(kBubbleGutter);
    line->addStretch(1);
    line->addWidget(bubble, 0);
  } else {
    // The column's width less the gutter, as the streaming bubble it
    // replaces: the text keeps its line breaks when the answer ends.
    line->addWidget(bubble, 1);
    line->addSpacing(kBubbleGutter);
  }
  stack->addLayout(line);

  if (!question) stack->addWidget(new CopyButton(turn.text, row), 0, Qt::AlignLeft);
  // The whole width, for the unfolded passages; the disclosure keeps its
  // button at the left itself.
  if (!turn.sources.empty()) stack->addWidget(new SourcesDisclosure(turn.sources, row));
  return row;
}

// --- Updates ----------------------------------------------------------------------------

ChatConversationView::Page ChatConversationView::page() const {
  // Read from the layout instead of a separate field, so it cannot disagree with the page shown.
  if (pages_->currentWidget() == failedPage_) return Page::failed;
  if (pages_->currentWidget() == readyPage_) return Page::ready;
  return Page::preparing;
}

QString ChatConversationView::failureMessage() const { return failedMessage_->text(); }

void ChatConversationView::updateState() {
  const ChatController::State& state = controller_->state();
  switch (state.kind) {
    case ChatController::State::Kind::preparingIndex: pages_->setCurrentWidget(preparingPage_); break;
    case ChatController::State::Kind::failed:
      // Set before the switch, so the page does not appear with an earlier message.
      failedMessage_->setText(qs(state.message));
      pages_->setCurrentWidget(failedPage_);
      break;
    case ChatController::State::Kind::ready:
      pages_->setCurrentWidget(readyPage_);
      // The field takes the keyboard focus when the bar comes on screen.
      input_->setFocus(Qt::OtherFocusReason);
      break;
  }
}

// Brings the rows in line with the controller's turns by keeping the longest equal beginning. With
// rows A, B, C and turns A, X, C, row A stays, B and C are discarded, and X and C are built,
// although C itself is unchanged.
void ChatConversationView::updateTurns() {
  const std::vector<ChatTurn>& turns = controller_->turns();
  // Rows whose turn is unchanged stay (with their disclosure state); from
  // the first difference on, rows are made afresh.
  std::size_t keep = 0;
  while (keep < rows_.size() && keep < turns.size() && rows_[keep].first == turns[keep]) ++keep;
  for (std::size_t i = keep; i < rows_.size(); ++i) {
    // Hiding takes the row out of view and out of the layout's space at once. Deletion waits for
    // the event loop, as one of the row's own widgets may still be handling an event.
    rows_[i].second->hide();
    rows_[i].second->deleteLater();
  }
  rows_.resize(keep);
  // Rows sit after the empty card and before the banner.
  for (std::size_t i = keep; i < turns.size(); ++i) {
    QWidget* row = makeRow(turns[i]);
    // Discarded rows hold their layout positions until they are deleted; the new ones go in before
    // them. With A kept at index 1, X is inserted at 2 and the old B moves to 3.
    rowsLayout_->insertWidget(static_cast<int>(1 + i), row);
    // The turn is stored by value, as the next update compares it with the controller's list.
    rows_.emplace_back(turns[i], row);
  }
  // Turns and reply both decide this, so updateStreaming sets it by the same rule: the card goes
  // as soon as a reply is pending.
  emptyCard_->setVisible(turns.empty() && !controller_->streamingReply());
}

void ChatConversationView::updateStreaming() {
  const std::optional<std::string>& reply = controller_->streamingReply();
  // An empty reply means nothing has arrived yet; the bubble stays hidden and the indicator stands
  // in for it.
  const bool shown = reply && !reply->empty();
  streamingLine_->setVisible(shown);
  // A run wider than the bubble breaks anywhere, as in the finished answer.
  streamingText_->setText(shown ? breakableAnywhere(streamedText(qs(*reply))) : QString());
  emptyCard_->setVisible(controller_->turns().empty() && !reply);
}

void ChatConversationView::updateActivity() {
  const std::optional<std::string>& reply = controller_->streamingReply();
  // True between asking and the first text. Both an absent reply and one with text end the
  // waiting.
  const bool waiting = reply && reply->empty();
  if (!waiting) {
    // Removed as soon as a reply streams or ends; a new one is built each time.
    delete indicator_;
    // Null tells the next waiting phase to build a new indicator. It also makes repeated calls
    // harmless, since deleting null does nothing.
    indicator_ = nullptr;
    indicatorSlot_->hide();
    return;
  }
  if (indicator_ == nullptr) {
    indicator_ = new ActivityIndicator(controller_->activity(), controller_->activityStartedAt(), clock_, indicatorSlot_);
    // Index 0 is before the stretch. The cast holds because buildReadyPage gave the slot a
    // horizontal box layout.
    static_cast<QHBoxLayout*>(indicatorSlot_->layout())->insertWidget(0, indicator_);
  } else {
    // Updated in place, so the dots go on pulsing without starting over.
    indicator_->setActivity(controller_->activity(), controller_->activityStartedAt());
  }
  indicatorSlot_->show();
}

void ChatConversationView::updateBanner() {
  // Hidden while a reply is pending, even if the controller still reports the last answer as cut
  // off.
  banner_->setVisible(controller_->lastAnswerWasCutOff() && !controller_->streamingReply());
}

void ChatConversationView::updateInputBar() {
  // An empty reply counts as well, so Stop is offered before the first word arrives.
  const bool streaming = controller_->streamingReply().has_value();
  clearButton_->setVisible(!controller_->turns().empty());
  stopButton_->setVisible(streaming);
  sendButton_->setVisible(!streaming);
  // Only spaces and tabs count as blank; line breaks do not.
  const bool blank = text::trimmedSpacesAndTabs(input_->toPlainText().toStdString()).empty();
  sendButton_->setEnabled(!blank);
  // The icon carries its own colour, so it is drawn again to look inactive when there is nothing
  // to send.
  sendButton_->setIcon(symbolIcon("arrow.up.circle.fill", blank ? cs::tertiary(this) : cs::accent(this)));
}

// Scrolls so that the target's lower edge meets the bottom of the viewport. The identity is
// recorded at once, the scrolling itself follows on a later pass of the event loop.
void ChatConversationView::scrollToBottomOf(QWidget* target, const QString& identity) {
  lastScrollTarget_ = identity;
  // After the layout has placed the new content.
  QPointer<QWidget> guard(target);
  // The view is the timer's context, so nothing runs after it is gone. The guard covers the
  // target, which a further update may have deleted in the meantime.
  QTimer::singleShot(0, this, [this, guard] {
    if (!guard) return;
    settleTranscriptLayout();
    // Measured on the canvas, so the current scroll value does not enter into it.
    const int bottom = guard->mapTo(scroll_->widget(), QPoint(0, guard->height())).y();
    QScrollBar* bar = scroll_->verticalScrollBar();
    // With a viewport 600 high, an edge at 900 gives 300; an edge at 400 would give -200 and
    // becomes the minimum.
    bar->setValue(std::clamp(bottom - scroll_->viewport()->height(), bar->minimum(), bar->maximum()));
  });
}

// Keeps the reader where they were when an answer replaces its stream. The identity still names
// the new row, though the view does not move to it.
void ChatConversationView::keepScrollPosition(int value, const QString& identity) {
  lastScrollTarget_ = identity;
  QTimer::singleShot(0, this, [this, value] {
    settleTranscriptLayout();
    QScrollBar* bar = scroll_->verticalScrollBar();
    // The range may have shrunk with the replacement: a position of 800 with a new maximum of 750
    // becomes 750.
    bar->setValue(std::clamp(value, bar->minimum(), bar->maximum()));
  });
}

// Lays the transcript out now and lets the scroll area take the canvas's new
// height, so the scroll bar's range is that of the content as shown.
void ChatConversationView::settleTranscriptLayout() {
  scroll_->widget()->layout()->activate();
  // A null receiver delivers the waiting layout requests of all widgets, the scroll area's among
  // them; other kinds of event stay queued.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
}

// --- Actions -------------------------------------------------------------------------------

QString ChatConversationView::input() const { return input_->toPlainText(); }

void ChatConversationView::setInput(const QString& text) { input_->setPlainText(text); }

void ChatConversationView::sendInput() {
  // Return still arrives here while a reply is pending and Send is hidden. Leaving early keeps the
  // typed text in the field.
  if (controller_->streamingReply()) return;
  const std::string text = input_->toPlainText().toStdString();
  // Cleared after the text was copied and before it is sent, so updates set off by sending find an
  // empty field.
  input_->clear();
  controller_->send(text);
}

void ChatConversationView::stopGenerating() {
  // The local shared pointer keeps the task alive during the call; without a task there is nothing
  // to do. The buttons change when the controller reports the end of the reply, not here.
  if (std::shared_ptr<ChatGenerationTask> task = controller_->generationTask()) task->cancel();
}

void ChatConversationView::confirmClear() {
  // Set for as long as the box is open, as running it blocks this method until a button is chosen.
  confirmingClear_ = true;
  QMessageBox box(this);
  box.setIcon(QMessageBox::Warning);
  box.setWindowTitle(tr("Clear this conversation?"));
  box.setText(tr("Clear this conversation?"));
  box.setInformativeText(tr("The summary and the book itself are unaffected."));
  QPushButton* clear = box.addButton(tr("Clear"), QMessageBox::DestructiveRole);
  QPushButton* cancel = box.addButton(tr("Cancel"), QMessageBox::RejectRole);
  // Cancel answers both Return and Escape, so a stray key does not clear the conversation.
  box.setDefaultButton(cancel);
  box.setEscapeButton(cancel);
  libraryui::widenMessageBox(box);
  QAbstractButton* chosen = runConfirmation_(box);
  confirmingClear_ = false;
  // Clearing needs this exact button; another one, or none, changes nothing. The comparison is
  // made while the box, which owns the buttons, still exists.
  if (chosen == clear) controller_->clearConversation();
}

QLabel* ChatConversationView::streamingBubble() const {
  // Judged relative to the column, so a window that is not shown does not matter.
  return streamingLine_->isVisibleTo(column_) ? streamingText_ : nullptr;
}

// In the order of the turns, without discarded rows that still await deletion.
QList<QWidget*> ChatConversationView::rows() const {
  QList<QWidget*> widgets;
  for (const auto& row : rows_) widgets << row.second;
  return widgets;
}

}  // namespace sorvan
