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
  // Wide margins: the two resets are 500 ms apart, so a busy machine cannot
  // mistake one for the other.
  CopyButton button("x");
  button.setResetDelay(std::chrono::milliseconds(1000));
  QElapsedTimer clock;
  qint64 resetAt = -1;
  QObject::connect(&button, &CopyButton::copiedChanged, [&](bool copied) {
    if (!copied && resetAt < 0) resetAt = clock.elapsed();
  });
  clock.start();
  button.click();
  QTest::qWait(500);
  button.click();  // does not postpone the first click's reset
  EXPECT_TRUE(QTest::qWaitFor([&] { return resetAt >= 0; }, 5000));
  EXPECT_LT(resetAt, 1400);  // the first click's reset, not the second's at ~1500 ms
  EXPECT_EQ(button.text(), "Copy");
}

}  // namespace
}  // namespace sorvan
