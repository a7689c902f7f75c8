#include "import/html_entities.h"

#include <algorithm>
#include <iterator>

namespace sorvan::html_entities {

namespace {

struct Entry {
  std::string_view name;
  std::string_view replacement;
};

// The WHATWG list of named character references, sorted by name.
constexpr Entry kEntries[] = {
#include "import/html_entity_table.inc"
};

}  // namespace

std::optional<std::string_view> lookup(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntries), std::end(kEntries), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kEntries) || it->name != name) return std::nullopt;
  return it->replacement;
}

}  // namespace sorvan::html_entities
