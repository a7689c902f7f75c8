// A small layer over the operating system's built-in language model: whether
// it can be used and why not, the shared model handle with its context size
// and token counts, conversations with instructions that stream whole-content
// snapshots under generation options, and the errors those raise. The built-in
// model back end talks to the model only through this layer; Linux has no such
// model, and tests drive the back end through a scripted implementation.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace sorvan {

// Why the built-in model cannot be used right now.
enum class SystemModelUnavailableReason { deviceNotEligible, appleIntelligenceNotEnabled, modelNotReady, other };

// The availability of the built-in model: available, or unavailable for a reason.
struct SystemModelAvailability {
  // Absent when the model is available.
  std::optional<SystemModelUnavailableReason> unavailableReason{};

  bool isAvailable() const { return !unavailableReason.has_value(); }
  static SystemModelAvailability available() { return {}; }
  static SystemModelAvailability unavailable(SystemModelUnavailableReason reason) { return {reason}; }

  friend bool operator==(const SystemModelAvailability&, const SystemModelAvailability&) = default;
};

// What the model handle is made for.
enum class SystemModelUseCase { general };
// How strictly the model's guardrails treat the content it is given.
enum class SystemModelGuardrails { standard, permissiveContentTransformations };
// How the model picks tokens; absent in the options means the model's default.
enum class SamplingMode { greedy, random };

// The options of one streamed response.
struct GenerationOptions {
  std::optional<SamplingMode> sampling{};
  std::optional<double> temperature{};
  std::optional<std::int64_t> maximumResponseTokens{};

  friend bool operator==(const GenerationOptions&, const GenerationOptions&) = default;
};

// An error the model raises while generating. Not a user-facing error: the
// back end turns every case into a sentence of its own.
class LanguageModelGenerationError : public std::exception {
 public:
  // `other` stands for any case this program does not tell apart.
  enum class Kind {
    exceededContextWindowSize,
    assetsUnavailable,
    guardrailViolation,
    unsupportedLanguageOrLocale,
    rateLimited,
    concurrentRequests,
    refusal,
    other
  };

  explicit LanguageModelGenerationError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  const char* what() const noexcept override;

 private:
  Kind kind_;
};

// An error object of the system's error model: a domain, a code and user
// information, which may hold further errors (one underlying error, or a list
// of them). Immutable after construction; freely shared between threads.
class FoundationError : public std::exception {
 public:
  using Pointer = std::shared_ptr<const FoundationError>;
  // A value of the user information: a text, a number, an error or a list of errors.
  using Value = std::variant<std::string, std::int64_t, Pointer, std::vector<Pointer>>;

  // The key of the one underlying error.
  static constexpr const char* underlyingErrorKey = "NSUnderlyingErrorKey";
  // The key of a list of underlying errors.
  static constexpr const char* multipleUnderlyingErrorsKey = "NSMultipleUnderlyingErrorsKey";

  FoundationError(std::string domain, std::int64_t code, std::map<std::string, Value> userInfo = {});

  const std::string& domain() const { return domain_; }
  std::int64_t code() const { return code_; }
  const std::map<std::string, Value>& userInfo() const { return userInfo_; }
  // The value under `key`, or null when there is none.
  const Value* userInfoValue(const std::string& key) const;
  // "<domain> error <code>", for diagnostics only.
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string domain_;
  std::int64_t code_;
  std::map<std::string, Value> userInfo_;
  std::string message_;
};

// One step of a streamed response: the whole content generated so far.
struct ResponseSnapshot {
  std::string content{};
};

// A response being streamed. Used by one thread at a time.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Blocks until the next snapshot and returns it; absent when the response is
  // complete. Throws LanguageModelGenerationError, FoundationError or another
  // error when generation fails, and Cancelled when `stop` is requested while
  // it waits.
  virtual std::optional<ResponseSnapshot> next(std::stop_token stop) = 0;
};

// One conversation with the model. Used by one request at a time; every
// response is generated in the context of the conversation's instructions.
class LanguageModelSession {
 public:
  virtual ~LanguageModelSession() = default;
  // Starts a streamed response to `prompt`. Errors are raised by the stream.
  virtual std::unique_ptr<ResponseStream> streamResponse(const std::string& prompt,
                                                         const GenerationOptions& options) = 0;
};

// A handle on the built-in model. Thread-safe.
class SystemLanguageModel {
 public:
  virtual ~SystemLanguageModel() = default;
  // The context window in tokens; 0 or less when the model reports none. Only
  // meaningful where the platform has token queries.
  virtual std::int64_t contextSize() = 0;
  // The number of tokens of a prompt text. Blocks; throws any error when the
  // model cannot count. Only meaningful where the platform has token queries.
  virtual std::int64_t tokenCount(const std::string& text) = 0;
  // A new conversation, with instructions when given.
  virtual std::unique_ptr<LanguageModelSession> makeSession(const std::optional<std::string>& instructions) = 0;
};

// The system's built-in model as a whole. Thread-safe.
class SystemLanguageModelPlatform {
 public:
  virtual ~SystemLanguageModelPlatform() = default;
  // Whether the system has a built-in model at all; false on systems too old
  // for one, and on Linux.
  virtual bool hasBuiltInModel() const = 0;
  // Whether the model reports its context size and counts tokens.
  virtual bool hasTokenQueries() const = 0;
  // The availability of the system's default model.
  virtual SystemModelAvailability defaultModelAvailability() = 0;
  // A new handle on the model for the given use and guardrails.
  virtual std::shared_ptr<SystemLanguageModel> makeModel(SystemModelUseCase useCase,
                                                         SystemModelGuardrails guardrails) = 0;
};

// The platform of this system. On Linux it has no built-in model: the model
// reports itself unavailable, counts nothing, and every response fails with a
// FoundationError. Lives for the whole process.
std::shared_ptr<SystemLanguageModelPlatform> systemLanguageModelPlatform();

}  // namespace sorvan
