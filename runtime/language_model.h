// The seam between the local model runner and the runtime: a model
// configuration, a factory that loads a model through a downloader and a
// tokenizer loader it is given, exclusive operations on a loaded model, input
// preparation from chat messages, streamed generation events and tokenizer
// encoding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "runtime/generate.h"
#include "runtime/sampler.h"

namespace sorvan::runtime {

class Gemma4Model;

// Which model to load. The runner sets only the repository and revision.
struct ModelConfiguration {
  ModelConfiguration() = default;
  explicit ModelConfiguration(std::string repositoryID, std::string revisionName = "main")
      : id(std::move(repositoryID)), revision(std::move(revisionName)) {}

  std::string id;                  // repository identifier "namespace/name"
  std::string revision = "main";
  std::optional<std::string> tokenizerId;  // none: the model repository's own tokenizer
  std::string defaultPrompt;
  std::set<std::string> extraEOSTokens;  // token texts that also end a generation
};

// Byte progress of a download: a report of 1 of 1 marks the end.
struct DownloadProgress {
  int64_t totalUnitCount = 0;
  int64_t completedUnitCount = 0;
};
// Thread-safe callback; may be called from any thread.
using ProgressHandler = std::function<void(const DownloadProgress&)>;

// Fetches a repository's files into a local folder.
class Downloader {
 public:
  virtual ~Downloader() = default;
  // Returns the local folder of the downloaded revision. `patterns` are the
  // file-name patterns the runtime reads; `useLatest` is a hint the program
  // may ignore. Throws the downloader's own errors.
  virtual std::filesystem::path fetchFiles(const std::string& repositoryID,
                                           const std::optional<std::string>& revision,
                                           const std::vector<std::string>& patterns, bool useLatest,
                                           const ProgressHandler& progress) = 0;
};

// Values of chat-template messages and extra template context.
using TemplateValue = std::variant<std::string, bool, int64_t, double>;
using TemplateDictionary = std::map<std::string, TemplateValue>;

// Rendering a chat without a chat template in the model folder.
class MissingChatTemplateError : public UserFacingError {
 public:
  MissingChatTemplateError() : UserFacingError("This model has no chat template.") {}
};

// Turns generated token ids into text pieces as they arrive, holding back
// bytes of a character that is not complete yet. One per generation.
class StreamingDetokenizer {
 public:
  virtual ~StreamingDetokenizer() = default;
  // The new text that `id` completes (possibly empty).
  virtual std::string append(int32_t id) = 0;
  // Whatever is still held back at the end of the generation.
  virtual std::string finish() = 0;
};

// The runtime's tokenizer interface. Implementations must allow concurrent
// const calls.
class Tokenizer {
 public:
  virtual ~Tokenizer() = default;
  virtual std::vector<int32_t> encode(const std::string& text, bool addSpecialTokens) const = 0;
  virtual std::string decode(std::span<const int32_t> ids, bool skipSpecialTokens) const = 0;
  virtual std::optional<int32_t> tokenToId(const std::string& token) const = 0;
  virtual std::optional<std::string> idToToken(int32_t id) const = 0;
  virtual std::optional<std::string> bosToken() const = 0;
  virtual std::optional<std::string> eosToken() const = 0;
  virtual std::optional<std::string> unknownToken() const = 0;
  // Renders messages (dictionaries with "role" and "content") through the
  // model's chat template, with the generation prompt, and encodes the
  // result. Throws MissingChatTemplateError without a template, or the
  // template engine's error.
  virtual std::vector<int32_t> applyChatTemplate(const std::vector<TemplateDictionary>& messages,
                                                 const std::optional<std::vector<TemplateDictionary>>& tools,
                                                 const std::optional<TemplateDictionary>& context) const = 0;
  // A streaming detokenizer; the default decodes the pending segment again
  // on every token and returns the text beyond what it returned before.
  virtual std::unique_ptr<StreamingDetokenizer> makeStreamingDetokenizer() const;
};

// Reads the tokenizer of a local model folder.
class TokenizerLoader {
 public:
  virtual ~TokenizerLoader() = default;
  // Throws the tokenizer library's errors unchanged.
  virtual std::shared_ptr<const Tokenizer> loadTokenizer(const std::filesystem::path& folder) = 0;
};

enum class ChatRole { System, User, Assistant };
struct ChatMessage {
  ChatRole role = ChatRole::User;
  std::string content;
};
// What the caller wants answered: chat messages (no images, videos, audio or
// tools here) and optional extra chat-template context.
struct UserInput {
  std::vector<ChatMessage> messages;
  std::optional<TemplateDictionary> additionalContext;
};
// Model input: the prompt's token ids, and positions where the rendered
// messages part (after the system message, before the last message), where a
// later prompt of the same conversation may part from this one.
struct LMInput {
  std::vector<int32_t> tokens;
  std::vector<int64_t> boundaries;
};

// Turns user input into model input through the chat template.
class InputProcessor {
 public:
  virtual ~InputProcessor() = default;
  // Throws the tokenizer's errors (e.g. MissingChatTemplateError).
  virtual LMInput prepare(const UserInput& input) const = 0;
};

// The processor of text-only chats: messages become {"role", "content"}
// dictionaries rendered by the tokenizer's chat template.
class ChatInputProcessor : public InputProcessor {
 public:
  explicit ChatInputProcessor(std::shared_ptr<const Tokenizer> tokenizer) : tokenizer_(std::move(tokenizer)) {}
  LMInput prepare(const UserInput& input) const override;

 private:
  std::shared_ptr<const Tokenizer> tokenizer_;
};

// Sampling and limits of one generation.
struct GenerateParameters {
  std::optional<int64_t> maxTokens;  // none: until a stop token or the last position
  SamplingSettings sampling;
  std::optional<int64_t> prefillStepSize;  // none: the runtime's own (512)
  // Continue from the caches the model kept of its previous generation where
  // the prompts share their opening (and keep this one's); off: prefill the
  // whole prompt into fresh caches and leave the kept ones as they are.
  bool reusePromptCache = true;
};

// Events of a streamed generation.
struct TextPiece {
  std::string text;
};
struct ToolCall {
  std::string name;
  std::string argumentsJSON;
};
using GenerationEvent = std::variant<TextPiece, CompletionInfo, ToolCall>;

// Everything an operation on a loaded model may use.
struct ModelContext {
  ModelConfiguration configuration;
  std::shared_ptr<Gemma4Model> model;
  std::shared_ptr<const InputProcessor> processor;
  std::shared_ptr<const Tokenizer> tokenizer;
  std::set<int32_t> stopTokenIds;  // config, generation_config, tokenizer and extra EOS ids
  // The caches of the last generation, for the next one to continue from;
  // they go with the context when the model is unloaded or replaced.
  PromptCache promptCache;
};

// A loaded model. perform() runs operations one at a time with exclusive
// access to the context. Thread contract: thread-safe; perform() blocks
// while another operation runs, so a step must not call perform() itself.
// The lock is held for the whole step, the token callbacks of a generation
// included: a callback hands its piece on and returns, and never waits for a
// thread that may itself be waiting in perform().
class ModelContainer {
 public:
  explicit ModelContainer(ModelContext context) : context_(std::move(context)) {}

  // Runs step(context) exclusively and returns its result or rethrows its error.
  template <class Step>
  auto perform(Step&& step) -> decltype(step(std::declval<ModelContext&>())) {
    std::lock_guard lock(mutex_);
    return step(context_);
  }

 private:
  std::mutex mutex_;
  ModelContext context_;
};

// Loads models. Thread contract: thread-safe (it keeps no state between loads).
class ModelFactory {
 public:
  static ModelFactory& shared();

  // File-name patterns a load fetches: weights, configuration, tokenizer and
  // chat template.
  static const std::vector<std::string>& filePatterns();

  // Fetches the configuration's files through `downloader` (which receives
  // `progress`), reads the model and its tokenizer. `threads` 0 means one per
  // processor the process may use (`processors::usable()`). Errors of the
  // downloader and the tokenizer loader pass unchanged; a damaged model
  // throws ModelFileError.
  std::shared_ptr<ModelContainer> load(const ModelConfiguration& configuration, Downloader& downloader,
                                       TokenizerLoader& tokenizerLoader, const ProgressHandler& progress,
                                       size_t threads = 0);

  // The same from a model already opened (tests, benchmarks).
  std::shared_ptr<ModelContainer> wrap(const ModelConfiguration& configuration, std::shared_ptr<Gemma4Model> model,
                                       std::shared_ptr<const Tokenizer> tokenizer);
};

// Streams a generation: a TextPiece whenever the detokenizer has new text,
// then one CompletionInfo. Reuses and refreshes context.promptCache unless
// the parameters turn that off. Calls onEvent on the calling thread. Throws
// Cancelled when `stop` is requested (checked between prefill chunks and
// between tokens), GenerationError for a prompt the model cannot take.
void generate(const LMInput& input, const GenerateParameters& parameters, ModelContext& context,
              std::stop_token stop, const std::function<void(const GenerationEvent&)>& onEvent);

// Tokenizer encoding with the special tokens added.
std::vector<int32_t> encode(const ModelContext& context, const std::string& text);

}  // namespace sorvan::runtime
