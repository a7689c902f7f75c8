// The local model runner's view of the model runtime: loading a model through
// a downloader and a tokenizer loader, and the two things the runner does on
// a loaded model (a streamed generation from chat messages, token counts).
// The standard implementation runs on our runtime's shared model factory;
// tests put a scripted runtime in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "runtime/language_model.h"

namespace sorvan {

// A loaded model. Thread contract: thread-safe; the runtime runs the
// operations on one model one at a time, so a call may wait for another.
class LoadedModel {
 public:
  virtual ~LoadedModel() = default;
  // One operation on the model: prepares `input` through the chat template
  // and streams the generation's events to `onEvent` on the calling thread.
  // Throws the errors of input preparation and generation unchanged, and
  // Cancelled once `stop` is requested.
  virtual void generate(const runtime::UserInput& input, const runtime::GenerateParameters& parameters,
                        std::stop_token stop,
                        const std::function<void(const runtime::GenerationEvent&)>& onEvent) = 0;
  // One operation on the model: the number of token ids of every text,
  // encoded with the special tokens added, in the shape of the input.
  virtual std::vector<std::vector<std::int64_t>> countTokens(
      const std::vector<std::vector<std::string>>& batches) = 0;
};

// Thread contract: thread-safe.
class LocalRuntime {
 public:
  virtual ~LocalRuntime() = default;
  // Loads the configuration's model, fetching it through `downloader` (which
  // gets `progress`) and reading its tokenizer through `tokenizerLoader`.
  // Errors pass unchanged.
  virtual std::shared_ptr<LoadedModel> load(const runtime::ModelConfiguration& configuration,
                                            runtime::Downloader& downloader,
                                            runtime::TokenizerLoader& tokenizerLoader,
                                            const runtime::ProgressHandler& progress) = 0;

  // The runtime's shared model factory.
  static std::shared_ptr<LocalRuntime> standard();
};

}  // namespace sorvan
