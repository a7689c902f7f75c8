// Change notification for observable state: a new value notifies observers
// only when it differs from the current one.
#pragma once

#include <utility>

namespace sorvan {

// Assigns `value` to `field` and calls `notify()` when the two differ;
// returns whether the field changed. In-place changes of lists and maps do
// not go through here: they always notify.
template <class T, class U, class Notify>
bool assignIfDifferent(T& field, U&& value, Notify&& notify) {
  if (field == value) return false;
  field = std::forward<U>(value);
  std::forward<Notify>(notify)();
  return true;
}

}  // namespace sorvan
