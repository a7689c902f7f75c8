// Model preparation, download progress and its status text.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "app/app_state.h"
#include "chat/main_thread.h"

namespace sorvan {

namespace {

constexpr double kBytesPerGiB = 1073741824.0;  // 2^30
constexpr std::chrono::seconds kRateWindow{1};

// A non-negative double truncated toward zero, capped at the largest int64.
std::int64_t truncatedBytes(double value) {
  if (!(value > 0)) return 0;
  if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(value);
}

// `n` as decimal digits, then `decimals` more digits of `fraction` with
// trailing zeros (and a bare point) dropped.
std::string decimalText(std::uint64_t whole, std::uint64_t fraction, int decimals) {
  std::string text = std::to_string(whole);
  if (decimals == 0 || fraction == 0) return text;
  std::string digits = std::to_string(fraction);
  digits.insert(0, static_cast<std::size_t>(decimals) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return text + "." + digits;
}

}  // namespace

std::string formatByteCount(std::int64_t bytes) {
  if (bytes <= 0) return "0 bytes";
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  struct Unit {
    const char* name;
    int decimals;
  };
  static constexpr std::array<Unit, 6> units = {
      {{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};
  const auto value = static_cast<std::uint64_t>(bytes);
  std::uint64_t divisor = 1000;
  for (std::size_t u = 0; u < units.size(); ++u, divisor *= 1000) {
    std::uint64_t scale = 1;
    for (int d = 0; d < units[u].decimals; ++d) scale *= 10;
    // Rounded to the unit's decimals, half away from zero, in exact integers:
    // value * scale / divisor never overflows because divisor >= 1000 >= scale.
    const std::uint64_t step = divisor / scale;
    const std::uint64_t scaled = value / step + ((value % step) * 2 >= step ? 1 : 0);
    if (scaled < 1000 * scale || u + 1 == units.size()) {
      return decimalText(scaled / scale, scaled % scale, units[u].decimals) + " " + units[u].name;
    }
  }
  return "0 bytes";  // not reached
}

std::string ModelDownloadProgress::statusText() const {
  switch (phase) {
    case Phase::preparing: return "Preparing\u2026";
    case Phase::loading: return "Loading into memory\u2026";
    case Phase::downloading: break;
  }
  std::string text = formatByteCount(bytesDownloaded) + " of " + formatByteCount(bytesExpected);
  if (bytesPerSecond > 0) text += " \u00B7 " + formatByteCount(truncatedBytes(bytesPerSecond)) + "/s";
  return text;
}

std::set<std::string> AppState::readDownloadedTierIDs(const ModelStore& store) {
  std::set<std::string> ids;
  for (const ModelTier& tier : ModelCatalog::allTiers()) {
    if (store.isDownloaded(tier)) ids.insert(tier.id);
  }
  return ids;
}

bool AppState::takeDownloadedTierIDs() {
  std::set<std::string> ids = readDownloadedTierIDs(store_);
  if (ids == downloadedTierIDs_) return false;
  downloadedTierIDs_ = std::move(ids);
  emit downloadedModelsChanged();
  return true;
}

void AppState::noteModelsChanged() {
  takeDownloadedTierIDs();
  emit modelsChanged();
}

void AppState::refreshDownloadedModels() {
  if (takeDownloadedTierIDs()) emit modelsChanged();
}

std::string AppState::statusText() const { return modelDownload_ ? modelDownload_->statusText() : std::string(); }

void AppState::prepareModel(const ModelTier& tier, PreparationDone done, std::stop_token stop) {
  preparingTierID_ = tier.id;
  setModelDownload(ModelDownloadProgress{ModelDownloadProgress::Phase::preparing, 0,
                                         truncatedBytes(tier.approxDownloadGB * kBytesPerGiB), 0});
  downloadRateSamples_.clear();
  threads::MainThreadHandle<AppState> state(this);
  auto finish = [state, done = std::move(done)](std::exception_ptr error) {
    // Cleared before the caller hears of the outcome, so no stale progress stays.
    if (AppState* self = state.get()) {
      self->preparingTierID_.clear();
      self->setModelDownload(std::nullopt);
      self->downloadRateSamples_.clear();
      // Whatever downloaded the files, they are shown as on disk before the caller hears.
      self->refreshDownloadedModels();
    }
    if (done) done(error);
  };
  // A caller's own stop ends with the program too (the processing tasks are
  // stopped by stopAllWork); a preparation without one stops only then.
  if (!stop.stop_possible()) stop = stopping_.get_token();
  runPreparation(summarizer_, tier, state, std::move(finish), std::move(stop));
}

void AppState::runPreparation(std::shared_ptr<TextGenerator> generator, const ModelTier& tier,
                              threads::MainThreadHandle<AppState> state, PreparationDone done,
                              std::stop_token stop) {
  threads::runOnWorker([generator = std::move(generator), tier, state, done = std::move(done),
                        stop = std::move(stop)]() mutable {
    // The callback only reads the two values and hands them to the main thread.
    auto progress = [state](const Progress& report) {
      const double fraction = report.fractionCompleted();
      const std::int64_t total = report.totalUnitCount;
      state.post([fraction, total](AppState& self) { self.updateDownloadProgress(fraction, total); });
    };
    std::exception_ptr error;
    try {
      generator->prepare(tier, progress, stop);
    } catch (...) {
      error = std::current_exception();
    }
    threads::postToMainThread([done = std::move(done), error] {
      if (done) done(error);
    });
  });
}

void AppState::updateDownloadProgress(double fraction, std::int64_t totalUnitCount) {
  using Phase = ModelDownloadProgress::Phase;
  if (!modelDownload_ || modelDownload_->phase == Phase::loading) return;
  if (!std::isfinite(fraction) || fraction < 0) return;
  if (fraction >= 1.0) {
    downloadRateSamples_.clear();
    setModelDownload(
        ModelDownloadProgress{Phase::loading, modelDownload_->bytesDownloaded, modelDownload_->bytesExpected, 0});
    return;
  }
  if (totalUnitCount < 2) return;
  const std::int64_t received = truncatedBytes(fraction * static_cast<double>(totalUnitCount));
  const std::chrono::nanoseconds now = clock_->continuousNow();
  downloadRateSamples_.push_back({now, received});
  std::erase_if(downloadRateSamples_, [&](const DownloadRateSample& s) { return now - s.at > kRateWindow; });
  double rate = 0;
  const auto& first = downloadRateSamples_.front();
  const auto& last = downloadRateSamples_.back();
  const double seconds = std::chrono::duration<double>(last.at - first.at).count();
  if (seconds > 0) rate = std::max(0.0, static_cast<double>(last.bytes - first.bytes) / seconds);
  setModelDownload(ModelDownloadProgress{Phase::downloading, received, totalUnitCount, rate});
}

}  // namespace sorvan
