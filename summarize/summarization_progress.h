// The progress of one summarisation run: the step it is in and the speed of
// the latest model answer, as the library and document views show it.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>

namespace sorvan {

// A plain value, compared field by field (speeds as doubles).
struct SummarizationProgress {
  // The step a run is in. Only mapping and reducingChapters carry a payload;
  // the other kinds keep both numbers at 0 so equality stays field by field.
  struct Phase {
    enum class Kind { preparing, mapping, reducingChapters, finalizing };

    Kind kind = Kind::preparing;
    // Number (from 0) of the chunk or chapter in progress; equals `total`
    // once every chunk is done.
    std::int64_t completed = 0;
    std::int64_t total = 0;

    static Phase preparing() { return {Kind::preparing, 0, 0}; }
    static Phase mapping(std::int64_t completed, std::int64_t total) { return {Kind::mapping, completed, total}; }
    static Phase reducingChapters(std::int64_t completed, std::int64_t total) {
      return {Kind::reducingChapters, completed, total};
    }
    static Phase finalizing() { return {Kind::finalizing, 0, 0}; }

    friend bool operator==(const Phase&, const Phase&) = default;
  };

  Phase phase{};
  // Speed of the latest answer of this run that reported one; absent until then.
  std::optional<double> tokensPerSecond{};

  friend bool operator==(const SummarizationProgress&, const SummarizationProgress&) = default;
};

// Readable forms for logs and test failures: "mapping(2/5) @12.5 tok/s".
inline std::ostream& operator<<(std::ostream& out, const SummarizationProgress::Phase& phase) {
  using Kind = SummarizationProgress::Phase::Kind;
  switch (phase.kind) {
    case Kind::preparing: return out << "preparing";
    case Kind::mapping: return out << "mapping(" << phase.completed << "/" << phase.total << ")";
    case Kind::reducingChapters:
      return out << "reducingChapters(" << phase.completed << "/" << phase.total << ")";
    case Kind::finalizing: return out << "finalizing";
  }
  return out;
}

inline std::ostream& operator<<(std::ostream& out, const SummarizationProgress& progress) {
  out << progress.phase;
  if (progress.tokensPerSecond) out << " @" << *progress.tokensPerSecond << " tok/s";
  return out;
}

}  // namespace sorvan
