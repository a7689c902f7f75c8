/*
 * Puts the runtime's model factory and containers behind LocalRuntime and LoadedModel. A load
 * wraps the container the factory returns in a ContainerModel, and each operation on that model
 * does its whole work inside one perform call, which supplies the ModelContext.
 */
#include "generation/local_runtime.h"

namespace sorvan {

namespace {

class ContainerModel final : public LoadedModel {
 public:
  explicit ContainerModel(std::shared_ptr<runtime::ModelContainer> container) : container_(std::move(container)) {}

  void generate(const runtime::UserInput& input, const runtime::GenerateParameters& parameters, std::stop_token stop,
                const std::function<void(const runtime::GenerationEvent&)>& onEvent) override {
    container_->perform([&](runtime::ModelContext& context) {
      // Preparation and generation share one perform call, so no other operation on this model
      // comes between them.
      const runtime::LMInput prepared = context.processor->prepare(input);
      runtime::generate(prepared, parameters, context, stop, onEvent);
    });
  }

  std::vector<std::vector<std::int64_t>> countTokens(const std::vector<std::vector<std::string>>& batches) override {
    return container_->perform([&](runtime::ModelContext& context) {
      std::vector<std::vector<std::int64_t>> counts;
      counts.reserve(batches.size());
      for (const auto& batch : batches) {
        // A row is added even for an empty batch, which keeps the input's shape: batches of 2, 0
        // and 1 texts give rows of 2, 0 and 1 counts.
        std::vector<std::int64_t>& row = counts.emplace_back();
        row.reserve(batch.size());
        for (const std::string& text : batch)
          row.push_back(static_cast<std::int64_t>(runtime::encode(context, text).size()));
      }
      return counts;
    });
  }

 private:
  std::shared_ptr<runtime::ModelContainer> container_;
};

class FactoryRuntime final : public LocalRuntime {
 public:
  std::shared_ptr<LoadedModel> load(const runtime::ModelConfiguration& configuration, runtime::Downloader& downloader,
                                    runtime::TokenizerLoader& tokenizerLoader,
                                    const runtime::ProgressHandler& progress) override {
    return std::make_shared<ContainerModel>(
        runtime::ModelFactory::shared().load(configuration, downloader, tokenizerLoader, progress));
  }
};

}  // namespace

std::shared_ptr<LocalRuntime> LocalRuntime::standard() {
  // Built on the first call; the language makes this initialisation thread-safe, and later calls
  // return the same object.
  static const std::shared_ptr<LocalRuntime> runtime = std::make_shared<FactoryRuntime>();
  return runtime;
}

}  // namespace sorvan
