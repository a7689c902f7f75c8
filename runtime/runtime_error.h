// The error type of the model runtime: damaged, hostile or unsupported model
// files and configurations.
#pragma once

#include <string>

#include "core/errors.h"

namespace sorvan::runtime {

// Raised by the safetensors reader, the configuration readers and the weight
// lookup. what() is one complete sentence naming the problem; it never
// contains file contents beyond short names.
class ModelFileError : public UserFacingError {
 public:
  explicit ModelFileError(const std::string& sentence) : UserFacingError(sentence) {}
};

}  // namespace sorvan::runtime
