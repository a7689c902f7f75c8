// Model preparation: the progress shown while a model is downloaded and
// loaded, the byte rate over the last second, the status texts, and the
// completion on the main thread after the progress was cleared.
#include "app/tests/app_test_support.h"

#include <QThread>

#include <cmath>
#include <limits>
#include <thread>

namespace sorvan {
namespace {

using Phase = ModelDownloadProgress::Phase;
using testing::AppStateFixture;
using testing::GatedPreparationGenerator;
using testing::waitFor;

// Up to 999 the count is exact, KB has no decimals, MB has at most one and larger units at most
// two, with trailing zeros dropped (5.5 GB, 2 MB). Zero and negative counts both read "0 bytes".
TEST(FormatByteCount, RendersDecimalUnitsLikeAFileSize) {
  // The pairs sit on the rounding edges. 1499 rounds down to 1 KB and 1500 up to 2 KB. 999'500
  // would round to 1000 KB and so moves on to 1 MB, and 1'250'000 shows that a half rounds up, to
  // 1.3 MB.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {-5, "0 bytes"},
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {1500, "2 KB"},
      {999'499, "999 KB"},
      {999'500, "1 MB"},
      {1'234'567, "1.2 MB"},
      {1'250'000, "1.3 MB"},
      {2'000'000, "2 MB"},
      {3'865'470'566, "3.87 GB"},
      {5'500'000'000, "5.5 GB"},
      {1'000'000'000'000, "1 TB"},
      {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(formatByteCount(bytes), text) << bytes;
}

// The fields are phase, bytes downloaded, total and rate. Only the downloading text uses the
// numbers, and a rate of 0 leaves out the part after the dot.
TEST(ModelDownloadStatus, TextsByPhase) {
  // The rate of 50.9 is cut to whole bytes and gives 50 bytes/s, not 51.
  const std::vector<std::pair<ModelDownloadProgress, std::string>> cases = {
      {{Phase::preparing, 0, 3'865'470'566, 0}, "Preparing\u2026"},
      {{Phase::loading, 200, 400, 0}, "Loading into memory\u2026"},
      {{Phase::downloading, 100, 400, 0}, "100 bytes of 400 bytes"},
      {{Phase::downloading, 1'234'567, 3'865'470'566, 50.9},
       "1.2 MB of 3.87 GB \u00B7 50 bytes/s"},
      {{Phase::downloading, 0, 2'000'000, 1'500'000.0}, "0 bytes of 2 MB \u00B7 1.5 MB/s"},
  };
  for (const auto& [progress, text] : cases) EXPECT_EQ(progress.statusText(), text);
}

class ModelPreparationTest : public AppStateFixture {
 protected:
  void SetUp() override {
    // The gated generator has to be in place before makeState(), so that the state prepares its
    // model through it.
    AppStateFixture::SetUp();
    generator = gated;
    makeState();
  }

  // Starts preparing "gemma4-e2b"; the outcome lands in `outcome`.
  void startPreparing(std::stop_token stop = {}) {
    // The callback writes to the fixture and not to the state, so it still works when a test has
    // destroyed the state; in that case downloadAtEnd stays empty. `ended` is set last because the
    // tests wait on it before they read the other fields.
    state->prepareModel(
        *ModelCatalog::tier("gemma4-e2b"),
        [this](std::exception_ptr error) {
          onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
          downloadAtEnd = state ? state->modelDownload() : std::nullopt;
          outcome = error;
          ended = true;
        },
        stop);
    // Once the generator is inside its preparation, it has a progress callback that report() can
    // use.
    ASSERT_TRUE(gated->waitUntilPreparing());
  }

  // Passes a download report through the preparation's callback (which
  // posts it to the main thread) and applies it.
  void report(std::int64_t completed, std::int64_t total) {
    // Progress takes the total first and the completed count second, the reverse of this helper's
    // parameters.
    gated->report(Progress{total, completed});
    // The posted update is delivered here, so a check right after report() already sees it.
    QCoreApplication::sendPostedEvents();
  }

  void expectDownload(std::optional<ModelDownloadProgress> expected) {
    EXPECT_EQ(state->modelDownload(), expected);
  }

  // Kept under its own type, so that tests can reach report() and finish() on the generator the
  // state uses.
  std::shared_ptr<GatedPreparationGenerator> gated = std::make_shared<GatedPreparationGenerator>();
  bool ended = false;
  bool onMainThread = false;
  std::exception_ptr outcome;
  // What the state showed at the moment the callback ran, which tells whether the progress was
  // cleared before the outcome was delivered.
  std::optional<ModelDownloadProgress> downloadAtEnd;
};

TEST_F(ModelPreparationTest, ProgressMovesFromPreparingThroughDownloadingToLoading) {
  startPreparing();
  const std::int64_t estimate = 3'865'470'566;  // 3.6 x 2^30, truncated
  // Until a report brings a real size, the total is the tier's own estimate.
  expectDownload(ModelDownloadProgress{Phase::preparing, 0, estimate, 0});
  EXPECT_EQ(state->statusText(), "Preparing\u2026");

  report(100, 400);
  // A single sample gives no time span, so the rate is 0 and the text leaves it out.
  expectDownload(ModelDownloadProgress{Phase::downloading, 100, 400, 0});
  EXPECT_EQ(state->statusText(), "100 bytes of 400 bytes");

  clock->advance(std::chrono::milliseconds(500));
  report(125, 400);
  // 25 more bytes in half a second make 50 bytes/s.
  expectDownload(ModelDownloadProgress{Phase::downloading, 125, 400, 50});
  EXPECT_EQ(state->statusText(), "125 bytes of 400 bytes \u00B7 50 bytes/s");

  // 1.5 s after the first report, the first sample has left the window.
  clock->advance(std::chrono::milliseconds(1000));
  report(200, 400);
  // The samples left are 125 bytes at 0.5 s and 200 bytes at 1.5 s, so the rate is 75 bytes over 1
  // s. A sample exactly one second old still counts.
  expectDownload(ModelDownloadProgress{Phase::downloading, 200, 400, 75});
  EXPECT_EQ(state->downloadRateSamples().size(), 2u);

  // Reports without a size change nothing.
  report(0, 0);
  report(0, 1);
  state->updateDownloadProgress(0.5, 1);
  expectDownload(ModelDownloadProgress{Phase::downloading, 200, 400, 75});

  report(400, 400);
  // A completed download switches to loading. The byte counts stay at those of the last
  // downloading report, 200 and not 400, while the rate and its samples are dropped.
  expectDownload(ModelDownloadProgress{Phase::loading, 200, 400, 0});
  EXPECT_EQ(state->statusText(), "Loading into memory\u2026");
  EXPECT_TRUE(state->downloadRateSamples().empty());
  // Loading is not left again: a late report of a partial download is ignored.
  report(300, 400);
  expectDownload(ModelDownloadProgress{Phase::loading, 200, 400, 0});

  gated->finish();
  ASSERT_TRUE(waitFor([&] { return ended; }));
  EXPECT_TRUE(onMainThread);
  EXPECT_FALSE(outcome);
  EXPECT_FALSE(downloadAtEnd);
  EXPECT_TRUE(state->downloadRateSamples().empty());

  // A report after the end finds nothing to update.
  state->updateDownloadProgress(0.5, 400);
  EXPECT_FALSE(state->modelDownload());
  EXPECT_EQ(state->statusText(), "");
}

TEST_F(ModelPreparationTest, AModelAlreadyOnDiskGoesStraightToLoading) {
  startPreparing();
  report(1, 1);
  // A total of 1 carries no size, yet a fraction of 1 still means complete, so the phase changes
  // and the estimate stays as the total.
  expectDownload(ModelDownloadProgress{Phase::loading, 0, 3'865'470'566, 0});
  gated->finish();
  ASSERT_TRUE(waitFor([&] { return ended; }));
}

TEST_F(ModelPreparationTest, NonFiniteOrNegativeFractionsAreIgnored) {
  startPreparing();
  // A valid quarter of 400 sets 100 bytes as the value that the bad fractions must leave alone.
  state->updateDownloadProgress(0.25, 400);
  for (double fraction : {std::nan(""), -0.5, -std::numeric_limits<double>::infinity(),
                          std::numeric_limits<double>::infinity()}) {
    state->updateDownloadProgress(fraction, 400);
    expectDownload(ModelDownloadProgress{Phase::downloading, 100, 400, 0});
  }
  // A huge total stays inside the 64-bit range.
  state->updateDownloadProgress(0.5, std::numeric_limits<std::int64_t>::max());
  // As a double the largest 64-bit value rounds to 2^63, and half of that is 2^62, the number
  // expected here.
  EXPECT_EQ(state->modelDownload()->bytesDownloaded, std::int64_t{4611686018427387904});
  gated->finish();
  ASSERT_TRUE(waitFor([&] { return ended; }));
}

TEST_F(ModelPreparationTest, AFailedPreparationClearsTheProgressBeforeItsErrorArrives) {
  startPreparing();
  report(100, 400);
  gated->finish(std::make_exception_ptr(UserFacingError("The model could not be downloaded.")));
  ASSERT_TRUE(waitFor([&] { return ended; }));
  EXPECT_FALSE(downloadAtEnd);
  ASSERT_TRUE(outcome);
  try {
    // An exception of another type would pass the handler below and fail the test.
    std::rethrow_exception(outcome);
  } catch (const UserFacingError& e) {
    EXPECT_STREQ(e.what(), "The model could not be downloaded.");
  }
  EXPECT_TRUE(state->downloadRateSamples().empty());
}

TEST_F(ModelPreparationTest, AStopRequestCancelsThePreparation) {
  std::stop_source stop;
  startPreparing(stop.get_token());
  stop.request_stop();
  // finish() is not called here, so the stop request alone has to end the held preparation.
  ASSERT_TRUE(waitFor([&] { return ended; }));
  ASSERT_TRUE(outcome);
  EXPECT_THROW(std::rethrow_exception(outcome), Cancelled);
  EXPECT_FALSE(state->modelDownload());
}

TEST_F(ModelPreparationTest, TheCallerHearsTheOutcomeEvenAfterTheStateWasDestroyed) {
  startPreparing();
  // The report goes to the generator directly and its posted update is not delivered yet, so the
  // state is destroyed while that update may still be waiting.
  gated->report(Progress{400, 100});
  state.reset();
  gated->finish();
  ASSERT_TRUE(waitFor([&] { return ended; }));
  EXPECT_FALSE(outcome);
}

TEST_F(ModelPreparationTest, EachChangeIsSignalledOnceAndEqualValuesAreNot) {
  int emitted = 0;
  QObject::connect(state.get(), &AppState::modelDownloadChanged, [&] { ++emitted; });
  startPreparing();
  // The three signals are the start of preparing, the first download report and the clearing at
  // the end.
  EXPECT_EQ(emitted, 1);
  report(100, 400);
  EXPECT_EQ(emitted, 2);
  // Same bytes at the same moment: the same value, no signal.
  state->updateDownloadProgress(0.25, 400);
  EXPECT_EQ(emitted, 2);
  gated->finish();
  ASSERT_TRUE(waitFor([&] { return ended; }));
  EXPECT_EQ(emitted, 3);
}

// Which models are on disk is read again whenever the program changed the
// models folder (a preparation or the chat's runner downloading, a deletion)
// and signalled on the main thread when it changed.
TEST_F(ModelPreparationTest, WhichModelsAreOnDiskIsFollowedAndSignalledWhenItChanges) {
  const ModelTier& e2b = *ModelCatalog::tier("gemma4-e2b");
  int changes = 0, modelChanges = 0;
  bool onMainThreadOnly = true;
  QObject::connect(state.get(), &AppState::downloadedModelsChanged, [&] {
    ++changes;
    // The flag is only ever narrowed, so one signal on another thread is remembered to the end of
    // the test.
    onMainThreadOnly = onMainThreadOnly && QThread::currentThread() == QCoreApplication::instance()->thread();
  });
  QObject::connect(state.get(), &AppState::modelsChanged, [&] { ++modelChanges; });
  const auto install = [&] {
    work.write("Models/models--mlx-community--gemma-4-e2b-it-4bit/snapshots/main/model.safetensors", "w");
  };
  const auto onDisk = [&] { return state->downloadedTierIDs().count(e2b.id) == 1; };
  const ModelStore store = state->store();
  // The note comes from a thread other than the main one. After join() it has been given, but the
  // signal may still have to wait for the main thread's event loop.
  const auto noteFromAWorker = [store] { std::thread([store] { store.noteModelFilesChanged(); }).join(); };
  EXPECT_FALSE(onDisk());

  // `changes` is the running total after the step and not the step's own count, so the second
  // step, which finds nothing new, expects 1 again.
  const struct {
    const char* name;
    std::function<void()> act;
    bool downloaded;
    int changes;
  } steps[] = {
      {"a document's preparation downloads it",
       [&] {
         startPreparing();
         install();
         gated->finish();
         ASSERT_TRUE(waitFor([&] { return ended; }));
       },
       true, 1},
      {"told again with nothing new", noteFromAWorker, true, 1},
      {"deleted", [&] { store.deleteModel(e2b); }, false, 2},
      {"the chat's runner downloads it on its worker", [&] { install(); noteFromAWorker(); }, true, 3},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    EXPECT_TRUE(waitFor([&] { return onDisk() == step.downloaded && changes == step.changes; }, 2000));
    // For a step that changes nothing the wait above can succeed at once, so events are processed
    // again to let a surplus signal show up in the checks below.
    QCoreApplication::processEvents();
    EXPECT_EQ(onDisk(), step.downloaded);
    EXPECT_EQ(changes, step.changes);
  }
  EXPECT_TRUE(onMainThreadOnly);
  // Every change of the files is a change of the models too; noting a new
  // choice says so even with nothing new on disk.
  EXPECT_EQ(modelChanges, 3);
  state->noteModelsChanged();
  EXPECT_EQ(modelChanges, 4);
  EXPECT_EQ(changes, 3);
}

}  // namespace
}  // namespace sorvan
