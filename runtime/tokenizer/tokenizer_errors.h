// Errors of the tokenizer, the chat-template renderer and the template loader.
#pragma once

#include <string>

#include "core/errors.h"

namespace sorvan {

// A tokenizer.json or tokenizer_config.json that cannot be read, is malformed
// or uses a feature this tokenizer does not implement.
class TokenizerError : public UserFacingError {
 public:
  explicit TokenizerError(const std::string& detail)
      : UserFacingError("The model's tokenizer could not be used: " + detail + ".") {}
};

// A chat template that cannot be parsed or fails while rendering (including a
// template's own raise_exception and the renderer's resource limits).
class ChatTemplateError : public UserFacingError {
 public:
  explicit ChatTemplateError(const std::string& detail)
      : UserFacingError("The model's chat template failed: " + detail +
                        (detail.ends_with(".") || detail.ends_with("!") || detail.ends_with("?") ? "" : ".")) {}
};

// The model folder has no chat template at all.
class MissingChatTemplateError : public UserFacingError {
 public:
  MissingChatTemplateError()
      : UserFacingError("The model has no chat template, so prompts cannot be formatted for it.") {}
};

}  // namespace sorvan
