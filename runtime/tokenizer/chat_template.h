// A model's chat template: where it is found in a model folder, and how a
// conversation becomes token ids through it. Message and tool text is encoded
// with control-token strings taken as plain text; only the template's own
// text can produce control tokens such as "<|turn>" or "<channel|>".
//
// Thread contract: immutable after construction; apply() may run on several
// threads at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/tokenizer/jinja_template.h"
#include "runtime/tokenizer/tokenizer.h"

namespace sorvan {

class ChatTemplate {
 public:
  // Parses template source; throws ChatTemplateError on a syntax error.
  explicit ChatTemplate(std::string_view source);

  // The template of a model folder: a separate "chat_template.jinja" wins,
  // then "chat_template.json" ({"chat_template": "..."}), then the
  // "chat_template" entry of "tokenizer_config.json" (a text, or a list of
  // named templates of which "default" is used). Absent when there is none.
  // Throws ChatTemplateError when a template exists but cannot be read or parsed.
  static std::optional<ChatTemplate> loadFromFolder(const std::filesystem::path& folder);

  // Renders a conversation. `messages` is a list of dictionaries, `tools` a
  // list or absent, `extra` a dictionary of further variables (for example
  // "enable_thinking") that may override the defaults. The context also holds
  // bos_token, eos_token and unk_token of `tokenizer` (as template text) and
  // add_generation_prompt (true unless `extra` says otherwise).
  TaggedText render(const Tokenizer& tokenizer, const jinja::Value& messages, const std::optional<jinja::Value>& tools,
                    const jinja::Value& extra, const jinja::RenderLimits& limits = {}) const;

  // Renders and encodes without adding special tokens; throws ChatTemplateError.
  std::vector<TokenId> apply(const Tokenizer& tokenizer, const jinja::Value& messages,
                             const std::optional<jinja::Value>& tools, const jinja::Value& extra,
                             const jinja::RenderLimits& limits = {}) const;

  const std::string& source() const { return source_; }

 private:
  std::string source_;
  jinja::Template template_;
};

// Applies `chatTemplate` when present; a model without one raises
// MissingChatTemplateError. Other failures propagate unchanged.
std::vector<TokenId> applyChatTemplate(const Tokenizer& tokenizer, const std::optional<ChatTemplate>& chatTemplate,
                                       const jinja::Value& messages, const std::optional<jinja::Value>& tools,
                                       const jinja::Value& extra);

}  // namespace sorvan
