/*
 * Turns a kind of import failure and its payload into the finished sentence that becomes the
 * exception's text.
 */
#include "core/import_error.h"

namespace sorvan {

// The constructor calls this before the members are set, so it must work from its arguments alone.
// Only the first three kinds use the payload.
std::string ImportError::sentence(Kind kind, const std::string& payload) {
  switch (kind) {
    case Kind::unsupportedFormat:
      return "Unsupported file type: ." + payload + ". Sorvan can read PDF, EPUB, and MOBI files.";
    case Kind::fileUnreadable:
      return "The file could not be read: " + payload;
    case Kind::malformedDocument:
      return "The document appears to be damaged or malformed: " + payload;
    case Kind::scannedPDFNeedsOCR:
      return "This PDF has no text layer \u2014 it looks like a scanned document. "
             "Text recognition (OCR) is required to summarize it.";
    case Kind::ocrFoundNoText:
      return "Text recognition didn't find enough readable text in this PDF. "
             "It may be blank, handwritten, or too low-resolution.";
    case Kind::unsupportedKindleFormat:
      return "This file uses a newer Kindle format (KF8/AZW3) that isn't supported yet. "
             "Converting it to EPUB with Calibre will work.";
  }
  // Reached only by a value outside the enumeration, since each named kind returns above.
  return {};
}

}  // namespace sorvan
