// The program's tokenizer loader for the model runtime: reads a model folder's
// tokenizer and chat template with our tokenizer library and presents them
// through the runtime's tokenizer interface.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "runtime/language_model.h"
#include "runtime/tokenizer/chat_template.h"
#include "runtime/tokenizer/tokenizer.h"

namespace sorvan {

// What the tokenizer library reads from one model folder: the tokenizer and,
// when the folder has one, the chat template. Immutable once loaded.
struct LibraryTokenizer {
  std::shared_ptr<const Tokenizer> tokenizer;
  std::optional<ChatTemplate> chatTemplate;

  // Reads "tokenizer.json", "tokenizer_config.json" and the chat template of
  // `folder`. Throws TokenizerError (missing or malformed files, a tokenizer
  // class the library does not support) or ChatTemplateError (a template that
  // cannot be parsed), unchanged.
  static std::shared_ptr<const LibraryTokenizer> loadFromFolder(const std::filesystem::path& folder);
};

// The library's tokenizer as the runtime's tokenizer. Every operation calls
// the library with the same arguments and returns its result unchanged; the
// one translation is the library's missing-chat-template error, which becomes
// the runtime's. Thread contract: stateless; any operation may run on any
// number of threads at once.
class HFTokenizerBridge final : public runtime::Tokenizer {
 public:
  explicit HFTokenizerBridge(std::shared_ptr<const LibraryTokenizer> upstream) : upstream_(std::move(upstream)) {}

  std::vector<int32_t> encode(const std::string& text, bool addSpecialTokens) const override;
  std::string decode(std::span<const int32_t> ids, bool skipSpecialTokens) const override;
  std::optional<int32_t> tokenToId(const std::string& token) const override;
  std::optional<std::string> idToToken(int32_t id) const override;
  std::optional<std::string> bosToken() const override;
  std::optional<std::string> eosToken() const override;
  std::optional<std::string> unknownToken() const override;
  // Throws runtime::MissingChatTemplateError when the folder had no chat
  // template; every other error (ChatTemplateError) passes unchanged.
  std::vector<int32_t> applyChatTemplate(const std::vector<runtime::TemplateDictionary>& messages,
                                         const std::optional<std::vector<runtime::TemplateDictionary>>& tools,
                                         const std::optional<runtime::TemplateDictionary>& context) const override;
  // The library's streaming detokenizer, keeping special tokens as text so
  // that channel markers reach the reader (stop tokens never get here).
  std::unique_ptr<runtime::StreamingDetokenizer> makeStreamingDetokenizer() const override;

  const LibraryTokenizer& upstream() const { return *upstream_; }

 private:
  std::shared_ptr<const LibraryTokenizer> upstream_;
};

// A record without state, made fresh for every load; runs inside the
// runtime's load.
class HFTokenizerLoader final : public runtime::TokenizerLoader {
 public:
  // Strict: a tokenizer class the library does not support fails the load
  // instead of falling back to a generic tokenizer. Throws the library's
  // errors unchanged.
  std::shared_ptr<const runtime::Tokenizer> loadTokenizer(const std::filesystem::path& folder) override;
};

}  // namespace sorvan
