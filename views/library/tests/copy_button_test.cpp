// The copy button: clipboard contents, label and the timed reset.
#include "views/library/copy_button.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QElapsedTimer>
#include <QMimeData>
#include <QTest>

#include "views/library/tests/font_cache_leaks.h"
#include "views/library/tests/qt_app.h"

namespace sorvan {
namespace {

class CopyButtonTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::qtApp(); }
};

TEST_F(CopyButtonTest, StartsAsCopy) {
  CopyButton button("answer");
  EXPECT_FALSE(button.copied());
  EXPECT_EQ(button.text(), "Copy");
  EXPECT_EQ(button.accessibleName(), "Copy this answer");
  EXPECT_EQ(button.copyText(), "answer");
}

TEST_F(CopyButtonTest, ClickReplacesClipboardWithPlainText) {
  auto* mime = new QMimeData;
  mime->setHtml("<b>old</b>");
  mime->setText("old");
  QApplication::clipboard()->setMimeData(mime);
  CopyButton button("Ünïcode answer — with dash");
  QTest::mouseClick(&button, Qt::LeftButton);
  const QMimeData* now = QApplication::clipboard()->mimeData();
  EXPECT_EQ(now->text(), QString::fromUtf8("Ünïcode answer — with dash"));
  EXPECT_FALSE(now->hasHtml());
  EXPECT_TRUE(button.copied());
  EXPECT_EQ(button.text(), "Copied");
}

TEST_F(CopyButtonTest, EmptyTextStillCopies) {
  QApplication::clipboard()->setText("previous");
  CopyButton button("");
  button.click();
  EXPECT_EQ(QApplication::clipboard()->text(), "");
  EXPECT_EQ(button.text(), "Copied");
}

TEST_F(CopyButtonTest, EachClickResetsAfterItsOwnDelay) {
  CopyButton button("x");
  button.setResetDelay(std::chrono::milliseconds(160));
  QElapsedTimer clock;
  clock.start();
  button.click();
  QTest::qWait(100);
  button.click();  // does not postpone the first click's reset
  qint64 resetAt = -1;
  QObject::connect(&button, &CopyButton::copiedChanged, [&](bool copied) {
    if (!copied && resetAt < 0) resetAt = clock.elapsed();
  });
  EXPECT_TRUE(QTest::qWaitFor([&] { return !button.copied(); }, 2000));
  EXPECT_LT(resetAt, 240);  // the first reset, not the second click's at ~260 ms
  EXPECT_EQ(button.text(), "Copy");
}

}  // namespace
}  // namespace sorvan
