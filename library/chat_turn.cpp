/*
 * Merges two edited copies of a stored conversation and converts turns and passages to and from
 * JSON. The merge turns base, mine and theirs into keyed lists, walks theirs first and then what
 * is left of mine, and gives up at the first conflict. It works on raw JSON elements instead of
 * ChatTurn values, so elements that would not decode as turns still survive. The equality
 * operators, role texts and codecs serve the typed values.
 */
#include "library/chat_turn.h"

#include <unordered_map>

#include "core/text.h"
#include "library/imported_document.h"

namespace sorvan {

namespace {

// Elements keep their keys' order, so what is written back is each stored
// element as it was, only without its white space.
using Element = nlohmann::ordered_json;

// A stored conversation's elements by key ("id" or, lacking one, the element's
// JSON), in stored order; absent when it is not a list of distinct keys.
struct KeyedChat {
  std::vector<std::string> order;
  std::unordered_map<std::string, Element> byKey;

  const Element* find(const std::string& key) const {
    const auto it = byKey.find(key);
    return it == byKey.end() ? nullptr : &it->second;
  }
};

// An absent value gives an empty chat, while bytes that are not a JSON array give an absent
// result, which the merge treats as a failure.
std::optional<KeyedChat> keyedChat(const std::optional<std::string>& bytes) {
  KeyedChat chat;
  if (!bytes) return chat;
  Element list = Element::parse(*bytes, nullptr, /*allow_exceptions=*/false);
  if (list.is_discarded() || !list.is_array()) return std::nullopt;
  for (Element& element : list) {
    const bool hasId = element.is_object() && element.contains("id") && element["id"].is_string();
    // The prefixes keep the two kinds of key apart: an element with id "7" gets the key "id 7",
    // and the bare number 7 gets "json 7".
    std::string key = hasId ? "id " + element["id"].get<std::string>() : "json " + element.dump();
    if (!chat.byKey.emplace(key, std::move(element)).second) return std::nullopt;
    chat.order.push_back(std::move(key));
  }
  return chat;
}

}  // namespace

std::optional<MergedChat> mergeStoredChats(const std::optional<std::string>& base,
                                           const std::optional<std::string>& mine,
                                           const std::optional<std::string>& theirs) {
  const auto was = keyedChat(base), ours = keyedChat(mine), other = keyedChat(theirs);
  if (!was || !ours || !other) return std::nullopt;
  Element merged = Element::array();
  // With base [A, B], mine [A, B, C] and theirs [A, B2, D], where B2 is B changed, this loop
  // yields A, B2, D and the next one appends C. A key that is in base alone is visited by neither
  // loop and so drops out.
  for (const std::string& key : other->order) {
    const Element& theirElement = *other->find(key);
    const Element* before = was->find(key);
    const Element* ourElement = ours->find(key);
    if (!before) {
      // Added by them (by us too only when identical).
      if (ourElement && *ourElement != theirElement) return std::nullopt;
      merged.push_back(theirElement);
    } else if (!ourElement) {
      // Removed by us: gone, unless they changed it meanwhile.
      if (theirElement != *before) return std::nullopt;
    } else if (*ourElement == *before || *ourElement == theirElement) {
      merged.push_back(theirElement);
    } else if (theirElement == *before) {
      merged.push_back(*ourElement);
    } else {
      return std::nullopt;
    }
  }
  for (const std::string& key : ours->order) {
    if (other->find(key)) continue;
    const Element& ourElement = *ours->find(key);
    const Element* before = was->find(key);
    if (!before) {
      merged.push_back(ourElement);  // added by us
    } else if (ourElement != *before) {
      return std::nullopt;  // removed by them, changed by us
    }
  }
  MergedChat result;
  // An empty merge returns a present result without bytes, which keeps it distinct from the absent
  // result of a conflict.
  if (!merged.empty()) result.bytes = merged.dump(-1, ' ', false, Element::error_handler_t::replace);
  return result;
}

bool operator==(const Passage& a, const Passage& b) {
  return canonicallyEqual(a.chapterTitle, b.chapterTitle) && text::canonicallyEqual(a.text, b.text);
}

bool operator==(const ChatTurn& a, const ChatTurn& b) {
  return a.id == b.id && a.role == b.role && text::canonicallyEqual(a.text, b.text) &&
         a.sources == b.sources;
}

// These texts are what stored turns hold, and chatRoleFromRawValue() must accept exactly them,
// since the role's codec is built from both functions.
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
  // The initialisation is positional, so the values must stay in the order in which ChatTurn
  // declares its fields.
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
