/*
 * Pins the exact texts users see for each kind of import failure, then how errors compare, and
 * finally how they are caught. The last test separates failures meant to be shown to the user from
 * cancellation, which must travel past a handler for the former.
 */
#include "core/import_error.h"

#include <gtest/gtest.h>

namespace sorvan {
namespace {

TEST(ImportErrorTest, Messages) {
  struct Case {
    ImportError error;
    std::string message;
  };
  // The message supplies the dot before the extension and the full stop after it, so "txt" gives
  // ".txt." and an empty extension leaves "..".
  const Case cases[] = {
      {ImportError::unsupportedFormat("txt"),
       "Unsupported file type: .txt. Sorvan can read PDF, EPUB, and MOBI files."},
      {ImportError::unsupportedFormat(""), "Unsupported file type: .. Sorvan can read PDF, EPUB, and MOBI files."},
      {ImportError::fileUnreadable("no such file"), "The file could not be read: no such file"},
      {ImportError::malformedDocument("missing or invalid META-INF/container.xml"),
       "The document appears to be damaged or malformed: missing or invalid META-INF/container.xml"},
      {ImportError::scannedPDFNeedsOCR(),
       "This PDF has no text layer \u2014 it looks like a scanned document. Text recognition (OCR) is required to "
       "summarize it."},
      {ImportError::ocrFoundNoText(),
       "Text recognition didn't find enough readable text in this PDF. It may be blank, handwritten, or too "
       "low-resolution."},
      {ImportError::unsupportedKindleFormat(),
       "This file uses a newer Kindle format (KF8/AZW3) that isn't supported yet. Converting it to EPUB with Calibre "
       "will work."},
  };
  for (const auto& c : cases) {
    // Both accessors must return the same text, so a handler gets the full message whichever one
    // it uses.
    EXPECT_EQ(c.error.errorDescription(), c.message);
    EXPECT_STREQ(c.error.what(), c.message.c_str());
  }
}

TEST(ImportErrorTest, Equality) {
  EXPECT_EQ(ImportError::malformedDocument("x"), ImportError::malformedDocument("x"));
  EXPECT_NE(ImportError::malformedDocument("x"), ImportError::malformedDocument("y"));
  // The same detail under a different kind is unequal: equality covers both kind and detail.
  EXPECT_NE(ImportError::malformedDocument("x"), ImportError::fileUnreadable("x"));
  EXPECT_EQ(ImportError::ocrFoundNoText(), ImportError::ocrFoundNoText());
  EXPECT_NE(ImportError::ocrFoundNoText(), ImportError::scannedPDFNeedsOCR());
}

TEST(ImportErrorTest, IsUserFacingAndCancellationIsNot) {
  try {
    throw ImportError::fileUnreadable("gone");
  } catch (const UserFacingError& e) {
    // Catching by the base type is part of the check; an ImportError not derived from it would
    // escape and fail the test.
    EXPECT_EQ(e.description(), "The file could not be read: gone");
  }
  std::stop_source source;
  // This has to come before request_stop(), because a stop request cannot be withdrawn.
  EXPECT_NO_THROW(throwIfCancelled(source.get_token()));
  source.request_stop();
  EXPECT_THROW(throwIfCancelled(source.get_token()), Cancelled);
  static_assert(!std::is_base_of_v<UserFacingError, Cancelled>);
}

}  // namespace
}  // namespace sorvan
