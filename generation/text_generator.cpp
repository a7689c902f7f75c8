#include "generation/text_generator.h"

namespace sorvan {

const std::string& GenerationFailure::declinedWithNoFallbackSentence() {
  static const std::string sentence =
      "Apple Intelligence declined to summarize this document, and no downloadable model is installed "
      "to fall back to. Choose a Gemma model from the model picker to continue.";
  return sentence;
}

GenerationFailure::GenerationFailure(Kind kind, std::string payload)
    : UserFacingError(kind == Kind::declinedWithNoFallback ? declinedWithNoFallbackSentence() : payload),
      kind_(kind),
      payload_(std::move(payload)) {}

}  // namespace sorvan
