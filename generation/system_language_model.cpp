/*
 * Supplies the system language model interface on a platform that has none. The platform object
 * reports the model as unavailable yet still hands out working model, session and stream objects,
 * so callers follow the same path as with a real model. The failure surfaces late, as a
 * FoundationError when tokens are counted or the first response snapshot is requested.
 */
#include "generation/system_language_model.h"

#include "core/errors.h"

namespace sorvan {

// Returns string literals, so the pointer outlives the exception. Kind::other, like a value
// outside the enumeration, reaches the general sentence after the switch.
const char* LanguageModelGenerationError::what() const noexcept {
  switch (kind_) {
    case Kind::exceededContextWindowSize: return "The context window size was exceeded.";
    case Kind::assetsUnavailable: return "The model's assets are unavailable.";
    case Kind::guardrailViolation: return "The content was blocked by a guardrail.";
    case Kind::unsupportedLanguageOrLocale: return "The language or locale is not supported.";
    case Kind::rateLimited: return "The model is rate limited.";
    case Kind::concurrentRequests: return "The conversation is already answering another request.";
    case Kind::refusal: return "The model refused the request.";
    case Kind::other: break;
  }
  return "The model failed to generate a response.";
}

FoundationError::FoundationError(std::string domain, std::int64_t code, std::map<std::string, Value> userInfo)
    : domain_(std::move(domain)), code_(code), userInfo_(std::move(userInfo)) {
  // Built from the members because the domain parameter has already been moved from. A domain "X"
  // with code 1 gives "X error 1".
  message_ = domain_ + " error " + std::to_string(code_);
}

// The pointer refers into this error's own map, so it must not be kept after the error is gone; an
// absent key gives null.
const FoundationError::Value* FoundationError::userInfoValue(const std::string& key) const {
  auto it = userInfo_.find(key);
  return it == userInfo_.end() ? nullptr : &it->second;
}

namespace {

// The error every request to the missing model ends with.
constexpr const char* linuxDomain = "SorvanSystemLanguageModel";
constexpr std::int64_t noModelCode = 1;

class NoModelStream final : public ResponseStream {
 public:
  std::optional<ResponseSnapshot> next(std::stop_token stop) override {
    // Checked first, so that a request already stopped ends as cancelled and not as a missing
    // model.
    throwIfCancelled(stop);
    throw FoundationError(linuxDomain, noModelCode);
  }
};

class NoModelSession final : public LanguageModelSession {
 public:
  // Starting a response does not fail and ignores its arguments; the error comes from the stream's
  // first next().
  std::unique_ptr<ResponseStream> streamResponse(const std::string&, const GenerationOptions&) override {
    return std::make_unique<NoModelStream>();
  }
};

class NoModel final : public SystemLanguageModel {
 public:
  // Returns 0 instead of throwing, unlike tokenCount(), so asking for the size needs no error
  // handling.
  std::int64_t contextSize() override { return 0; }
  std::int64_t tokenCount(const std::string&) override { throw FoundationError(linuxDomain, noModelCode); }
  std::unique_ptr<LanguageModelSession> makeSession(const std::optional<std::string>&) override {
    return std::make_unique<NoModelSession>();
  }
};

// Linux has no built-in language model.
class LinuxPlatform final : public SystemLanguageModelPlatform {
 public:
  bool hasBuiltInModel() const override { return false; }
  bool hasTokenQueries() const override { return false; }
  SystemModelAvailability defaultModelAvailability() override {
    return SystemModelAvailability::unavailable(SystemModelUnavailableReason::deviceNotEligible);
  }
  // Gives a real object, not null, whatever the use case or guardrails, so callers can go on to
  // open a session.
  std::shared_ptr<SystemLanguageModel> makeModel(SystemModelUseCase, SystemModelGuardrails) override {
    return std::make_shared<NoModel>();
  }
};

}  // namespace

std::shared_ptr<SystemLanguageModelPlatform> systemLanguageModelPlatform() {
  // One instance serves the whole process; it holds no state, so threads can share it.
  static const std::shared_ptr<SystemLanguageModelPlatform> platform = std::make_shared<LinuxPlatform>();
  return platform;
}

}  // namespace sorvan
