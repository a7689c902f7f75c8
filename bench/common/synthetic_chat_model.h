// A model folder for benchmarks that run the local model runner: lm_bench's
// synthetic Gemma 4 weights with the tokenizer and chat template of
// testdata, and a downloader that hands the runner that folder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/lm_bench/synthetic_model.h"
#include "generation/local_runtime.h"
#include "runtime/language_model.h"

namespace sorvan::bench {

// Where the model runner fetches its files: the prepared folder.
class FolderDownloader final : public runtime::Downloader {
 public:
  explicit FolderDownloader(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::filesystem::path fetchFiles(const std::string&, const std::optional<std::string>&,
                                   const std::vector<std::string>&, bool, const runtime::ProgressHandler&) override {
    return folder_;
  }

 private:
  std::filesystem::path folder_;
};

// Loads the prepared folder on `threads` threads, whatever the runner asks
// for, and hands the loaded model to `wrap` (the benchmark's measuring model).
class FolderRuntime final : public LocalRuntime {
 public:
  using Wrap = std::function<std::shared_ptr<LoadedModel>(std::shared_ptr<runtime::ModelContainer>)>;
  FolderRuntime(std::filesystem::path folder, size_t threads, Wrap wrap)
      : downloader_(std::move(folder)), threads_(threads), wrap_(std::move(wrap)) {}
  std::shared_ptr<LoadedModel> load(const runtime::ModelConfiguration& configuration, runtime::Downloader&,
                                    runtime::TokenizerLoader& tokenizerLoader,
                                    const runtime::ProgressHandler& progress) override {
    return wrap_(runtime::ModelFactory::shared().load(configuration, downloader_, tokenizerLoader, progress, threads_));
  }

 private:
  FolderDownloader downloader_;
  size_t threads_;
  Wrap wrap_;
};

// LoadedModel::countTokens on a loaded model, as the runner's own does it.
inline std::vector<std::vector<std::int64_t>> countTokensOn(runtime::ModelContainer& container,
                                                           const std::vector<std::vector<std::string>>& batches) {
  return container.perform([&](runtime::ModelContext& context) {
    std::vector<std::vector<std::int64_t>> counts;
    for (const auto& batch : batches) {
      std::vector<std::int64_t>& row = counts.emplace_back();
      for (const std::string& text : batch)
        row.push_back(static_cast<std::int64_t>(runtime::encode(context, text).size()));
    }
    return counts;
  });
}

// Writes the synthetic model `name` (e2b, e4b, ...) into `folder` when it has
// no weights yet, and puts the tokenizer and chat template of `data` (the
// test-data folder) next to them.
inline void prepareSyntheticChatModel(const std::filesystem::path& folder, const std::string& name,
                                      const std::filesystem::path& data) {
  namespace fs = std::filesystem;
  if (!fs::exists(folder / "model.safetensors")) {
    std::printf("writing the synthetic %s to %s\n", name.c_str(), folder.c_str());
    writeSyntheticModel(name, folder);
  }
  const fs::path tokenizer = data / "fixtures" / "tokenizer" / "gemma4-derived";
  for (const char* file : {"tokenizer.json", "tokenizer_config.json"})
    fs::copy_file(tokenizer / file, folder / file, fs::copy_options::update_existing);
  fs::copy_file(data / "fixtures" / "chat-template" / "templates" / "gemma4_llamacpp_google-gemma-4-31B-it.jinja",
                folder / "chat_template.jinja", fs::copy_options::update_existing);
}

}  // namespace sorvan::bench
