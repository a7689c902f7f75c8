#include "library/chat_turn.h"

#include "core/text.h"
#include "library/imported_document.h"

namespace sorvan {

bool operator==(const Passage& a, const Passage& b) {
  return canonicallyEqual(a.chapterTitle, b.chapterTitle) && text::canonicallyEqual(a.text, b.text);
}

bool operator==(const ChatTurn& a, const ChatTurn& b) {
  return a.id == b.id && a.role == b.role && text::canonicallyEqual(a.text, b.text) &&
         a.sources == b.sources;
}

std::string_view rawValue(ChatTurn::Role role) {
  return role == ChatTurn::Role::user ? "user" : "assistant";
}

std::optional<ChatTurn::Role> chatRoleFromRawValue(std::string_view raw) {
  if (raw == "user") return ChatTurn::Role::user;
  if (raw == "assistant") return ChatTurn::Role::assistant;
  return std::nullopt;
}

}  // namespace sorvan

namespace sorvan::json {

Passage Codec<Passage>::decode(const Value& v) {
  expectObject(v);
  return Passage{optional<std::string>(v, "chapterTitle"), required<std::string>(v, "text")};
}

Value Codec<Passage>::encode(const Passage& passage) {
  Value object = Value::object();
  putIfPresent(object, "chapterTitle", passage.chapterTitle);
  put(object, "text", passage.text);
  return object;
}

ChatTurn Codec<ChatTurn>::decode(const Value& v) {
  expectObject(v);
  return ChatTurn{required<UUID>(v, "id"), required<ChatTurn::Role>(v, "role"),
                  required<std::string>(v, "text"), required<std::vector<Passage>>(v, "sources")};
}

Value Codec<ChatTurn>::encode(const ChatTurn& turn) {
  Value object = Value::object();
  put(object, "id", turn.id);
  put(object, "role", turn.role);
  put(object, "text", turn.text);
  put(object, "sources", turn.sources);
  return object;
}

}  // namespace sorvan::json
