/*
 * Answers generation, chat and token-count requests through the operating system's built-in
 * language model. A request flattens its turns into one prompt, opens one session and passes
 * through three layers: a retry loop, an error converter and a single streamed attempt. The
 * converter lets only busy errors and cancellation out unconverted, and the retry loop relies on
 * that to decide whether to wait. Requests share the lazily made model handle and the cached
 * context size; session and received text belong to one request. Token counting runs on several
 * threads and falls back to an estimate wherever the model gives no count.
 */
#include "generation/builtin_model_backend.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/text.h"

namespace sorvan {

namespace {

// Reasons given before a request runs. The downloading sentence is also used when a running
// request fails because the model's assets are unavailable.
constexpr const char* newerSystemSentence = "Apple Intelligence requires a newer version of macOS.";
constexpr const char* notEligibleSentence = "This Mac doesn't support Apple Intelligence.";
constexpr const char* turnedOffSentence = "Apple Intelligence is turned off in System Settings.";
constexpr const char* downloadingSentence = "Apple Intelligence is still downloading its model.";
constexpr const char* notAvailableSentence = "Apple Intelligence isn't available right now.";

constexpr const char* contextOverflowSentence = "The passage is longer than Apple Intelligence can read at once.";
constexpr const char* guardrailSentence = "Apple Intelligence declined this content.";
constexpr const char* languageSentence = "Apple Intelligence doesn't support this document's language.";
constexpr const char* rateLimitedSentence = "Apple Intelligence is rate limited right now.";
constexpr const char* refusalSentence = "Apple Intelligence refused this request.";
constexpr const char* couldNotCompleteSentence = "Apple Intelligence couldn't complete this request.";
constexpr const char* busySentence =
    "Apple Intelligence is busy right now. Keep Sorvan in the foreground and try again in a moment.";

// The busy error of the system's model manager.
constexpr const char* busyDomainPart = "ModelManagerError";
constexpr std::int64_t busyCode = 1013;

constexpr double answerTemperature = 0.3;

}  // namespace

// ---------------------------------------------------------------- availability

namespace AppleIntelligence {

bool isAvailable(SystemLanguageModelPlatform& platform) {
  return platform.hasBuiltInModel() && platform.defaultModelAvailability().isAvailable();
}

// Tests for the model's existence first, so the platform is asked about its default model only
// where there is one. Reasons without a sentence of their own leave the switch and get the general
// one.
std::optional<std::string> unavailableReason(SystemLanguageModelPlatform& platform) {
  if (!platform.hasBuiltInModel()) return newerSystemSentence;
  auto availability = platform.defaultModelAvailability();
  if (!availability.unavailableReason) return std::nullopt;
  switch (*availability.unavailableReason) {
    case SystemModelUnavailableReason::deviceNotEligible: return notEligibleSentence;
    case SystemModelUnavailableReason::appleIntelligenceNotEnabled: return turnedOffSentence;
    case SystemModelUnavailableReason::modelNotReady: return downloadingSentence;
    case SystemModelUnavailableReason::other: break;
  }
  return notAvailableSentence;
}

bool isAvailable() { return isAvailable(*systemLanguageModelPlatform()); }

std::optional<std::string> unavailableReason() { return unavailableReason(*systemLanguageModelPlatform()); }

}  // namespace AppleIntelligence

// ---------------------------------------------------------------- helpers

const std::string& AppleIntelligenceGenerator::tierID() {
  static const std::string id = "apple-intelligence";
  return id;
}

// Turns of user "Hi", assistant "Hello" and user "Why?" become "User: Hi", a blank line,
// "Assistant: Hello", a blank line, then "Why?". An empty list must return early because back()
// needs an element.
std::string AppleIntelligenceGenerator::chatPrompt(const std::vector<ChatTurn>& turns) {
  std::string prompt;
  if (turns.empty()) return prompt;
  for (std::size_t i = 0; i + 1 < turns.size(); ++i) {
    prompt += turns[i].role == ChatTurn::Role::user ? "User: " : "Assistant: ";
    prompt += turns[i].text;
    prompt += "\n\n";
  }
  prompt += turns.back().text;
  return prompt;
}

// Context overflow and missing assets keep their own failure cases, so callers can tell them from
// a refusal; the remaining kinds become declined and differ only in their sentence. Concurrent
// requests share the general sentence.
GenerationFailure AppleIntelligenceGenerator::failure(const LanguageModelGenerationError& error) {
  using Kind = LanguageModelGenerationError::Kind;
  switch (error.kind()) {
    case Kind::exceededContextWindowSize: return GenerationFailure::contextOverflow(contextOverflowSentence);
    case Kind::assetsUnavailable: return GenerationFailure::systemModelUnavailable(downloadingSentence);
    case Kind::guardrailViolation: return GenerationFailure::declined(guardrailSentence);
    case Kind::unsupportedLanguageOrLocale: return GenerationFailure::declined(languageSentence);
    case Kind::rateLimited: return GenerationFailure::declined(rateLimitedSentence);
    case Kind::refusal: return GenerationFailure::declined(refusalSentence);
    case Kind::concurrentRequests:
    case Kind::other: break;
  }
  return GenerationFailure::declined(couldNotCompleteSentence);
}

// Walks the tree of nested errors with an explicit stack instead of recursion. The stack holds
// borrowed pointers, so the outermost error must stay alive during the call.
bool AppleIntelligenceGenerator::isBusy(const FoundationError& error) {
  std::vector<const FoundationError*> work{&error};
  while (!work.empty()) {
    const FoundationError* current = work.back();
    work.pop_back();
    // Both parts must match: the domain by substring, the code exactly. Code 1013 under a domain
    // that lacks the name, or another code under that domain, doesn't count as busy.
    if (current->domain().find(busyDomainPart) != std::string::npos && current->code() == busyCode) return true;
    if (const auto* value = current->userInfoValue(FoundationError::multipleUnderlyingErrorsKey)) {
      if (const auto* list = std::get_if<std::vector<FoundationError::Pointer>>(value)) {
        for (const auto& nested : *list) {
          if (nested) work.push_back(nested.get());
        }
      }
    }
    if (const auto* value = current->userInfoValue(FoundationError::underlyingErrorKey)) {
      if (const auto* nested = std::get_if<FoundationError::Pointer>(value); nested && *nested) {
        work.push_back(nested->get());
      }
    }
  }
  return false;
}

// Rethrowing is how the stored exception's type is recovered. A null pointer, or an exception that
// isn't a FoundationError, counts as not busy.
bool AppleIntelligenceGenerator::isBusy(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const FoundationError& foundationError) {
    return isBusy(foundationError);
  } catch (...) {
    return false;
  }
}

// Counts graphemes, not bytes, so accented letters don't inflate the estimate. Empty text and 3
// characters give 1, 11 characters give 2.
std::int64_t AppleIntelligenceGenerator::estimatedTokens(const std::string& text) {
  auto characters = static_cast<std::int64_t>(text::graphemeCount(text));
  return characters < 4 ? 1 : characters / 4;
}

// ---------------------------------------------------------------- generator

std::shared_ptr<AppleIntelligenceGenerator> makeAppleIntelligenceGeneratorIfSupported(
    std::shared_ptr<SystemLanguageModelPlatform> platform) {
  if (!platform->hasBuiltInModel()) return nullptr;
  return std::make_shared<AppleIntelligenceGenerator>(std::move(platform));
}

AppleIntelligenceGenerator::AppleIntelligenceGenerator(std::shared_ptr<SystemLanguageModelPlatform> platform,
                                                       const Clock& clock,
                                                       std::shared_ptr<ContinuousSleeper> sleeper)
    : platform_(std::move(platform)), clock_(clock), sleeper_(std::move(sleeper)) {
  // Built from the stored clock reference, so the waits and the attempt timings follow the same
  // clock.
  if (!sleeper_) sleeper_ = std::make_shared<SystemContinuousSleeper>(clock_);
}

// Concurrent first callers block until the handle is stored, which makes the later unlocked reads
// sound. If makeModel throws, the flag stays unset and the next call tries again.
SystemLanguageModel& AppleIntelligenceGenerator::sharedModel() {
  std::call_once(modelOnce_, [&] {
    model_ = platform_->makeModel(SystemModelUseCase::general,
                                  SystemModelGuardrails::permissiveContentTransformations);
  });
  return *model_;
}

void AppleIntelligenceGenerator::doPrepare(const ModelTier&, const ProgressCallback&, std::stop_token) {
  if (auto reason = AppleIntelligence::unavailableReason(*platform_)) {
    throw GenerationFailure::systemModelUnavailable(*reason);
  }
}

// Asks the platform anew on each call, so a change in availability shows without a new generator.
std::optional<std::string> AppleIntelligenceGenerator::doActiveTierID() {
  if (AppleIntelligence::isAvailable(*platform_)) return tierID();
  return std::nullopt;
}

GeneratedResponse AppleIntelligenceGenerator::doGenerate(const std::string& prompt, const ModelTier&,
                                                         std::int64_t maxTokens, bool,
                                                         const TokenCallback& onToken, std::stop_token stop) {
  return answerWithRetries(std::nullopt, prompt, maxTokens, onToken, stop);
}

GeneratedResponse AppleIntelligenceGenerator::doChat(const std::string& system,
                                                     const std::vector<ChatTurn>& turns, const ModelTier&,
                                                     std::int64_t maxTokens, const TokenCallback& onToken,
                                                     std::stop_token stop) {
  // The session is new for each request and knows no earlier turns, so the history has to travel
  // inside the prompt.
  return answerWithRetries(system, chatPrompt(turns), maxTokens, onToken, stop);
}

// With waits of 2, 5, 12 and 30 seconds there are at most five attempts and 49 seconds of waiting.
// Converted failures and cancellation end the loop at once.
GeneratedResponse AppleIntelligenceGenerator::answerWithRetries(const std::optional<std::string>& instructions,
                                                                const std::string& prompt,
                                                                std::int64_t maxTokens,
                                                                const TokenCallback& onToken,
                                                                const std::stop_token& stop) {
  // One conversation per request, reused by every attempt.
  auto session = sharedModel().makeSession(instructions);
  for (std::size_t waits = 0;; ++waits) {
    try {
      return streamAnswer(*session, prompt, maxTokens, onToken, stop);
    } catch (const GenerationFailure&) {
      throw;
    } catch (const Cancelled&) {
      throw;
    } catch (...) {
      if (!isBusy(std::current_exception())) throw;
    }
    // Tested before the delay is looked up: after the fourth wait, waits is 4 and would index past
    // the end of the array.
    if (waits == busyRetryDelays.size()) throw GenerationFailure::declined(busySentence);
    sleeper_->sleep(busyRetryDelays[waits], stop);
  }
}

// Handler order matters: a LanguageModelGenerationError gets its own sentence before any busy
// test, so it is not retried.
GeneratedResponse AppleIntelligenceGenerator::streamAnswer(LanguageModelSession& session,
                                                           const std::string& prompt, std::int64_t maxTokens,
                                                           const TokenCallback& onToken,
                                                           const std::stop_token& stop) {
  try {
    return streamOnce(session, prompt, maxTokens, onToken, stop);
  } catch (const LanguageModelGenerationError& error) {
    throw failure(error);
  } catch (const Cancelled&) {
    throw Cancelled();
  } catch (...) {
    // A bare throw keeps the original exception, which answerWithRetries examines again to choose
    // a retry.
    if (isBusy(std::current_exception())) throw;
    throw GenerationFailure::declined(couldNotCompleteSentence);
  }
}

// Each snapshot holds the whole answer so far, while onToken expects only the new part, so the
// difference is worked out here. After "Hel", the snapshot "Hello" delivers "lo".
GeneratedResponse AppleIntelligenceGenerator::streamOnce(LanguageModelSession& session,
                                                         const std::string& prompt, std::int64_t maxTokens,
                                                         const TokenCallback& onToken,
                                                         const std::stop_token& stop) {
  const auto start = clock_.wallNow();
  GenerationOptions options;
  options.temperature = answerTemperature;
  options.maximumResponseTokens = maxTokens;
  auto stream = session.streamResponse(prompt, options);

  std::string received;
  std::size_t receivedCharacters = 0;
  while (auto snapshot = stream->next(stop)) {
    throwIfCancelled(stop);
    std::size_t characters = text::graphemeCount(snapshot->content);
    // A snapshot that is no longer than the last sends nothing, yet still replaces the received
    // text, so the response carries the final snapshot.
    if (characters > receivedCharacters && onToken) {
      // Turns a grapheme count into a byte offset, since substr counts bytes. If one two-byte "é"
      // was already sent, the cut is 2, not 1.
      std::size_t cut = text::graphemePrefix(snapshot->content, receivedCharacters).size();
      onToken(snapshot->content.substr(cut));
    }
    received = std::move(snapshot->content);
    receivedCharacters = characters;
  }
  // The stream may also end because of the stop request; this check keeps a partial answer from
  // being returned as complete.
  throwIfCancelled(stop);

  const double elapsed = std::chrono::duration<double>(clock_.wallNow() - start).count();
  GeneratedResponse response;
  // The wall clock can stand still or step back, so a rate is set only for a positive time. 400
  // characters in 5 seconds give 100 tokens, or 20 per second. This must precede the move of the
  // received text.
  if (elapsed > 0) response.tokensPerSecond = static_cast<double>(estimatedTokens(received)) / elapsed;
  response.text = std::move(received);
  response.producedByTierID = tierID();
  return response;
}

// ---------------------------------------------------------------- token counts

std::vector<std::vector<std::int64_t>> AppleIntelligenceGenerator::doCountTokens(
    const std::vector<std::vector<std::string>>& batches, const ModelTier&) {
  std::vector<std::vector<std::int64_t>> result;
  result.reserve(batches.size());
  if (!platform_->hasTokenQueries()) {
    for (const auto& batch : batches) {
      auto& counts = result.emplace_back();
      counts.reserve(batch.size());
      for (const auto& text : batch) counts.push_back(estimatedTokens(text));
    }
    return result;
  }

  // Flattening lets the workers share texts across batches, so many small batches still run in
  // parallel.
  std::vector<std::string> flat;
  for (const auto& batch : batches) flat.insert(flat.end(), batch.begin(), batch.end());
  // countConcurrently needs at least one text, because it subtracts one from its unsigned worker
  // count.
  auto counts = flat.empty() ? std::vector<std::int64_t>{} : countConcurrently(flat);

  std::size_t next = 0;
  for (const auto& batch : batches) {
    // Cuts the flat counts back into the caller's shape. Batches of 2, 0 and 3 texts take the
    // ranges 0 to 2, 2 to 2 and 2 to 5, so empty batches keep their place.
    result.emplace_back(counts.begin() + static_cast<std::ptrdiff_t>(next),
                        counts.begin() + static_cast<std::ptrdiff_t>(next + batch.size()));
    next += batch.size();
  }
  return result;
}

std::vector<std::int64_t> AppleIntelligenceGenerator::countConcurrently(const std::vector<std::string>& texts) {
  SystemLanguageModel& model = sharedModel();
  std::vector<std::int64_t> counts(texts.size(), 0);
  std::atomic<std::size_t> nextIndex{0};
  // Each worker takes the next uncounted text until none remain; a count that
  // fails for any reason becomes the estimate.
  auto work = [&] {
    // The atomic increment hands each index to one worker, so no two threads write the same slot
    // and counts needs no lock.
    for (std::size_t i = nextIndex++; i < texts.size(); i = nextIndex++) {
      try {
        counts[i] = model.tokenCount(texts[i]);
      } catch (...) {
        counts[i] = estimatedTokens(texts[i]);
      }
    }
  };
  // The calling thread is one of the workers: 3 texts use two helpers, 20 texts use seven.
  const std::size_t workers = std::min(texts.size(), maxConcurrentTokenCounts);
  {
    // The inner block makes the jthread destructors join before counts is returned; the helpers
    // hold references to this function's locals.
    std::vector<std::jthread> helpers;
    helpers.reserve(workers - 1);
    for (std::size_t i = 1; i < workers; ++i) helpers.emplace_back(work);
    work();
  }
  return counts;
}

// ---------------------------------------------------------------- context size

std::int64_t AppleIntelligenceGenerator::doContextTokens(const ModelTier&) {
  {
    // The lock is released before the model is asked, so callers arriving together may each query
    // it.
    std::lock_guard lock(contextMutex_);
    if (cachedContextTokens_) return *cachedContextTokens_;
  }
  std::int64_t tokens = defaultContextTokens;
  if (platform_->hasTokenQueries()) {
    std::int64_t size = sharedModel().contextSize();
    // A size of zero or less counts as unreported and leaves the default of 4096, which is then
    // cached like a reported size.
    if (size > 0) tokens = size;
  }
  std::lock_guard lock(contextMutex_);
  // The first value stored stays, so every caller sees the same number.
  if (!cachedContextTokens_) cachedContextTokens_ = tokens;
  return *cachedContextTokens_;
}

}  // namespace sorvan
