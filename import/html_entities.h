// Lookup of HTML5 named character references for the entity repair.
#pragma once

#include <optional>
#include <string_view>

namespace sorvan::html_entities {

// The UTF-8 replacement of the named reference `name` (without "&" and ";"),
// absent when HTML5 defines no such name. Thread-safe.
std::optional<std::string_view> lookup(std::string_view name);

}  // namespace sorvan::html_entities
