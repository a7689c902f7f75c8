/*
 * Answers text generation calls from a script and records them for a test to check. doGenerate and
 * doChat both go through startCompletion, which numbers the call and picks its reply, and then
 * runCompletion, which streams the pieces, waits at a hold, and throws or returns. One mutex
 * guards the script, the record and the hold state; it is not recursive, so record(),
 * setActiveTierID() and holdIfAsked() must be called without it. Callbacks and token counters run
 * with it released.
 */
#include "tests/support/scripted_text_generator.h"

namespace sorvan::testing {

namespace {

// Splits after each run of spaces or line feeds, so that the pieces
// concatenate to the text. Splits only at ASCII bytes, so UTF-8 stays whole.
std::vector<std::string> wordPieces(const std::string& text) {
  std::vector<std::string> pieces;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    current.push_back(text[i]);
    bool blank = text[i] == ' ' || text[i] == '\n';
    bool nextBlank = i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\n');
    // Only the last blank of a run closes a piece: "Hi  there\nyou" becomes "Hi  ", "there\n" and
    // "you".
    if (blank && !nextBlank) {
      pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next piece.
      current.clear();
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  return pieces;
}

}  // namespace

// The added 3 makes the division round up: 4 bytes count as 1, 5 as 2, and none as 0.
ScriptedTextGenerator::ScriptedTextGenerator()
    : counter_([](const std::string& s) { return static_cast<std::int64_t>((s.size() + 3) / 4); }) {}

// Numbers count from the first completion on this object, so a reply set for a number that has
// already started is never used. Setting the same number again replaces the reply.
void ScriptedTextGenerator::replyAtCall(int completionNumber, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  byCall_[completionNumber] = std::move(reply);
}

void ScriptedTextGenerator::replyWhenContains(std::string needle, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{false, std::move(needle), std::move(reply)});
}

// Shares one list with replyWhenContains, so the matching rule added first wins, whichever kind it
// is.
void ScriptedTextGenerator::replyWhenStartsWith(std::string prefix, ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{true, std::move(prefix), std::move(reply)});
}

void ScriptedTextGenerator::enqueueReply(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void ScriptedTextGenerator::setDefaultReply(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  defaultReply_ = std::move(reply);
}

// There is one hold per call number; setting it again replaces the earlier one, and it is used up
// when it takes effect.
void ScriptedTextGenerator::holdAtCall(int completionNumber, std::size_t afterPieces) {
  std::lock_guard lock(mutex_);
  holds_[completionNumber] = afterPieces;
}

bool ScriptedTextGenerator::waitUntilHeld(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return heldCount_ > 0; });
}

void ScriptedTextGenerator::release() {
  {
    std::lock_guard lock(mutex_);
    ++releaseGeneration_;
  }
  changed_.notify_all();
}

void ScriptedTextGenerator::setTokenCounter(std::function<std::int64_t(const std::string&)> counter) {
  std::lock_guard lock(mutex_);
  counter_ = std::move(counter);
}

void ScriptedTextGenerator::setCountTokensError(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  countError_ = std::move(error);
}

void ScriptedTextGenerator::setContextTokens(std::optional<std::int64_t> tokens) {
  std::lock_guard lock(mutex_);
  contextTokens_ = tokens;
}

void ScriptedTextGenerator::setPrepareProgress(std::vector<Progress> reports) {
  std::lock_guard lock(mutex_);
  prepareProgress_ = std::move(reports);
}

void ScriptedTextGenerator::setPrepareError(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  prepareError_ = std::move(error);
}

void ScriptedTextGenerator::setActiveTierID(std::optional<std::string> id) {
  std::lock_guard lock(mutex_);
  activeTierID_ = std::move(id);
}

std::vector<ScriptedTextGenerator::Call> ScriptedTextGenerator::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<ScriptedTextGenerator::Call> ScriptedTextGenerator::completionCalls() const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.completionNumber > 0) out.push_back(c);
  }
  return out;
}

int ScriptedTextGenerator::completionCount() const {
  std::lock_guard lock(mutex_);
  return completions_;
}

void ScriptedTextGenerator::record(Call call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

void ScriptedTextGenerator::doPrepare(const ModelTier& tier, const ProgressCallback& progress,
                                      std::stop_token stop) {
  // Recorded before the stop check, so a prepare that is cancelled at once still appears in
  // calls().
  record(Call{CallKind::prepare, tier.id});
  throwIfCancelled(stop);
  std::vector<Progress> reports;
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    reports = prepareProgress_;
    error = prepareError_;
  }
  for (const auto& report : reports) {
    if (progress) progress(report);
  }
  // A failure leaves the active tier as it was, since the tier is set only after this.
  if (error) std::rethrow_exception(error);
  setActiveTierID(tier.id);
}

void ScriptedTextGenerator::doUnload() {
  record(Call{CallKind::unload, ""});
  setActiveTierID(std::nullopt);
}

std::optional<std::string> ScriptedTextGenerator::doActiveTierID() {
  record(Call{CallKind::activeTierID, ""});
  std::lock_guard lock(mutex_);
  return activeTierID_;
}

// Number, record and choice are made under one lock, so completions appear in calls() in number
// order and queued replies go out in that order too. A call claimed by its number or by a rule
// leaves the queue untouched: with a reply set for call 1, one queued and no rules, call 2 gets
// the queued one.
std::pair<int, ScriptedReply> ScriptedTextGenerator::startCompletion(Call call,
                                                                     const std::string& requestText,
                                                                     const std::string& head) {
  std::lock_guard lock(mutex_);
  int number = ++completions_;
  call.completionNumber = number;
  calls_.push_back(std::move(call));
  if (auto it = byCall_.find(number); it != byCall_.end()) return {number, it->second};
  for (const auto& rule : rules_) {
    // Prefix rules look only at the prompt or system prompt, while the others also search the
    // turns of a chat.
    bool matches = rule.prefix ? head.starts_with(rule.needle)
                               : requestText.find(rule.needle) != std::string::npos;
    if (matches) return {number, rule.reply};
  }
  if (!queue_.empty()) {
    ScriptedReply reply = std::move(queue_.front());
    queue_.erase(queue_.begin());
    return {number, std::move(reply)};
  }
  return {number, defaultReply_};
}

void ScriptedTextGenerator::holdIfAsked(int number, std::size_t delivered, const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  auto it = holds_.find(number);
  if (it == holds_.end() || it->second != delivered) return;
  holds_.erase(it);
  ++heldCount_;
  std::uint64_t generation = releaseGeneration_;
  changed_.notify_all();
  // True means released, even if a stop was requested too; a stop alone gives false and becomes
  // Cancelled.
  bool released = changed_.wait(lock, stop, [&] { return releaseGeneration_ != generation; });
  --heldCount_;
  if (!released) throw Cancelled();
}

GeneratedResponse ScriptedTextGenerator::runCompletion(int number, ScriptedReply reply,
                                                       const ModelTier& tier, const TokenCallback& onToken,
                                                       const std::stop_token& stop) {
  throwIfCancelled(stop);
  auto pieces = reply.pieces.empty() ? wordPieces(reply.text) : reply.pieces;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // Checked before piece i goes out, so a hold after 2 pieces waits once pieces 0 and 1 are
    // delivered.
    holdIfAsked(number, i, stop);
    throwIfCancelled(stop);
    if (onToken) onToken(pieces[i]);
  }
  {
    // A hold placed beyond the last piece waits before the call returns.
    std::unique_lock lock(mutex_);
    auto it = holds_.find(number);
    // With 3 pieces and a hold at 10, the hold becomes 3 and the call below matches it.
    if (it != holds_.end() && it->second > pieces.size()) it->second = pieces.size();
  }
  holdIfAsked(number, pieces.size(), stop);
  if (reply.error) std::rethrow_exception(reply.error);
  setActiveTierID(tier.id);
  // The text comes from the reply and not from the streamed pieces, so a script may make the two
  // differ.
  return GeneratedResponse{reply.text, reply.tokensPerSecond, reply.producedByTierID.value_or(tier.id)};
}

GeneratedResponse ScriptedTextGenerator::doGenerate(const std::string& prompt, const ModelTier& tier,
                                                    std::int64_t maxTokens, bool reasoning,
                                                    const TokenCallback& onToken, std::stop_token stop) {
  Call call{CallKind::generate, tier.id, prompt};
  call.maxTokens = maxTokens;
  call.reasoning = reasoning;
  call.hadTokenCallback = static_cast<bool>(onToken);
  auto [number, reply] = startCompletion(std::move(call), prompt, prompt);
  return runCompletion(number, std::move(reply), tier, onToken, stop);
}

GeneratedResponse ScriptedTextGenerator::doChat(const std::string& system, const std::vector<ChatTurn>& turns,
                                                const ModelTier& tier, std::int64_t maxTokens,
                                                const TokenCallback& onToken, std::stop_token stop) {
  // For system "S" and turns "a" and "b" this becomes "S\na\nb", so one needle can match across
  // turns.
  std::string requestText = system;
  for (const auto& turn : turns) requestText += "\n" + turn.text;
  Call call{CallKind::chat, tier.id, "", system, turns};
  call.maxTokens = maxTokens;
  call.hadTokenCallback = static_cast<bool>(onToken);
  auto [number, reply] = startCompletion(std::move(call), requestText, system);
  return runCompletion(number, std::move(reply), tier, onToken, stop);
}

std::vector<std::vector<std::int64_t>> ScriptedTextGenerator::doCountTokens(
    const std::vector<std::vector<std::string>>& batches, const ModelTier& tier) {
  Call call{CallKind::countTokens, tier.id};
  call.batches = batches;
  record(std::move(call));
  std::function<std::int64_t(const std::string&)> counter;
  {
    std::lock_guard lock(mutex_);
    // The call is already recorded here, so a failing count still shows in calls().
    if (countError_) std::rethrow_exception(countError_);
    counter = counter_;
  }
  // The result has the shape of the input: with the default counter, {{"abcd", "abcde"}, {}} gives
  // {{1, 2}, {}}.
  std::vector<std::vector<std::int64_t>> counts;
  counts.reserve(batches.size());
  for (const auto& batch : batches) {
    auto& out = counts.emplace_back();
    out.reserve(batch.size());
    for (const auto& text : batch) out.push_back(counter(text));
  }
  return counts;
}

std::int64_t ScriptedTextGenerator::doContextTokens(const ModelTier& tier) {
  record(Call{CallKind::contextTokens, tier.id});
  std::lock_guard lock(mutex_);
  return contextTokens_.value_or(tier.usableContextTokens);
}

}  // namespace sorvan::testing
