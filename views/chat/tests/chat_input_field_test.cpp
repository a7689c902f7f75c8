/*
 * Sends Qt drag, drop and resize events to ChatInputField and checks what the field leaves to its
 * surroundings. A dropped file has to pass through to the LibraryView that holds the field and end
 * up as a document in the store, and the field has to set its own height from how its text wraps.
 */
#include <gtest/gtest.h>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include "library/library_store.h"
#include "views/chat/chat_conversation_view.h"
#include "views/chat/tests/view_test_support.h"
#include "views/library/library_view.h"

namespace sorvan {
namespace {

TEST(ChatInputField, AFileDroppedOnTheFieldIsImportedNotPasted) {
  testing::TestAppState app;
  LibraryStore store(app.folder.path() / "Library.sqlite");
  {
    LibraryView::Hooks hooks;
    hooks.presentModelSetup = [](QWidget*) {};
    LibraryView view(app.state.get(), &store, hooks);
    auto* field = new ChatInputField(&view);
    view.show();

    const QString file = QString::fromStdString((app.folder.path() / "Dropped Book.epub").string());
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(file)});
    data.setText(QUrl::fromLocalFile(file).toString());  // file managers offer the URL as text too
    // The viewport of a scroll area is what receives drag and drop events, so they are sent there
    // and not to the field.
    QWidget* target = field->viewport();
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    EXPECT_TRUE(view.isDropTargeted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);

    EXPECT_TRUE(field->toPlainText().isEmpty());
    EXPECT_FALSE(view.isDropTargeted());
    ASSERT_EQ(store.documents().size(), 1U);
    EXPECT_EQ(store.documents()[0]->sourcePath(), file.toStdString());
  }
  // The view is gone here, but the store and the app state outlive it, so tasks still running can
  // end before either is destroyed.
  EXPECT_TRUE(testing::processEventsUntil([&] { return app.state->tasks().empty(); }));
}

TEST(ChatInputField, TheHeightFollowsTheWrappedLinesWhenTheWidthChanges) {
  testing::testApplication();
  ChatInputField field;
  field.setPlainText(QString("A question about the chapter on the Martians and their machines. ").repeated(3));
  // Passing the current height back changes the width alone; a new height then comes from the
  // field itself.
  field.resize(900, field.height());
  field.show();
  QCoreApplication::processEvents();
  const int wide = field.height();

  field.resize(220, field.height());
  QCoreApplication::processEvents();
  const int narrow = field.height();
  EXPECT_GT(narrow, wide);

  // Widening again catches a field that can grow but not shrink.
  field.resize(900, field.height());
  QCoreApplication::processEvents();
  EXPECT_EQ(field.height(), wide);
}

}  // namespace
}  // namespace sorvan
