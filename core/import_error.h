// The import error: one fixed user-facing sentence per case, used by every
// reader and reused for unreadable models and empty results.
#pragma once

#include <string>

#include "core/errors.h"

namespace sorvan {

class ImportError : public UserFacingError {
 public:
  enum class Kind {
    unsupportedFormat,
    fileUnreadable,
    malformedDocument,
    scannedPDFNeedsOCR,
    ocrFoundNoText,
    unsupportedKindleFormat,
  };

  static ImportError unsupportedFormat(std::string extension) {
    return {Kind::unsupportedFormat, std::move(extension)};
  }
  static ImportError fileUnreadable(std::string detail) {
    return {Kind::fileUnreadable, std::move(detail)};
  }
  static ImportError malformedDocument(std::string detail) {
    return {Kind::malformedDocument, std::move(detail)};
  }
  static ImportError scannedPDFNeedsOCR() { return {Kind::scannedPDFNeedsOCR, {}}; }
  static ImportError ocrFoundNoText() { return {Kind::ocrFoundNoText, {}}; }
  static ImportError unsupportedKindleFormat() { return {Kind::unsupportedKindleFormat, {}}; }

  Kind kind() const { return kind_; }
  // The extension or detail text; empty for the cases without a payload.
  const std::string& payload() const { return payload_; }
  // The user-facing sentence (the same text as what()).
  std::string errorDescription() const { return what(); }

  friend bool operator==(const ImportError& a, const ImportError& b) {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

  static std::string sentence(Kind kind, const std::string& payload);

 private:
  ImportError(Kind kind, std::string payload)
      : UserFacingError(sentence(kind, payload)), kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  std::string payload_;
};

}  // namespace sorvan
