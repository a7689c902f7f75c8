/*
 * Adapts the tokenizer library to the runtime's interfaces. HFTokenizerLoader reads a folder into
 * a LibraryTokenizer and wraps it in an HFTokenizerBridge, whose encoding, decoding and token
 * lookups forward directly. Chat messages, tools and context are first rebuilt as jinja values by
 * the helpers at the top. The bridge and the streaming detokenizers it makes share ownership of
 * the loaded tokenizer, so a detokenizer may outlive its bridge.
 */
#include "generation/hf_tokenizer_loader.h"

#include <variant>

#include "runtime/tokenizer/streaming_detokenizer.h"
#include "runtime/tokenizer/tokenizer_errors.h"

namespace sorvan {

namespace {

// Strings take the text() factory and the variant's other alternatives a jinja::Value constructor,
// so a type added to runtime::TemplateValue needs a constructor that accepts it.
jinja::Value toTemplateValue(const runtime::TemplateValue& value) {
  return std::visit(
      [](const auto& v) -> jinja::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>)
          return jinja::Value::text(v);
        else
          return jinja::Value(v);
      },
      value);
}

// The items are handed over in the order in which the dictionary iterates.
jinja::Value toTemplateDict(const runtime::TemplateDictionary& dictionary) {
  std::vector<std::pair<std::string, jinja::Value>> items;
  items.reserve(dictionary.size());
  for (const auto& [key, value] : dictionary) items.emplace_back(key, toTemplateValue(value));
  return jinja::Value::dict(std::move(items));
}

jinja::Value toTemplateList(const std::vector<runtime::TemplateDictionary>& dictionaries) {
  jinja::List list;
  list.reserve(dictionaries.size());
  for (const auto& d : dictionaries) list.push_back(toTemplateDict(d));
  return jinja::Value(std::move(list));
}

// The library's detokenizer behind the runtime's interface.
class LibraryDetokenizer final : public runtime::StreamingDetokenizer {
 public:
  // The tokenizer is reached through owner_, because the parameter has been moved from and is null
  // by then.
  LibraryDetokenizer(std::shared_ptr<const LibraryTokenizer> owner)
      : owner_(std::move(owner)), detokenizer_(*owner_->tokenizer, /*skipSpecialTokens=*/false) {}
  std::string append(int32_t id) override { return detokenizer_.push(id); }
  std::string finish() override { return detokenizer_.finish(); }

 private:
  // Must stay declared before detokenizer_: members are built in declaration order and destroyed
  // in reverse, so the tokenizer is there first and goes last.
  std::shared_ptr<const LibraryTokenizer> owner_;  // keeps the tokenizer alive
  // Qualified because the base class's own name would otherwise be found here.
  sorvan::StreamingDetokenizer detokenizer_;
};

}  // namespace

std::shared_ptr<const LibraryTokenizer> LibraryTokenizer::loadFromFolder(const std::filesystem::path& folder) {
  // Filled through a non-const pointer, then returned as a pointer to const. If either read
  // throws, the half-filled object is released and the caller gets only the exception.
  auto loaded = std::make_shared<LibraryTokenizer>();
  loaded->tokenizer = Tokenizer::loadFromFolder(folder);
  loaded->chatTemplate = ChatTemplate::loadFromFolder(folder);
  return loaded;
}

std::vector<int32_t> HFTokenizerBridge::encode(const std::string& text, bool addSpecialTokens) const {
  return upstream_->tokenizer->encode(text, addSpecialTokens);
}

std::string HFTokenizerBridge::decode(std::span<const int32_t> ids, bool skipSpecialTokens) const {
  return upstream_->tokenizer->decode(ids, skipSpecialTokens);
}

std::optional<int32_t> HFTokenizerBridge::tokenToId(const std::string& token) const {
  return upstream_->tokenizer->tokenToId(token);
}

std::optional<std::string> HFTokenizerBridge::idToToken(int32_t id) const {
  return upstream_->tokenizer->idToToken(id);
}

std::optional<std::string> HFTokenizerBridge::bosToken() const { return upstream_->tokenizer->bosToken(); }
std::optional<std::string> HFTokenizerBridge::eosToken() const { return upstream_->tokenizer->eosToken(); }
std::optional<std::string> HFTokenizerBridge::unknownToken() const { return upstream_->tokenizer->unkToken(); }

std::vector<int32_t> HFTokenizerBridge::applyChatTemplate(
    const std::vector<runtime::TemplateDictionary>& messages,
    const std::optional<std::vector<runtime::TemplateDictionary>>& tools,
    const std::optional<runtime::TemplateDictionary>& context) const {
  std::optional<jinja::Value> toolValues;
  // Absent tools stay nullopt, while an empty vector is passed on as an empty list.
  if (tools) toolValues = toTemplateList(*tools);
  const jinja::Value extra = context ? toTemplateDict(*context) : jinja::Value::dict();
  try {
    // The sorvan:: prefix is needed, since the bare name would find this member function instead
    // of the library's.
    return sorvan::applyChatTemplate(*upstream_->tokenizer, upstream_->chatTemplate, toTemplateList(messages),
                                     toolValues, extra);
  } catch (const sorvan::MissingChatTemplateError&) {
    throw runtime::MissingChatTemplateError();
  }
}

std::unique_ptr<runtime::StreamingDetokenizer> HFTokenizerBridge::makeStreamingDetokenizer() const {
  return std::make_unique<LibraryDetokenizer>(upstream_);
}

std::shared_ptr<const runtime::Tokenizer> HFTokenizerLoader::loadTokenizer(const std::filesystem::path& folder) {
  return std::make_shared<HFTokenizerBridge>(LibraryTokenizer::loadFromFolder(folder));
}

}  // namespace sorvan
