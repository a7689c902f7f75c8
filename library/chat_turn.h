// Chat turns and passages: one message of a book conversation and the book
// passages an answer was grounded on, as stored on the library record and
// handed to the text generators. Plain values; freely copied.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace sorvan {

// A piece of a book retrieved for grounding.
struct Passage {
  // Title of the chapter the piece comes from; absent when it has none.
  std::optional<std::string> chapterTitle{};
  // One or more whole paragraphs joined with "\n".
  std::string text{};

  // Both fields, texts by canonical equivalence; an empty title is not absent.
  friend bool operator==(const Passage& a, const Passage& b);
};

// One message of a conversation; identified by `id`.
struct ChatTurn {
  // Raw values "user" and "assistant".
  enum class Role { user, assistant };

  UUID id{};
  Role role = Role::user;
  std::string text{};
  // Passages an answer used, in the order given to the model; empty for questions.
  std::vector<Passage> sources{};

  // A turn with a fresh random id.
  static ChatTurn make(Role role, std::string text, std::vector<Passage> sources = {}) {
    return ChatTurn{UUID::random(), role, std::move(text), std::move(sources)};
  }

  // All four fields; texts by canonical equivalence.
  friend bool operator==(const ChatTurn& a, const ChatTurn& b);
};

// Reconciles two writers of one stored conversation (the JSON array of a
// record's chatJSON; absent for none): `base` is what both read, `mine` and
// `theirs` what each made of it. Elements are matched by their "id" (one
// without an id by its whole JSON). Their elements keep their order and mine
// that are new follow; an element either side removed is gone; a change made
// on one side only is taken. The merged bytes are absent for an empty list.
// Absent when the two cannot be merged: a stored value that is not a JSON
// array, an id twice in one list, or an element changed on both sides
// differently, or changed on one and removed on the other.
struct MergedChat {
  std::optional<std::string> bytes{};
};
std::optional<MergedChat> mergeStoredChats(const std::optional<std::string>& base,
                                           const std::optional<std::string>& mine,
                                           const std::optional<std::string>& theirs);

std::string_view rawValue(ChatTurn::Role role);
// Exact match of "user" or "assistant"; absent for any other text.
std::optional<ChatTurn::Role> chatRoleFromRawValue(std::string_view raw);

}  // namespace sorvan

namespace sorvan::json {

template <>
struct Codec<ChatTurn::Role> : RawValueCodec<ChatTurn::Role, &chatRoleFromRawValue, &rawValue> {};

// {"chapterTitle"?: string, "text": string}
template <>
struct Codec<Passage> {
  static Passage decode(const Value& v);
  static Value encode(const Passage& passage);
};

// {"id": upper-case UUID, "role", "text", "sources"}; all four required. A
// stored conversation is a JSON array of these (Codec<std::vector<ChatTurn>>).
template <>
struct Codec<ChatTurn> {
  static ChatTurn decode(const Value& v);
  static Value encode(const ChatTurn& turn);
};

}  // namespace sorvan::json
