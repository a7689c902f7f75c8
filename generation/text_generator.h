// The text-generation interface: the one way the rest of the system asks a
// language model for anything, with the result and failure values that every
// back end shares.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "generation/model_catalog.h"
#include "generation/progress.h"
#include "library/chat_turn.h"

namespace sorvan {

// What a completion returns. A plain value; never stored.
struct GeneratedResponse {
  // The whole answer as the model produced it.
  std::string text{};
  // Generation speed of this answer; absent when none was measured.
  std::optional<double> tokensPerSecond{};
  // The tier that actually produced the answer (after a fallback, the tier
  // fallen back to).
  std::string producedByTierID{};
};

// Failures of the built-in model and of the fallback between back ends. The
// description is the payload sentence itself, or a fixed sentence for
// declinedWithNoFallback.
class GenerationFailure : public UserFacingError {
 public:
  enum class Kind { systemModelUnavailable, declined, contextOverflow, declinedWithNoFallback };

  static GenerationFailure systemModelUnavailable(std::string sentence) {
    return {Kind::systemModelUnavailable, std::move(sentence)};
  }
  static GenerationFailure declined(std::string reason) { return {Kind::declined, std::move(reason)}; }
  static GenerationFailure contextOverflow(std::string reason) {
    return {Kind::contextOverflow, std::move(reason)};
  }
  static GenerationFailure declinedWithNoFallback() { return {Kind::declinedWithNoFallback, {}}; }

  // The fixed sentence of declinedWithNoFallback.
  static const std::string& declinedWithNoFallbackSentence();

  Kind kind() const { return kind_; }
  // The sentence carried by the first three cases; empty for declinedWithNoFallback.
  const std::string& payload() const { return payload_; }
  // Whether this failure lets the fallback back end retry on a downloaded
  // model: decided on the case alone.
  bool admitsFallback() const { return kind_ != Kind::declinedWithNoFallback; }

  // Same case and, for the first three cases, equal payloads.
  friend bool operator==(const GenerationFailure& a, const GenerationFailure& b) {
    return a.kind_ == b.kind_ && a.payload_ == b.payload_;
  }

 private:
  GenerationFailure(Kind kind, std::string payload);

  Kind kind_;
  std::string payload_{};
};

// What a model wrote, without the bytes and markers that no answer contains:
// C0 control characters other than tab and line feed, DEL, and control-token
// strings ("<unused20>", "<tool_call|>", "<|\"|>", "<end_of_turn>").
// `keepChannelMarkers` leaves the reasoning channel's "<|channel>" and
// "<channel|>" in place for the parser that separates reasoning from the
// answer. Pure; works on pieces of a stream as on whole texts.
std::string withoutControlText(std::string_view text, bool keepChannelMarkers = false);

// Called with each new piece of answer text, in order, on the generating
// thread (never the GUI thread); must return quickly. A caller that updates
// the user interface hops to the main thread itself.
using TokenCallback = std::function<void(const std::string& piece)>;
// Called with download progress; may be called from any thread.
using ProgressCallback = std::function<void(const Progress& progress)>;

// The interface of every text-generation back end.
//
// Thread contract: every operation is a blocking call made from a worker
// thread, never from the GUI thread; a back end keeps its own state safe when
// several callers use it at once. Cancellable operations take a stop_token
// and end with Cancelled (never another error) once a stop is requested.
// Errors pass through unchanged: GenerationFailure, the local runner's load
// and download errors, Cancelled. A failed completion delivers no result;
// pieces already passed to onToken are not withdrawn.
//
// Conformers implement the private virtual operations; callers use the public
// ones, which include the two convenience operations.
class TextGenerator {
 public:
  virtual ~TextGenerator() = default;

  // Makes the tier ready to answer: a downloadable tier is downloaded (progress
  // reported) and loaded; the built-in model only tests its availability.
  // Throws an error whose description is shown to the user, or Cancelled.
  void prepare(const ModelTier& tier, const ProgressCallback& progress, std::stop_token stop = {}) {
    doPrepare(tier, progress, std::move(stop));
  }
  // prepare with a progress callback that does nothing.
  void prepare(const ModelTier& tier, std::stop_token stop = {}) {
    doPrepare(tier, [](const Progress&) {}, std::move(stop));
  }

  // Releases whatever model the back end holds. Never fails.
  void unload() { doUnload(); }

  // The id of the tier whose model is resident right now. A short read that
  // never waits behind a model load and never fails.
  std::optional<std::string> activeTierID() { return doActiveTierID(); }

  // Answers one prompt with at most maxTokens generated tokens. `reasoning`
  // asks a model that supports it to think first. onToken, when set, gets
  // every new piece of answer text in order while the call runs. The text and
  // the pieces are passed through withoutControlText, keeping the reasoning
  // channel's markers for the caller's parser (a model may open a reasoning
  // block even when not asked to).
  GeneratedResponse generate(const std::string& prompt, const ModelTier& tier, std::int64_t maxTokens,
                             bool reasoning, const TokenCallback& onToken, std::stop_token stop = {}) {
    return cleaned(doGenerate(prompt, tier, maxTokens, reasoning, cleaning(onToken, true), std::move(stop)), true);
  }
  // generate without a token callback; never calls one. Every pipeline call
  // goes through this.
  GeneratedResponse generate(const std::string& prompt, const ModelTier& tier, std::int64_t maxTokens,
                             bool reasoning, std::stop_token stop = {}) {
    return cleaned(doGenerate(prompt, tier, maxTokens, reasoning, TokenCallback(), std::move(stop)), true);
  }

  // Answers a conversation: `system` is the system prompt, `turns` the messages
  // in order, the last being the new question. Only role and text are sent.
  // The answer and its pieces are passed through withoutControlText.
  GeneratedResponse chat(const std::string& system, const std::vector<ChatTurn>& turns,
                         const ModelTier& tier, std::int64_t maxTokens, const TokenCallback& onToken,
                         std::stop_token stop = {}) {
    return cleaned(doChat(system, turns, tier, maxTokens, cleaning(onToken, false), std::move(stop)), false);
  }

  // Token counts of many texts under the tier's tokenizer, in the same shape
  // as the input (one count per text, batches in order). Throws on failure.
  std::vector<std::vector<std::int64_t>> countTokens(const std::vector<std::vector<std::string>>& batches,
                                                     const ModelTier& tier) {
    return doCountTokens(batches, tier);
  }

  // The context window, in tokens, to plan prompts against. Never fails.
  std::int64_t contextTokens(const ModelTier& tier) { return doContextTokens(tier); }

 private:
  static GeneratedResponse cleaned(GeneratedResponse response, bool keepChannelMarkers) {
    response.text = withoutControlText(response.text, keepChannelMarkers);
    return response;
  }
  // onToken behind the same cleaning; empty pieces are not passed on.
  static TokenCallback cleaning(const TokenCallback& onToken, bool keepChannelMarkers) {
    if (!onToken) return {};
    return [&onToken, keepChannelMarkers](const std::string& piece) {
      std::string clean = withoutControlText(piece, keepChannelMarkers);
      if (!clean.empty()) onToken(clean);
    };
  }

  virtual void doPrepare(const ModelTier& tier, const ProgressCallback& progress, std::stop_token stop) = 0;
  virtual void doUnload() = 0;
  virtual std::optional<std::string> doActiveTierID() = 0;
  virtual GeneratedResponse doGenerate(const std::string& prompt, const ModelTier& tier,
                                       std::int64_t maxTokens, bool reasoning, const TokenCallback& onToken,
                                       std::stop_token stop) = 0;
  virtual GeneratedResponse doChat(const std::string& system, const std::vector<ChatTurn>& turns,
                                   const ModelTier& tier, std::int64_t maxTokens,
                                   const TokenCallback& onToken, std::stop_token stop) = 0;
  virtual std::vector<std::vector<std::int64_t>> doCountTokens(
      const std::vector<std::vector<std::string>>& batches, const ModelTier& tier) = 0;
  virtual std::int64_t doContextTokens(const ModelTier& tier) = 0;
};

}  // namespace sorvan
