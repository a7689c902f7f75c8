// A scripted TextGenerator for tests: answers chosen by call order or by
// prompt content, failures injected at a given call, streamed pieces, calls
// held until released or cancelled, and a record of every call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "generation/text_generator.h"

namespace sorvan::testing {

// What one completion call does.
struct ScriptedReply {
  // The answer text returned on success.
  std::string text{};
  // Pieces passed to onToken, in order; when empty the text is streamed in
  // word-sized pieces (whose concatenation is the text).
  std::vector<std::string> pieces{};
  // When set, thrown after the pieces have been streamed (a failed
  // completion keeps the pieces already delivered).
  std::exception_ptr error{};
  std::optional<double> tokensPerSecond{};
  // Defaults to the requested tier's id.
  std::optional<std::string> producedByTierID{};

  static ScriptedReply answer(std::string text) { return ScriptedReply{std::move(text), {}, {}, {}, {}}; }
  template <class E>
  static ScriptedReply failure(E error) {
    ScriptedReply reply;
    reply.error = std::make_exception_ptr(std::move(error));
    return reply;
  }
};

// Thread-safe: any number of threads may call it at once. Completion calls
// (generate and chat) are numbered from 1 in the order they start.
class ScriptedTextGenerator : public TextGenerator {
 public:
  enum class CallKind { prepare, unload, activeTierID, generate, chat, countTokens, contextTokens };

  // One recorded call with its arguments.
  struct Call {
    CallKind kind = CallKind::generate;
    std::string tierID{};
    std::string prompt{};  // generate
    std::string system{};  // chat
    std::vector<ChatTurn> turns{};  // chat
    std::int64_t maxTokens = 0;
    bool reasoning = false;
    bool hadTokenCallback = false;
    std::vector<std::vector<std::string>> batches{};  // countTokens
    // 1-based number among completion calls; 0 for other calls.
    int completionNumber = 0;
  };

  ScriptedTextGenerator();

  // --- Answers. Precedence: reply for the call number, first matching rule,
  // queued reply, default reply.
  void replyAtCall(int completionNumber, ScriptedReply reply);
  template <class E>
  void failAtCall(int completionNumber, E error) {
    replyAtCall(completionNumber, ScriptedReply::failure(std::move(error)));
  }
  // Answers every completion whose request text (the prompt, or the system
  // prompt and every turn's text) contains `needle`.
  void replyWhenContains(std::string needle, ScriptedReply reply);
  // Answers every completion whose prompt (or system prompt) starts with `prefix`.
  void replyWhenStartsWith(std::string prefix, ScriptedReply reply);
  // Answers the next completion that no call number or rule claimed.
  void enqueueReply(ScriptedReply reply);
  // Reply used when nothing else applies (default: the empty answer).
  void setDefaultReply(ScriptedReply reply);

  // --- Holding. The given completion call stops after delivering
  // `afterPieces` pieces until release() or its stop request (-> Cancelled).
  void holdAtCall(int completionNumber, std::size_t afterPieces = 0);
  // Blocks until a held call is waiting; true when one is (false on timeout).
  bool waitUntilHeld(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Lets every held call continue.
  void release();

  // --- Other operations.
  // Token counter for countTokens (default: number of bytes, rounded up, / 4).
  void setTokenCounter(std::function<std::int64_t(const std::string&)> counter);
  void setCountTokensError(std::exception_ptr error);
  // Context size (default: the tier's usableContextTokens).
  void setContextTokens(std::optional<std::int64_t> tokens);
  // Progress reports made by prepare, and an optional failure after them.
  void setPrepareProgress(std::vector<Progress> reports);
  void setPrepareError(std::exception_ptr error);
  // prepare and every completion make their tier active; unload clears it.
  void setActiveTierID(std::optional<std::string> id);

  // --- Record.
  std::vector<Call> calls() const;
  std::vector<Call> completionCalls() const;
  int completionCount() const;

 private:
  struct Rule {
    bool prefix;
    std::string needle;
    ScriptedReply reply;
  };

  void doPrepare(const ModelTier& tier, const ProgressCallback& progress, std::stop_token stop) override;
  void doUnload() override;
  std::optional<std::string> doActiveTierID() override;
  GeneratedResponse doGenerate(const std::string& prompt, const ModelTier& tier, std::int64_t maxTokens,
                               bool reasoning, const TokenCallback& onToken, std::stop_token stop) override;
  GeneratedResponse doChat(const std::string& system, const std::vector<ChatTurn>& turns,
                           const ModelTier& tier, std::int64_t maxTokens, const TokenCallback& onToken,
                           std::stop_token stop) override;
  std::vector<std::vector<std::int64_t>> doCountTokens(const std::vector<std::vector<std::string>>& batches,
                                                       const ModelTier& tier) override;
  std::int64_t doContextTokens(const ModelTier& tier) override;

  // Records a completion call and picks its reply.
  // Returns the call's completion number with its reply.
  std::pair<int, ScriptedReply> startCompletion(Call call, const std::string& requestText,
                                                const std::string& head);
  GeneratedResponse runCompletion(int number, ScriptedReply reply, const ModelTier& tier,
                                  const TokenCallback& onToken, const std::stop_token& stop);
  void holdIfAsked(int number, std::size_t delivered, const std::stop_token& stop);
  void record(Call call);

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Call> calls_;
  int completions_ = 0;
  std::map<int, ScriptedReply> byCall_;
  std::vector<Rule> rules_;
  std::vector<ScriptedReply> queue_;
  ScriptedReply defaultReply_;
  std::map<int, std::size_t> holds_;
  int heldCount_ = 0;
  std::uint64_t releaseGeneration_ = 0;
  std::function<std::int64_t(const std::string&)> counter_;
  std::exception_ptr countError_;
  std::optional<std::int64_t> contextTokens_;
  std::vector<Progress> prepareProgress_;
  std::exception_ptr prepareError_;
  std::optional<std::string> activeTierID_;
};

}  // namespace sorvan::testing
