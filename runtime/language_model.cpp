/*
 * Turns a chat into prompt tokens, runs the model on them and streams the answer back as text.
 * ModelFactory fetches a model folder, loads model and tokenizer from it and wraps both, with the
 * stop tokens and a chat processor, into a ModelContainer. ChatInputProcessor renders messages
 * through the chat template and records where the opening messages end. generate passes those
 * tokens and boundaries to generateTokens and feeds each resulting id through a streaming
 * detokenizer, so callers receive text pieces followed by one closing info event.
 */
#include "runtime/language_model.h"

#include <algorithm>

#include "runtime/gemma4_model.h"
#include "runtime/thread_pool.h"

namespace sorvan::runtime {

namespace {

constexpr int64_t kDefaultPrefillStep = 512;

// Decodes the tokens since the last line break again on every token and
// returns the text beyond what was returned before; holds back while the
// text ends in U+FFFD (a character whose bytes are not all there yet).
class SegmentDetokenizer : public StreamingDetokenizer {
 public:
  // Keeps only a reference, so the tokenizer must outlive this object.
  explicit SegmentDetokenizer(const Tokenizer& tokenizer) : tokenizer_(tokenizer) {}

  std::string append(int32_t id) override {
    segment_.push_back(id);
    return take(false);
  }
  // No more bytes can arrive, so a trailing U+FFFD is released here instead of held back.
  std::string finish() override { return take(true); }

 private:
  std::string take(bool final) {
    const std::string text = tokenizer_.decode(segment_, false);
    static const std::string kReplacement = "\xEF\xBF\xBD";
    // Returns before emitted_ changes, so the held text comes out whole with a later token. If a
    // character spans two tokens, the first append yields nothing and the second the full
    // character.
    if (!final && text.size() >= kReplacement.size() &&
        text.compare(text.size() - kReplacement.size(), kReplacement.size(), kReplacement) == 0)
      return {};
    // emitted_ counts bytes already returned: with 5 emitted and "Hello wor" decoded, the piece is
    // " wor". Decoding may also give a shorter text than before; the size check then keeps substr
    // from throwing, and the max below keeps emitted_ from moving back and repeating text.
    std::string piece = text.size() > emitted_ ? text.substr(emitted_) : std::string();
    emitted_ = std::max(emitted_, text.size());
    // Starting afresh after a line break bounds the work, since each append decodes the whole
    // segment again. Both fields must be reset together, as emitted_ is an offset into the
    // segment's text.
    if (!piece.empty() && piece.back() == '\n') {
      segment_.clear();
      emitted_ = 0;
    }
    return piece;
  }

  const Tokenizer& tokenizer_;
  std::vector<int32_t> segment_;
  size_t emitted_ = 0;
};

std::string roleName(ChatRole role) {
  switch (role) {
    case ChatRole::System: return "system";
    case ChatRole::Assistant: return "assistant";
    case ChatRole::User: break;
  }
  return "user";
}

// Unites the model's own end ids, the tokenizer's end token and the configured extras. Tokens the
// tokenizer has no id for are skipped, and the set absorbs duplicates.
std::set<int32_t> stopIds(const ModelConfiguration& configuration, const Gemma4Model& model,
                          const Tokenizer& tokenizer) {
  std::set<int32_t> ids;
  for (int32_t id : model.eosTokenIds()) ids.insert(id);
  if (auto eos = tokenizer.eosToken())
    if (auto id = tokenizer.tokenToId(*eos)) ids.insert(*id);
  for (const std::string& token : configuration.extraEOSTokens)
    if (auto id = tokenizer.tokenToId(token)) ids.insert(*id);
  return ids;
}

}  // namespace

std::unique_ptr<StreamingDetokenizer> Tokenizer::makeStreamingDetokenizer() const {
  return std::make_unique<SegmentDetokenizer>(*this);
}

LMInput ChatInputProcessor::prepare(const UserInput& input) const {
  std::vector<TemplateDictionary> messages;
  messages.reserve(input.messages.size());
  for (const ChatMessage& m : input.messages)
    messages.push_back({{"role", roleName(m.role)}, {"content", m.content}});
  LMInput prepared{tokenizer_->applyChatTemplate(messages, std::nullopt, input.additionalContext), {}};
  // Where the conversation's opening messages end in the tokens: a
  // follow-up keeps the system message and, but for the question (and what
  // it carries), everything before the last message. Found by rendering
  // those messages alone; the shared tokens end at most one turn marker
  // after the boundary, whatever the template writes there.
  std::vector<size_t> openings;
  // Each opening is shorter than the whole conversation. System, user, assistant, user gives 1 and
  // 3; system, user gives only 1; a lone message gives none.
  if (messages.size() > 1 && input.messages.front().role == ChatRole::System) openings.push_back(1);
  if (messages.size() > 2) openings.push_back(messages.size() - 1);
  for (size_t count : openings) {
    const std::vector<TemplateDictionary> opening(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(count));
    std::vector<int32_t> tokens;
    try {
      tokens = tokenizer_->applyChatTemplate(opening, std::nullopt, input.additionalContext);
    } catch (const std::exception&) {
      continue;  // a template that wants a whole conversation: no boundary there
    }
    // The boundary is the length of the common token prefix, not of the opening's rendering, which
    // may end differently when rendered alone. If an opening renders to 40 tokens and the first 38
    // agree, the boundary is 38. Passing both end iterators keeps the comparison in range when
    // either sequence is shorter.
    const auto mismatch = std::mismatch(tokens.begin(), tokens.end(), prepared.tokens.begin(), prepared.tokens.end());
    prepared.boundaries.push_back(static_cast<int64_t>(mismatch.first - tokens.begin()));
  }
  return prepared;
}

ModelFactory& ModelFactory::shared() {
  static ModelFactory factory;
  return factory;
}

const std::vector<std::string>& ModelFactory::filePatterns() {
  static const std::vector<std::string> patterns = {"*.safetensors", "*.json", "*.jinja", "*.txt"};
  return patterns;
}

std::shared_ptr<ModelContainer> ModelFactory::load(const ModelConfiguration& configuration, Downloader& downloader,
                                                   TokenizerLoader& tokenizerLoader, const ProgressHandler& progress,
                                                   size_t threads) {
  const std::filesystem::path folder =
      downloader.fetchFiles(configuration.id, configuration.revision, filePatterns(), false, progress);
  std::shared_ptr<Gemma4Model> model = Gemma4Model::load(folder, std::make_shared<ThreadPool>(threads));
  std::shared_ptr<const Tokenizer> tokenizer = tokenizerLoader.loadTokenizer(folder);
  return wrap(configuration, std::move(model), std::move(tokenizer));
}

std::shared_ptr<ModelContainer> ModelFactory::wrap(const ModelConfiguration& configuration,
                                                   std::shared_ptr<Gemma4Model> model,
                                                   std::shared_ptr<const Tokenizer> tokenizer) {
  ModelContext context;
  context.configuration = configuration;
  // The order matters: stopIds reads model and tokenizer before they are moved from, and the
  // processor takes its share of the tokenizer before the context takes the last one.
  context.stopTokenIds = stopIds(configuration, *model, *tokenizer);
  context.model = std::move(model);
  context.processor = std::make_shared<ChatInputProcessor>(tokenizer);
  context.tokenizer = std::move(tokenizer);
  return std::make_shared<ModelContainer>(std::move(context));
}

void generate(const LMInput& input, const GenerateParameters& parameters, ModelContext& context,
              std::stop_token stop, const std::function<void(const GenerationEvent&)>& onEvent) {
  GenerationRequest request;
  request.promptTokens = input.tokens;
  request.sampling = parameters.sampling;
  // Without a limit from the caller, the model's position count serves as the cap.
  request.maxTokens = parameters.maxTokens.value_or(context.model->maxPositions());
  request.stopTokenIds = context.stopTokenIds;
  request.prefillStepSize = parameters.prefillStepSize.value_or(kDefaultPrefillStep);
  request.keepPositions = input.boundaries;
  std::unique_ptr<StreamingDetokenizer> detokenizer = context.tokenizer->makeStreamingDetokenizer();
  // The callback runs while generateTokens is working and uses the local detokenizer by reference.
  // Tokens that complete no text raise no event. finish may be called only after this returns, and
  // info goes out last, once all text has been delivered.
  const CompletionInfo info = generateTokens(
      *context.model, request, stop,
      [&](int32_t id) {
        std::string piece = detokenizer->append(id);
        if (!piece.empty()) onEvent(TextPiece{std::move(piece)});
      },
      parameters.reusePromptCache ? &context.promptCache : nullptr);
  std::string rest = detokenizer->finish();
  if (!rest.empty()) onEvent(TextPiece{std::move(rest)});
  onEvent(info);
}

std::vector<int32_t> encode(const ModelContext& context, const std::string& text) {
  return context.tokenizer->encode(text, true);
}

}  // namespace sorvan::runtime
