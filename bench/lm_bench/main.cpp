// lm_bench: measures the Gemma 4 runtime on a model folder, prints reference
// outputs for given prompt ids, or writes a synthetic full-size model.
//
//   lm_bench --synthetic e2b --out DIR           write a random-weight model
//   lm_bench --model DIR [--threads N]           speed, memory, bandwidth bound
//   lm_bench --model DIR --tokens 2,105,... [--greedy N] [--json]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/kernels/machine_probe.h"
#include "bench/lm_bench/synthetic_model.h"
#include "runtime/gemma4_model.h"
#include "runtime/generate.h"
#include "runtime/sampler.h"
#include "runtime/thread_pool.h"

namespace {

using namespace sorvan::runtime;
using Clock = std::chrono::steady_clock;

// Exactly one of model and synthetic is set once parse() has accepted the options. A non-empty
// tokens list selects reference outputs instead of measurements.
struct Options {
  std::string model, synthetic, out;
  std::vector<int32_t> tokens;
  int greedy = 0;
  bool json = false;
  size_t threads = 0;
  int decodeTokens = 128;
  std::vector<int64_t> prefillLengths{512, 4096};
  int64_t memoryContext = 0;  // prefill this many tokens to measure peak memory
  bool float32 = false;  // float32 activations in the products (else integer)
};

void usage() {
  std::cerr << "usage: lm_bench --synthetic e2b|e4b|12b|26b-a4b|31b --out DIR\n"
               "       lm_bench --model DIR [--threads N] [--decode N] [--prefill 512,4096] [--context N] [--float32]\n"
               "       lm_bench --model DIR --tokens 2,105,... [--greedy N] [--json] [--threads N] [--float32]\n";
}

// Splits at commas, so "512,4096" gives {512, 4096} and an empty text gives an empty list. An item
// that does not start with a number makes stoll throw, which main reports as an error.
template <class T>
std::vector<T> parseList(const std::string& text) {
  std::vector<T> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(static_cast<T>(std::stoll(item)));
  return out;
}

// There are two ways to fail: nullopt for an unknown flag or a bad combination, which makes main
// print the usage and return 2, and an exception for a missing or unreadable value, which ends
// with 1.
std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read the value as a flag.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--model") o.model = value();
    else if (arg == "--synthetic") o.synthetic = value();
    else if (arg == "--out") o.out = value();
    else if (arg == "--tokens") o.tokens = parseList<int32_t>(value());
    else if (arg == "--greedy") o.greedy = std::stoi(value());
    else if (arg == "--json") o.json = true;
    else if (arg == "--threads") o.threads = static_cast<size_t>(std::stoul(value()));
    else if (arg == "--decode") o.decodeTokens = std::stoi(value());
    else if (arg == "--prefill") o.prefillLengths = parseList<int64_t>(value());
    else if (arg == "--context") o.memoryContext = std::stoll(value());
    else if (arg == "--float32") o.float32 = true;
    else return std::nullopt;
  }
  // The two are equal when both modes are given or neither is; both cases are rejected.
  if (o.synthetic.empty() == o.model.empty()) return std::nullopt;
  if (!o.synthetic.empty() && o.out.empty()) return std::nullopt;
  // A prompt holds at least its BOS; an empty list (--prefill "") skips prefill.
  for (int64_t length : o.prefillLengths)
    if (length < 1) return std::nullopt;
  if (o.decodeTokens < 0 || o.memoryContext < 0) return std::nullopt;
  return o;
}

double seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Linux reports kilobytes, so dividing by 1024 gives MiB.
double peakResidentMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// The fixed seed gives the same prompt on every run, so timings stay comparable. n must be at
// least 1, because the first slot is always written with id 2, the BOS; the others are drawn from
// 3 upwards. The max() keeps the range valid for a tiny vocabulary.
std::vector<int32_t> randomTokens(int64_t n, int32_t vocab) {
  std::mt19937 engine(7);
  std::uniform_int_distribution<int32_t> pick(3, std::max(3, vocab - 1));
  std::vector<int32_t> out(static_cast<size_t>(n));
  out[0] = 2;
  for (size_t i = 1; i < out.size(); ++i) out[i] = pick(engine);
  return out;
}

// Runs the prompt once and then continues greedily. The first greedy token comes straight from the
// prompt's logits, so no extra forward pass is needed for it.
int referenceOutputs(Gemma4Model& model, const Options& o) {
  KVCache cache = model.newCache();
  std::vector<float> logits = prefill(model, o.tokens, cache, 512, {});
  // A copy, because the forward calls below overwrite logits while the output still needs the
  // prompt's own.
  const std::vector<float> finalLogits = logits;
  std::vector<int32_t> greedy;
  for (int i = 0; i < o.greedy; ++i) {
    greedy.push_back(argmax(logits));
    // The last token is not fed back, since nobody reads the logits after it: --greedy 3 runs two
    // forward passes.
    if (i + 1 < o.greedy) {
      const int32_t one[1] = {greedy.back()};
      model.forward(one, cache, LogitRows::Last, logits);
    }
  }
  if (o.json) {
    std::printf("{\"final_logits\": [");
    // Nine significant digits are enough to restore a float32 exactly, so the printed logits can
    // be compared bit for bit.
    for (size_t i = 0; i < finalLogits.size(); ++i) std::printf("%s%.9g", i ? ", " : "", finalLogits[i]);
    std::printf("], \"greedy_tokens\": [");
    for (size_t i = 0; i < greedy.size(); ++i) std::printf("%s%d", i ? ", " : "", greedy[i]);
    std::printf("]}\n");
  } else {
    std::printf("top-1 of the prompt: %d (logit %.4f)\ngreedy:", argmax(finalLogits),
                finalLogits[static_cast<size_t>(argmax(finalLogits))]);
    for (int32_t t : greedy) std::printf(" %d", t);
    std::printf("\n");
  }
  return 0;
}

// Decodes `count` tokens greedily after what `cache` holds and prints the
// rate and its relation to the bandwidth bound.
void decodeRun(Gemma4Model& model, KVCache& cache, std::vector<float>& logits, int count, const char* after,
               double bandwidth, double bytesPerToken) {
  // count must be above zero, as the median and fastest step below index into steps; both callers
  // check this. The logits passed in must belong to the last token in the cache, because the first
  // step picks its token from them.
  const auto decodeStart = Clock::now();
  std::vector<double> steps;
  for (int i = 0; i < count; ++i) {
    const int32_t one[1] = {argmax(logits)};
    const auto stepStart = Clock::now();
    model.forward(one, cache, LogitRows::Last, logits);
    // Only the forward pass is in a step's time, while the overall rate also includes choosing the
    // token.
    steps.push_back(seconds(stepStart));
  }
  const double rate = count / seconds(decodeStart);
  // If every token has to read all its weights from memory, bandwidth caps the rate. At 50 GB/s
  // and 2 GB per token the bound is 25 tok/s, and a measured 20 tok/s prints as fraction 0.80.
  const double bound = bandwidth / bytesPerToken;
  std::printf("decode  %5d tokens: %8.1f tok/s (%s); bandwidth bound %.1f tok/s, fraction %.2f\n", count, rate,
              after, bound, rate / bound);
  // On a shared machine the mean mixes in steps other processes held up;
  // the median and fastest step show what the runtime itself does.
  std::sort(steps.begin(), steps.end());
  // The steps are durations in ascending order, so the front is the fastest. For 128 steps the
  // median is taken at index 64, the upper of the two middle ones.
  std::printf("        per step: median %.1f tok/s, fastest %.1f tok/s\n", 1.0 / steps[steps.size() / 2],
              1.0 / steps.front());
}

// Bandwidth comes first because each decode run needs it for its bound. Every stage after that
// starts with a new cache, so no run sees the context of an earlier one.
int measure(Gemma4Model& model, const Options& o, ThreadPool& pool) {
  // Uses 1 GiB on the model's own pool, so the bound and the decoding rest on the same number of
  // threads.
  const double bandwidth = sorvan::bench::streamBandwidth(pool, size_t{1} << 30);
  const double bytesPerToken = static_cast<double>(model.weightBytesPerToken());
  std::printf("threads %zu, streaming bandwidth %.1f GB/s, weights read per token %.1f MB, activations %s\n",
              pool.size(), bandwidth / 1e9, bytesPerToken / 1e6, o.float32 ? "float32" : "integer");

  {  // warm-up, as benchmarks of other runtimes do: one prompt chunk pages the
     // weights in and grows the working buffers to their prefill size
    KVCache cache = model.newCache();
    prefill(model, randomTokens(512, model.vocabSize()), cache, 512, {});
  }
  if (o.decodeTokens > 0) {  // from an empty context (a lone BOS), as other runtimes' benchmarks decode
    KVCache cache = model.newCache();
    std::vector<float> logits = prefill(model, std::vector<int32_t>{2}, cache, 512, {});
    decodeRun(model, cache, logits, o.decodeTokens, "from an empty context", bandwidth, bytesPerToken);
  }
  for (int64_t length : o.prefillLengths) {
    KVCache cache = model.newCache();
    const std::vector<int32_t> tokens = randomTokens(length, model.vocabSize());
    // Started after the tokens and the cache exist, so only the prefill is timed.
    const auto start = Clock::now();
    std::vector<float> logits = prefill(model, tokens, cache, 512, {});
    const double s = seconds(start);
    std::printf("prefill %5lld tokens: %8.1f tok/s (%.2f s)\n", static_cast<long long>(length), length / s, s);
    // Decoding is repeated only after the first length in the list. With the default 512,4096 it
    // follows the 512-token prompt, and the longer one reports prefill alone.
    if (length == o.prefillLengths.front() && o.decodeTokens > 0) {
      const std::string after = "after a " + std::to_string(length) + "-token prompt";
      decodeRun(model, cache, logits, o.decodeTokens, after.c_str(), bandwidth, bytesPerToken);
    }
  }
  // Runs last so that its cache and buffers can raise the peak printed below. That peak covers the
  // whole life of the process, including the bandwidth buffer and the earlier runs.
  if (o.memoryContext > 0) {
    KVCache cache = model.newCache();
    const std::vector<int32_t> tokens = randomTokens(o.memoryContext, model.vocabSize());
    const auto start = Clock::now();
    prefill(model, tokens, cache, 512, {});
    std::printf("context %lld tokens: prefill %.1f tok/s, KV cache %.1f MiB\n",
                static_cast<long long>(o.memoryContext), o.memoryContext / seconds(start),
                static_cast<double>(cache.bytes()) / (1 << 20));
  }
  std::printf("peak resident memory %.1f MiB (model files %.1f MiB)\n", peakResidentMiB(),
              static_cast<double>(model.checkpoint().tensors().totalBytes()) / (1 << 20));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before anything is written to stdout, as setvbuf is only valid on an unused
  // stream.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
  try {
    const std::optional<Options> options = parse(argc, argv);
    if (!options) {
      usage();
      return 2;
    }
    const Options& o = *options;
    // Writing a synthetic model needs neither threads nor a loaded model, so this mode ends before
    // both are created.
    if (!o.synthetic.empty()) {
      const auto start = Clock::now();
      const uint64_t bytes = sorvan::bench::writeSyntheticModel(o.synthetic, o.out);
      std::printf("wrote %s: %.2f GB in %.1f s\n", o.out.c_str(), static_cast<double>(bytes) / 1e9, seconds(start));
      return 0;
    }
    // Shared because the model receives the same pool that measure() later hands to the bandwidth
    // probe.
    auto pool = std::make_shared<ThreadPool>(o.threads);  // 0: the processors this process may use
    auto model = Gemma4Model::load(o.model, pool);
    // Set before the modes part, so reference outputs and measurements both follow --float32.
    model->setActivations(o.float32 ? Activations::Float32 : Activations::Integer);
    // A prompt given with --tokens takes precedence, and the --decode, --prefill and --context
    // settings then have no effect.
    if (!o.tokens.empty()) return referenceOutputs(*model, o);
    return measure(*model, o, *pool);
  } catch (const std::exception& e) {
    std::cerr << "lm_bench: " << e.what() << "\n";
    return 1;
  }
}
