/*
 * Finds a chat template in a model folder and turns a conversation into token ids through it.
 * Loading tries the candidate files in order and stops at the first that yields a source text,
 * which is parsed on construction. Applying builds a variable context, renders it to text tagged
 * with its origins, and passes that tagged text to the tokenizer. A folder without a template
 * gives an empty optional, which applyChatTemplate turns into an error.
 */
#include "runtime/tokenizer/chat_template.h"

#include <simdjson.h>

#include <fstream>
#include <sstream>

#include "runtime/tokenizer/tokenizer_errors.h"

namespace sorvan {
namespace {

constexpr std::uintmax_t kMaxConfigBytes = 64u << 20;

std::string readFile(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // The size is checked before anything is read, so an oversized file costs no memory. Messages
  // carry the file name only, not the folder.
  if (ec || size > kMaxConfigBytes) throw ChatTemplateError("the file " + path.filename().string() + " could not be read");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ChatTemplateError("the file " + path.filename().string() + " could not be read");
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return std::move(buffer).str();
}

// The "chat_template" entry of a JSON file: a text, or a list of
// {"name", "template"} of which "default" is taken.
std::optional<std::string> templateEntry(const std::string& json, const std::string& fileName) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(json);
  simdjson::dom::object root;
  if (parser.parse(padded).get(root) != simdjson::SUCCESS) throw ChatTemplateError(fileName + " is not a JSON object");
  simdjson::dom::element entry;
  // A missing entry and a null one both count as no template, so loadFromFolder goes on to its
  // next candidate.
  if (root["chat_template"].get(entry) != simdjson::SUCCESS || entry.is_null()) return std::nullopt;
  std::string_view text;
  // The view points into memory held by the local parser, so the text must be copied before
  // returning.
  if (entry.get(text) == simdjson::SUCCESS) return std::string(text);
  simdjson::dom::array list;
  if (entry.get(list) == simdjson::SUCCESS) {
    for (simdjson::dom::element item : list) {
      std::string_view name, body;
      if (item["name"].get(name) == simdjson::SUCCESS && name == "default" &&
          item["template"].get(body) == simdjson::SUCCESS)
        return std::string(body);
    }
    // A list without a usable "default" also lets the search continue, whereas an entry of another
    // type throws below.
    return std::nullopt;
  }
  throw ChatTemplateError("the chat_template entry of " + fileName + " is not a template");
}

}  // namespace

ChatTemplate::ChatTemplate(std::string_view source) : source_(source), template_(source) {}

std::optional<ChatTemplate> ChatTemplate::loadFromFolder(const std::filesystem::path& folder) {
  const auto jinjaFile = folder / "chat_template.jinja";
  // Once this file exists it decides the result: a read or parse error propagates instead of
  // falling back to the JSON files.
  if (std::filesystem::is_regular_file(jinjaFile)) return ChatTemplate(readFile(jinjaFile));
  for (const char* name : {"chat_template.json", "tokenizer_config.json"}) {
    const auto path = folder / name;
    if (!std::filesystem::is_regular_file(path)) continue;
    if (auto source = templateEntry(readFile(path), name)) return ChatTemplate(*source);
  }
  return std::nullopt;
}

TaggedText ChatTemplate::render(const Tokenizer& tokenizer, const jinja::Value& messages,
                                const std::optional<jinja::Value>& tools, const jinja::Value& extra,
                                const jinja::RenderLimits& limits) const {
  auto context = std::make_shared<jinja::Dict>();
  context->set("messages", messages);
  context->set("tools", tools ? *tools : jinja::Value(jinja::None{}));
  context->set("add_generation_prompt", jinja::Value(true));
  // Special-token texts are the tokenizer's own: they may produce control ids.
  auto special = [&](const char* key, const std::optional<std::string>& token) {
    // A token the tokenizer lacks is left unset, so the template sees an undefined variable.
    if (token) context->set(key, jinja::Value::text(*token, TextOrigin::Template));
  };
  special("bos_token", tokenizer.bosToken());
  special("eos_token", tokenizer.eosToken());
  special("unk_token", tokenizer.unkToken());
  // This runs last so that the caller's variables replace the defaults set above, for example
  // add_generation_prompt.
  if (extra.isDict())
    for (const auto& [k, v] : extra.asDict()->items) context->set(k, v);
  return template_.render(jinja::Value(std::move(context)), limits);
}

std::vector<TokenId> ChatTemplate::apply(const Tokenizer& tokenizer, const jinja::Value& messages,
                                         const std::optional<jinja::Value>& tools, const jinja::Value& extra,
                                         const jinja::RenderLimits& limits) const {
  // The tagged text goes in whole, because the encoder needs the origins. The false keeps special
  // tokens from being added to those the template wrote itself.
  return tokenizer.encode(render(tokenizer, messages, tools, extra, limits), false);
}

std::vector<TokenId> applyChatTemplate(const Tokenizer& tokenizer, const std::optional<ChatTemplate>& chatTemplate,
                                       const jinja::Value& messages, const std::optional<jinja::Value>& tools,
                                       const jinja::Value& extra) {
  if (!chatTemplate) throw MissingChatTemplateError();
  return chatTemplate->apply(tokenizer, messages, tools, extra);
}

}  // namespace sorvan
