// Error and cancellation contracts shared by every module.
//
// Failures that reach the user are exceptions derived from UserFacingError;
// what() is one complete sentence that may be stored on a library record and
// shown as it stands, so it never contains secrets. Cancellation is its own
// type, Cancelled, which is not a UserFacingError: callers catch it first and
// pass it on unchanged.
#pragma once

#include <stdexcept>
#include <stop_token>
#include <string>

namespace sorvan {

// Base of every error whose message is a complete user-facing sentence.
class UserFacingError : public std::runtime_error {
 public:
  explicit UserFacingError(const std::string& sentence) : std::runtime_error(sentence) {}
  // The sentence shown to the user.
  std::string description() const { return what(); }
};

// Raised when a std::stop_token requested a stop. Never wrapped or renamed.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "Cancelled."; }
};

// Throws Cancelled when a stop has been requested on `token`.
inline void throwIfCancelled(const std::stop_token& token) {
  if (token.stop_requested()) throw Cancelled();
}

}  // namespace sorvan
