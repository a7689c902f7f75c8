#include "runtime/kernels.h"

#include <cpuid.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "runtime/huge_page_allocator.h"
#include "runtime/kernels_isa.h"
#include "runtime/runtime_error.h"
#include "runtime/thread_pool.h"

namespace sorvan::runtime {
namespace {

// Activation rows at or above this count use the panel (matrix-matrix)
// product; fewer rows run one matrix-vector product each.
constexpr int64_t kPanelMinRows = 24;
// Columns per panel block: the 32-row panel (32 KiB) stays in L1.
constexpr int64_t kPanelCols = 256;
// Products that read fewer weight bytes run on the calling thread only.
constexpr size_t kParallelMinBytes = 96 * 1024;
// Elements per task of parallel element-wise kernels.
constexpr int64_t kElementwiseGrain = 16 * 1024;

bool cpuHasF16c() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
}

bool cpuHasAvx2() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && cpuHasF16c();
}

bool cpuHasAvx512() {
  return cpuHasAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}

KernelPath detectPath() {
  KernelPath best = KernelPath::Scalar;
  if (cpuHasAvx2() && isa::avx2Table() != nullptr) best = KernelPath::Avx2;
  if (cpuHasAvx512() && isa::avx512Table() != nullptr) best = KernelPath::Avx512;
  if (const char* wanted = std::getenv("SORVAN_KERNEL_PATH")) {
    const std::string_view name(wanted);
    if (name == "scalar") best = KernelPath::Scalar;
    if (name == "avx2" && best == KernelPath::Avx512) best = KernelPath::Avx2;
  }
  return best;
}

const isa::Table& tableFor(KernelPath path) {
  const isa::Table* table = nullptr;
  if (path == KernelPath::Avx512) table = isa::avx512Table();
  if (path == KernelPath::Avx2) table = isa::avx2Table();
  return table != nullptr ? *table : isa::scalarTable();
}

isa::Matrix toIsa(const WeightMatrix& w) {
  isa::Matrix m{};
  m.format = w.format == WeightFormat::F32    ? isa::kF32
             : w.format == WeightFormat::BF16 ? isa::kBF16
             : w.format == WeightFormat::F16  ? isa::kF16
                                              : isa::kAffine;
  m.bits = w.bits;
  m.groupSize = w.groupSize;
  m.scaleType = w.scaleType == DType::BF16  ? isa::kScaleBF16
                : w.scaleType == DType::F16 ? isa::kScaleF16
                                            : isa::kScaleF32;
  m.rows = w.rows;
  m.cols = w.cols;
  m.data = w.data;
  m.scales = w.scales;
  m.biases = w.biases;
  m.rowBytes = w.rowBytes();
  m.scaleRowBytes = w.scaleRowBytes();
  return m;
}

// Runs body over [0, count) in ranges, on the pool when there is one and
// the work is large enough.
void forRanges(const ComputeContext& context, bool parallel, int64_t count, int64_t grain,
               const std::function<void(int64_t, int64_t)>& body) {
  if (context.pool == nullptr || !parallel || context.pool->size() <= 1) {
    body(0, count);
  } else {
    context.pool->parallelRanges(count, grain, body);
  }
}

// Group sums of one activation vector (affine weights only).
void groupSums(const isa::Matrix& m, const float* x, float* sums) {
  const int64_t groups = m.cols / m.groupSize;
  for (int64_t g = 0; g < groups; ++g) {
    float total = 0.0f;
    for (int64_t k = g * m.groupSize; k < (g + 1) * m.groupSize; ++k) total += x[k];
    sums[g] = total;
  }
}

// One product of a fused matrix-vector dispatch, with its prepared input.
struct VectorProduct {
  const isa::Table* table;
  isa::Matrix m;
  float* y;
  int64_t ldy;
  bool integer = false;  // int16 activations (matvecRowsQ16)
  int64_t firstBlock = 0;  // index of its first 16-row block in the dispatch
  size_t inputAt = 0, sumAt = 0;  // where its inputs lie in the shared buffers
  const float* input = nullptr;   // n prepared activation vectors, cols floats each
  const int16_t* codes = nullptr;  // integer: n prepared code vectors, cols each
  const float* steps = nullptr;   // integer: n x groups steps
  const float* xsum = nullptr;    // n x groups sums (affine only)
};

// Activation buffers of matrix-vector products, reused between calls so
// decoding allocates nothing per token.
struct PreparedInputs {
  std::vector<float> prepared, sums, steps;
  std::vector<int16_t> codes, rounded;
};

// Writes the prepared activations (and group sums) of `m` for n rows of x
// into `inputs` at the given offsets; returns the group-sum floats used.
size_t prepareInputs(const isa::Table& table, const isa::Matrix& m, const float* x, int64_t ldx, int64_t n,
                     PreparedInputs& inputs, size_t preparedOffset, size_t sumOffset) {
  const int64_t groups = m.format == isa::kAffine ? m.cols / m.groupSize : 0;
  inputs.prepared.resize(preparedOffset + static_cast<size_t>(n * m.cols));
  inputs.sums.resize(sumOffset + static_cast<size_t>(n * groups));
  for (int64_t i = 0; i < n; ++i) {
    float* dst = inputs.prepared.data() + preparedOffset + i * m.cols;
    if (table.prepareVector != nullptr) {
      table.prepareVector(m, x + i * ldx, dst);
    } else {
      std::copy_n(x + i * ldx, m.cols, dst);
    }
    if (groups > 0) groupSums(m, x + i * ldx, inputs.sums.data() + sumOffset + i * groups);
  }
  return static_cast<size_t>(n * groups);
}

// As prepareInputs for the integer products: codes (in the table's order),
// steps and sums of n rows of x.
size_t prepareCodes(const isa::Table& table, const isa::Matrix& m, const float* x, int64_t ldx, int64_t n,
                    PreparedInputs& inputs, size_t codeOffset, size_t sumOffset) {
  const int64_t groups = m.cols / m.groupSize;
  inputs.codes.resize(codeOffset + static_cast<size_t>(n * m.cols));
  inputs.sums.resize(sumOffset + static_cast<size_t>(n * groups));
  inputs.steps.resize(inputs.sums.size());
  inputs.rounded.resize(static_cast<size_t>(m.cols));
  for (int64_t i = 0; i < n; ++i) {
    const size_t at = sumOffset + static_cast<size_t>(i * groups);
    table.quantizeRows(x + i * ldx, ldx, 1, m.cols, m.groupSize, inputs.rounded.data(), inputs.steps.data() + at,
                       inputs.sums.data() + at);
    table.prepareQ16(m, inputs.rounded.data(), inputs.codes.data() + codeOffset + i * m.cols);
  }
  return static_cast<size_t>(n * groups);
}

// Rows [r0, r1) of one product for all n activation rows: each weight row
// is decoded once per batch of up to kMaxBatch activations (one at a time
// when the table has no batch kernel).
void vectorProductRows(const VectorProduct& p, int64_t n, int64_t r0, int64_t r1) {
  const isa::Table& table = *p.table;
  const int64_t groups = p.m.format == isa::kAffine ? p.m.cols / p.m.groupSize : 0;
  if (p.integer) {
    for (int64_t t = 0; t < n; ++t) {
      table.matvecRowsQ16(p.m, p.codes + t * p.m.cols, p.steps + t * groups, p.xsum + t * groups, p.y + t * p.ldy,
                         r0, r1);
    }
    return;
  }
  for (int64_t i = 0; i < n; i += isa::kMaxBatch) {
    const int64_t count = std::min(isa::kMaxBatch, n - i);
    if (table.matvecRowsBatch != nullptr && count > 1) {
      table.matvecRowsBatch(p.m, p.input + i * p.m.cols, p.xsum + i * groups, count, p.y + i * p.ldy, p.ldy,
                            r0, r1);
      continue;
    }
    for (int64_t t = i; t < i + count; ++t) {
      table.matvecRows(p.m, p.input + t * p.m.cols, p.xsum + t * groups, p.y + t * p.ldy, r0, r1);
    }
  }
}

// Fewer than kPanelMinRows activation rows through one or more matrices
// that read the same input: one pool dispatch for all of them, split in
// 16-row blocks (which keeps each thread's output lines apart).
void vectorProducts(const ComputeContext& context, std::span<VectorProduct> products, const float* x,
                    int64_t ldx, int64_t n) {
  thread_local PreparedInputs inputs;
  size_t prepared = 0, codes = 0, sums = 0, bytes = 0;
  int64_t blocks = 0;
  for (VectorProduct& p : products) {
    // Matrices of the same shape and format share one prepared input.
    const VectorProduct* same = nullptr;
    for (const VectorProduct* q = products.data(); q != &p; ++q)
      if (q->table == p.table && q->integer == p.integer && q->m.format == p.m.format && q->m.bits == p.m.bits &&
          q->m.cols == p.m.cols && q->m.groupSize == p.m.groupSize) {
        same = q;
      }
    if (same != nullptr) {
      p.inputAt = same->inputAt;
      p.sumAt = same->sumAt;
    } else if (p.integer) {
      p.inputAt = codes;
      p.sumAt = sums;
      sums += prepareCodes(*p.table, p.m, x, ldx, n, inputs, codes, sums);
      codes += static_cast<size_t>(n * p.m.cols);
    } else {
      p.inputAt = prepared;
      p.sumAt = sums;
      sums += prepareInputs(*p.table, p.m, x, ldx, n, inputs, prepared, sums);
      prepared += static_cast<size_t>(n * p.m.cols);
    }
    p.firstBlock = blocks;
    blocks += (p.m.rows + 15) / 16;
    bytes += static_cast<size_t>(p.m.rows) * (p.m.rowBytes + 2 * p.m.scaleRowBytes);
  }
  inputs.steps.resize(inputs.sums.size());
  for (VectorProduct& p : products) {
    // The buffers no longer grow.
    if (p.integer) {
      p.codes = inputs.codes.data() + p.inputAt;
      p.steps = inputs.steps.data() + p.sumAt;
    } else {
      p.input = inputs.prepared.data() + p.inputAt;
    }
    p.xsum = inputs.sums.data() + p.sumAt;
  }
  forRanges(context, bytes >= kParallelMinBytes, blocks, 1, [&](int64_t b0, int64_t b1) {
    for (const VectorProduct& p : products) {
      const int64_t end = p.firstBlock + (p.m.rows + 15) / 16;
      const int64_t lo = std::max(b0, p.firstBlock), hi = std::min(b1, end);
      if (lo >= hi) continue;
      vectorProductRows(p, n, (lo - p.firstBlock) * 16, std::min(p.m.rows, (hi - p.firstBlock) * 16));
    }
  });
}

// Activations packed for panelProduct, reused between calls: for each
// column block [k0, k0 + kc) of kPanelCols and each block of kPackRows rows,
// the block's columns one after another, kPackRows floats each (rows past
// n are zero). Block (k0, b) starts at k0 * paddedRows + b * kc * kPackRows.
void packActivations(const ComputeContext& context, const float* x, int64_t ldx, int64_t n, int64_t cols,
                     float* packed) {
  const int64_t blocks = (n + isa::kPackRows - 1) / isa::kPackRows;
  const int64_t paddedRows = blocks * isa::kPackRows;
  forRanges(context, n * cols >= kElementwiseGrain, blocks, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t b = b0; b < b1; ++b) {
      const int64_t i0 = b * isa::kPackRows;
      const int64_t rows = std::min(isa::kPackRows, n - i0);
      for (int64_t k0 = 0; k0 < cols; k0 += kPanelCols) {
        const int64_t kc = std::min(kPanelCols, cols - k0);
        float* dst = packed + k0 * paddedRows + b * kc * isa::kPackRows;
        for (int64_t i = 0; i < isa::kPackRows; ++i) {
          if (i >= rows) {
            for (int64_t k = 0; k < kc; ++k) dst[k * isa::kPackRows + i] = 0.0f;
            continue;
          }
          const float* src = x + (i0 + i) * ldx + k0;
          for (int64_t k = 0; k < kc; ++k) dst[k * isa::kPackRows + i] = src[k];
        }
      }
    }
  });
}

// Weight rows x activation rows of one task of a panel product. A task
// takes up to kGroupPanels panels of weights against one chunk of activation
// rows: for each column block it dequantises one panel at a time into L1 and
// runs it over the chunk, whose columns of the block then stay in L2 for
// the next panel of the group, so the activations are fetched from further
// out once per group instead of once per panel.
constexpr int64_t kGroupPanels = 4;
constexpr int64_t kChunkRows = 512;

// One product of a panel dispatch: y (row stride ldy) = x · mᵀ.
struct PanelJob {
  isa::Matrix m;
  float* y;
  int64_t ldy;
  int64_t panels() const { return (m.rows + isa::kPanelRows - 1) / isa::kPanelRows; }
};

struct PanelTasks {
  int64_t groupPanels, groups, chunks, chunkRows;
};

// Splits products of the same n activation rows into tasks of up to
// kGroupPanels panels of one product against a chunk of at most kChunkRows
// rows, chosen so that the threads finish together: the tasks cost about
// the same, so the dispatch takes ceil(tasks / threads) task times. Of the
// splits (panels per group, row chunks) the one with the least such time
// wins, counting a task's fixed cost (dequantising its panels, about
// kTaskOverheadRows rows of products); ties go to fewer, larger tasks.
constexpr int64_t kTaskOverheadRows = 16;

PanelTasks panelTasks(std::span<const PanelJob> jobs, int64_t n, int64_t threads) {
  const int64_t minChunks = (n + kChunkRows - 1) / kChunkRows;
  const int64_t maxChunks = std::max(minChunks, n / 48);
  PanelTasks best{};
  int64_t bestTime = INT64_MAX;
  for (int64_t groupPanels = kGroupPanels; groupPanels >= 1; --groupPanels) {
    int64_t groups = 0;
    for (const PanelJob& job : jobs) groups += (job.panels() + groupPanels - 1) / groupPanels;
    for (int64_t wanted = minChunks; wanted <= maxChunks; ++wanted) {
      // Chunks start at packed blocks.
      const int64_t chunkRows = ((n + wanted - 1) / wanted + isa::kPackRows - 1) / isa::kPackRows * isa::kPackRows;
      const int64_t chunks = (n + chunkRows - 1) / chunkRows;
      const int64_t rounds = (groups * chunks + threads - 1) / threads;
      const int64_t time = rounds * groupPanels * (chunkRows + kTaskOverheadRows);
      if (time < bestTime) {
        bestTime = time;
        best = {groupPanels, groups, chunks, chunkRows};
      }
    }
  }
  return best;
}

// Calls body(task) for every task in [0, count) on the context's threads,
// one task at a time (a thread that finishes early takes the next).
void forTasks(const ComputeContext& context, int64_t count, const std::function<void(int64_t)>& body) {
  if (context.pool == nullptr || context.pool->size() <= 1) {
    for (int64_t t = 0; t < count; ++t) body(t);
  } else {
    context.pool->parallelFor(count, body);
  }
}

// Runs products of the same n activation rows as one dispatch of balanced
// tasks (see panelTasks): each task walks the column blocks and, within
// each, its group's panels, calling step(job, r0, count, k0, kc, i0, rows)
// for rows [r0, r0 + count) of jobs[job], columns [k0, k0 + kc) and
// activation rows [i0, i0 + rows).
template <class Step>
void runPanelTasks(const ComputeContext& context, std::span<const PanelJob> jobs, int64_t n, const Step& step) {
  const auto threads = static_cast<int64_t>(context.pool != nullptr ? context.pool->size() : 1);
  const PanelTasks tasks = panelTasks(jobs, n, threads);
  // Threads never run at quite the same speed, so a dispatch ends on average
  // about half a task after the first thread runs out of work. The last
  // round's tasks are split in two by activation rows: the pool hands tasks
  // out in order, so the halves come last and the tail is half as long.
  const int64_t whole = tasks.groups * tasks.chunks;
  const int64_t split = threads > 1 && whole > threads && tasks.chunkRows >= 2 * isa::kPackRows ? threads : 0;
  forTasks(context, whole + split, [&](int64_t task) {
    int64_t t = task, half = -1;
    if (task >= whole - split) {
      t = whole - split + (task - (whole - split)) / 2;
      half = (task - (whole - split)) % 2;
    }
    int64_t group = t / tasks.chunks;
    size_t job = 0;
    for (; group >= (jobs[job].panels() + tasks.groupPanels - 1) / tasks.groupPanels; ++job)
      group -= (jobs[job].panels() + tasks.groupPanels - 1) / tasks.groupPanels;
    const isa::Matrix& m = jobs[job].m;
    const int64_t firstPanel = group * tasks.groupPanels;
    const int64_t lastPanel = std::min(jobs[job].panels(), firstPanel + tasks.groupPanels);
    int64_t i0 = (t % tasks.chunks) * tasks.chunkRows;
    int64_t rows = std::min(tasks.chunkRows, n - i0);
    if (half >= 0) {
      // Halves start at packed blocks.
      const int64_t firstRows = (rows / 2 + isa::kPackRows - 1) / isa::kPackRows * isa::kPackRows;
      if (half == 0) {
        rows = std::min(rows, firstRows);
      } else {
        i0 += firstRows;
        rows -= firstRows;
      }
    }
    if (rows <= 0) return;
    for (int64_t k0 = 0; k0 < m.cols; k0 += kPanelCols) {
      const int64_t kc = std::min(kPanelCols, m.cols - k0);
      for (int64_t p = firstPanel; p < lastPanel; ++p) {
        const int64_t r0 = p * isa::kPanelRows;
        step(job, r0, std::min(isa::kPanelRows, m.rows - r0), k0, kc, i0, rows);
      }
    }
  });
}

// Products of the same activations x [n, cols] with every job's matrix (all
// of `cols` columns): x is packed once for all of them.
void panelProducts(const ComputeContext& context, const isa::Table& table, std::span<const PanelJob> jobs,
                   const float* x, int64_t ldx, int64_t n) {
  const int64_t cols = jobs[0].m.cols;
  thread_local HugeFloatBuffer packed;
  const int64_t paddedRows = (n + isa::kPackRows - 1) / isa::kPackRows * isa::kPackRows;
  packed.resize(static_cast<size_t>(paddedRows * cols));
  packActivations(context, x, ldx, n, cols, packed.data());
  const float* xp = packed.data();
  struct alignas(64) Panel {
    float values[isa::kPanelRows * kPanelCols];
  };
  runPanelTasks(context, jobs, n,
                [&](size_t job, int64_t r0, int64_t count, int64_t k0, int64_t kc, int64_t i0, int64_t rows) {
                  thread_local std::unique_ptr<Panel> panel = std::make_unique<Panel>();
                  const PanelJob& j = jobs[job];
                  table.dequantPanel(j.m, r0, count, k0, kc, panel->values, isa::kPanelRows);
                  table.panelProduct(panel->values, count, kc, xp + k0 * paddedRows + i0 * kc, rows,
                                     j.y + i0 * j.ldy + r0, j.ldy, k0 > 0);
                });
}

// The table for matrix-vector products of `m`: a path that cannot take this
// shape hands it to the next narrower one (AVX-512 needs 128-column blocks
// for 4-bit rows, AVX2 64): the 26B model's expert width 704 and MLP width
// 2112 are such shapes.
const isa::Table* vectorTable(const ComputeContext& context, const isa::Matrix& m) {
  const isa::Table* table = &tableFor(context.path);
  if (!table->handles(m) && context.path == KernelPath::Avx512) table = &tableFor(KernelPath::Avx2);
  if (!table->handles(m)) table = &isa::scalarTable();
  return table;
}

bool cpuHasVnni() {
  static const bool vnni = __builtin_cpu_supports("avx512vnni");
  return vnni;
}

// A matrix-vector product of `m` with int16 activations: on the context's
// path when it takes the shape (AVX-512 only with VNNI), else on the next
// narrower one; the scalar path takes every affine shape.
VectorProduct integerVectorProduct(const ComputeContext& context, const isa::Matrix& m) {
  const isa::Table* table = &tableFor(context.path);
  const auto takes = [&](const isa::Table* t) {
    return t->matvecRowsQ16 != nullptr && t->handlesQ16(m) && (t != isa::avx512Table() || cpuHasVnni());
  };
  if (!takes(table) && context.path == KernelPath::Avx512) table = &tableFor(KernelPath::Avx2);
  if (!takes(table)) table = &isa::scalarTable();
  VectorProduct product{table, m, nullptr, 0};
  product.integer = true;
  return product;
}

// The product of `m` with fewer than kPanelMinRows activation rows.
VectorProduct vectorProduct(const ComputeContext& context, const isa::Matrix& m, float* y, int64_t ldy) {
  if (context.activations == Activations::Integer && isa::scalarTable().handlesQ16(m)) {
    VectorProduct product = integerVectorProduct(context, m);
    product.y = y;
    product.ldy = ldy;
    return product;
  }
  return VectorProduct{vectorTable(context, m), m, y, ldy};
}

// Whether products of `m` with many activation rows may use the table's
// 16-bit integer kernels.
bool useQuantizedProduct(const ComputeContext& context, const isa::Table& table, const isa::Matrix& m) {
  return context.activations == Activations::Integer && table.panelProductQ != nullptr && m.format == isa::kAffine &&
         kPanelCols % m.groupSize == 0 && cpuHasVnni();
}

// Activations quantised for the 16-bit products, reused between calls.
struct QuantizedInputs {
  std::vector<int16_t> q;
  std::vector<float> scale, sum;
};

// As panelProducts (same tasks, one dispatch for all the jobs), with the
// activations quantised to int16 once for all of them and the panels
// unpacked to int16 code pairs. Every job has the first one's columns and
// group size.
void quantizedProducts(const ComputeContext& context, const isa::Table& table, std::span<const PanelJob> jobs,
                       const float* x, int64_t ldx, int64_t n) {
  thread_local QuantizedInputs inputs;
  const int64_t cols = jobs[0].m.cols;
  const int groupSize = jobs[0].m.groupSize;
  const int64_t groups = cols / groupSize;
  inputs.q.resize(static_cast<size_t>(n * cols));
  inputs.scale.resize(static_cast<size_t>(n * groups));
  inputs.sum.resize(static_cast<size_t>(n * groups));
  int16_t* q = inputs.q.data();
  float* scale = inputs.scale.data();
  float* sum = inputs.sum.data();
  forRanges(context, true, n, 16, [&](int64_t i0, int64_t i1) {
    table.quantizeRows(x + i0 * ldx, ldx, i1 - i0, cols, groupSize, q + i0 * cols, scale + i0 * groups,
                       sum + i0 * groups);
  });
  struct alignas(64) Panel {
    int32_t codes[kPanelCols / 2 * isa::kPanelRows];
    float scales[kPanelCols / 32 * isa::kPanelRows];
    float biases[kPanelCols / 32 * isa::kPanelRows];
  };
  runPanelTasks(context, jobs, n,
                [&](size_t job, int64_t r0, int64_t count, int64_t k0, int64_t kc, int64_t i0, int64_t rows) {
                  thread_local std::unique_ptr<Panel> panel = std::make_unique<Panel>();
                  const PanelJob& j = jobs[job];
                  const int64_t g0 = k0 / groupSize;
                  table.unpackPanelQ(j.m, r0, count, k0, kc, panel->codes, panel->scales, panel->biases);
                  table.panelProductQ(panel->codes, panel->scales, panel->biases, count, kc, groupSize,
                                      q + i0 * cols + k0, cols, scale + i0 * groups + g0, sum + i0 * groups + g0,
                                      groups, rows, j.y + i0 * j.ldy + r0, j.ldy, k0 > 0);
                });
}

}  // namespace

KernelPath bestKernelPath() {
  static const KernelPath path = detectPath();
  return path;
}

std::vector<KernelPath> availableKernelPaths() {
  std::vector<KernelPath> paths{KernelPath::Scalar};
  if (cpuHasAvx2() && isa::avx2Table() != nullptr) paths.push_back(KernelPath::Avx2);
  if (cpuHasAvx512() && isa::avx512Table() != nullptr) paths.push_back(KernelPath::Avx512);
  return paths;
}

std::string_view kernelPathName(KernelPath path) {
  switch (path) {
    case KernelPath::Avx2: return "avx2";
    case KernelPath::Avx512: return "avx512";
    default: return "scalar";
  }
}

size_t WeightMatrix::rowBytes() const {
  if (format == WeightFormat::Affine) return static_cast<size_t>(cols) * bits / 8;
  return static_cast<size_t>(cols) * (format == WeightFormat::F32 ? 4 : 2);
}

size_t WeightMatrix::scaleRowBytes() const {
  if (format != WeightFormat::Affine) return 0;
  return static_cast<size_t>(cols / groupSize) * dtypeSize(scaleType);
}

size_t WeightMatrix::streamedBytes() const {
  return static_cast<size_t>(rows) * (rowBytes() + 2 * scaleRowBytes());
}

WeightMatrix WeightMatrix::rowRange(int64_t begin, int64_t count) const {
  WeightMatrix out = *this;
  out.rows = count;
  out.data = data + static_cast<size_t>(begin) * rowBytes();
  if (quantized()) {
    out.scales = scales + static_cast<size_t>(begin) * scaleRowBytes();
    out.biases = biases + static_cast<size_t>(begin) * scaleRowBytes();
  }
  return out;
}

void matmul(const ComputeContext& context, const WeightMatrix& w, const float* x, int64_t ldx,
            float* y, int64_t ldy, int64_t n) {
  if (n <= 0 || w.rows <= 0) return;
  if (w.cols <= 0) {
    for (int64_t i = 0; i < n; ++i) std::fill_n(y + i * ldy, w.rows, 0.0f);
    return;
  }
  const isa::Matrix m = toIsa(w);
  if (n >= kPanelMinRows) {
    const isa::Table& table = tableFor(context.path);
    const PanelJob job{m, y, ldy};
    if (useQuantizedProduct(context, table, m)) {
      quantizedProducts(context, table, std::span(&job, 1), x, ldx, n);
    } else {
      panelProducts(context, table, std::span(&job, 1), x, ldx, n);
    }
    return;
  }
  VectorProduct product = vectorProduct(context, m, y, ldy);
  vectorProducts(context, std::span<VectorProduct>(&product, 1), x, ldx, n);
}

void matmulShared(const ComputeContext& context, std::span<const SharedInputProduct> products, const float* x,
                  int64_t ldx, int64_t n) {
  if (n <= 0) return;
  if (n >= kPanelMinRows) {
    // One packing of x and one dispatch for all the float panel products,
    // one quantisation of x and one dispatch for the integer ones (of the
    // first integer product's group size).
    const isa::Table& table = tableFor(context.path);
    std::array<PanelJob, 8> jobs, integerJobs;
    size_t count = 0, integerCount = 0;
    for (const SharedInputProduct& p : products) {
      const isa::Matrix m = toIsa(*p.w);
      const bool empty = m.rows <= 0 || m.cols <= 0;
      if (!empty && useQuantizedProduct(context, table, m) && integerCount < integerJobs.size() &&
          (integerCount == 0 || m.groupSize == integerJobs[0].m.groupSize)) {
        integerJobs[integerCount++] = PanelJob{m, p.y, p.ldy};
      } else if (!empty && !useQuantizedProduct(context, table, m) && count < jobs.size()) {
        jobs[count++] = PanelJob{m, p.y, p.ldy};
      } else {
        matmul(context, *p.w, x, ldx, p.y, p.ldy, n);
      }
    }
    if (count > 0) panelProducts(context, table, std::span<const PanelJob>(jobs.data(), count), x, ldx, n);
    if (integerCount > 0)
      quantizedProducts(context, table, std::span<const PanelJob>(integerJobs.data(), integerCount), x, ldx, n);
    return;
  }
  if (products.size() > 8) {
    for (const SharedInputProduct& p : products) matmul(context, *p.w, x, ldx, p.y, p.ldy, n);
    return;
  }
  std::array<VectorProduct, 8> fused;
  size_t count = 0;
  for (const SharedInputProduct& p : products) {
    if (p.w->rows <= 0) continue;
    if (p.w->cols <= 0) {
      matmul(context, *p.w, x, ldx, p.y, p.ldy, n);
      continue;
    }
    const isa::Matrix m = toIsa(*p.w);
    fused[count++] = vectorProduct(context, m, p.y, p.ldy);
  }
  vectorProducts(context, std::span<VectorProduct>(fused.data(), count), x, ldx, n);
}

void gatherRow(const WeightMatrix& w, int64_t row, float* out) {
  isa::scalarTable().dequantPanel(toIsa(w), row, 1, 0, w.cols, out, 1);
}

void gatherRows(const ComputeContext& context, const WeightMatrix& w, const int64_t* ids, int64_t n, float* out) {
  for (int64_t i = 0; i < n; ++i) {
    if (ids[i] < 0 || ids[i] >= w.rows) {
      throw ModelFileError("A token id lies outside the model's vocabulary.");
    }
  }
  forRows(context, n, w.cols, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) gatherRow(w, ids[i], out + i * w.cols);
  });
}

void rmsNorm(const float* x, const float* weight, int64_t n, float eps, float* y) {
  // Eight running sums in double, in vector registers: one sum would wait
  // on each add before the next.
  using Pair = double __attribute__((vector_size(16)));
  using FloatPair = float __attribute__((vector_size(8)));
  const auto squaresAt = [x](int64_t k) {
    FloatPair f;
    std::memcpy(&f, x + k, sizeof f);
    const Pair d = __builtin_convertvector(f, Pair);
    return d * d;
  };
  Pair p0 = {}, p1 = {}, p2 = {}, p3 = {};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    p0 += squaresAt(i);
    p1 += squaresAt(i + 2);
    p2 += squaresAt(i + 4);
    p3 += squaresAt(i + 6);
  }
  const Pair sum = (p0 + p2) + (p1 + p3);
  double squares = sum[0] + sum[1];
  for (; i < n; ++i) squares += static_cast<double>(x[i]) * x[i];
  const float inv = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(n) + eps));
  // y may be x: each vector is read before it is written.
  using Four = float __attribute__((vector_size(16)));
  for (i = 0; i + 4 <= n; i += 4) {
    Four v, w = {1.0f, 1.0f, 1.0f, 1.0f};
    std::memcpy(&v, x + i, sizeof v);
    if (weight != nullptr) std::memcpy(&w, weight + i, sizeof w);
    v = v * inv * w;
    std::memcpy(y + i, &v, sizeof v);
  }
  for (; i < n; ++i) y[i] = x[i] * inv * (weight != nullptr ? weight[i] : 1.0f);
}

void rmsNormRows(const float* x, const float* weight, int64_t rows, int64_t n, float eps,
                 float* y) {
  for (int64_t r = 0; r < rows; ++r) rmsNorm(x + r * n, weight, n, eps, y + r * n);
}

void rmsNormRows(const ComputeContext& context, const float* x, const float* weight, int64_t rows, int64_t n,
                 float eps, float* y) {
  const int64_t grain = std::max<int64_t>(1, kElementwiseGrain / std::max<int64_t>(1, n));
  forRanges(context, rows * n >= 2 * kElementwiseGrain, rows, grain, [&](int64_t r0, int64_t r1) {
    rmsNormRows(x + r0 * n, weight, r1 - r0, n, eps, y + r0 * n);
  });
}

void softmax(float* x, int64_t n) {
  if (n <= 0) return;
  const float top = *std::max_element(x, x + n);
  const double total = tableFor(bestKernelPath()).expShifted(x, n, top);
  scale(x, n, static_cast<float>(1.0 / total));
}

double expShifted(float* x, int64_t n, float shift) {
  return n > 0 ? tableFor(bestKernelPath()).expShifted(x, n, shift) : 0.0;
}

void geluTanh(float* x, int64_t n) { tableFor(bestKernelPath()).gelu(x, nullptr, n); }

void geluTanhMul(float* gate, const float* up, int64_t n) {
  tableFor(bestKernelPath()).gelu(gate, up, n);
}

void softcap(float* x, int64_t n, float cap) { tableFor(bestKernelPath()).softcap(x, n, cap); }

void geluTanhMul(const ComputeContext& context, float* gate, const float* up, int64_t n) {
  const isa::Table& table = tableFor(context.path);
  forRanges(context, n >= 2 * kElementwiseGrain, n, kElementwiseGrain, [&](int64_t b, int64_t e) {
    table.gelu(gate + b, up != nullptr ? up + b : nullptr, e - b);
  });
}

void softcap(const ComputeContext& context, float* x, int64_t n, float cap) {
  const isa::Table& table = tableFor(context.path);
  forRanges(context, n >= 2 * kElementwiseGrain, n, kElementwiseGrain,
            [&](int64_t b, int64_t e) { table.softcap(x + b, e - b, cap); });
}

void forRows(const ComputeContext& context, int64_t rows, int64_t rowCost,
             const std::function<void(int64_t, int64_t)>& body) {
  if (rows <= 0) return;
  const int64_t cost = std::max<int64_t>(1, rowCost);
  forRanges(context, rows * cost >= 2 * kElementwiseGrain, rows, std::max<int64_t>(1, kElementwiseGrain / cost),
            body);
}

void addInto(const ComputeContext& context, float* a, const float* b, int64_t n) {
  forRows(context, n, 1, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) a[i] += b[i];
  });
}

void scale(const ComputeContext& context, float* x, int64_t n, float a) {
  forRows(context, n, 1, [&](int64_t begin, int64_t end) { scale(x + begin, end - begin, a); });
}

float dot(const float* a, const float* b, int64_t n) {
  float total = 0.0f;
  for (int64_t i = 0; i < n; ++i) total += a[i] * b[i];
  return total;
}

void axpy(float a, const float* x, float* y, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] += a * x[i];
}

void scale(float* x, int64_t n, float a) {
  for (int64_t i = 0; i < n; ++i) x[i] *= a;
}

std::vector<float> ropeInverseFrequencies(int64_t headDim, double theta,
                                          double partialRotaryFactor) {
  const int64_t pairs = headDim / 2;
  const auto rotated = static_cast<int64_t>(partialRotaryFactor * static_cast<double>(headDim) / 2.0);
  std::vector<float> inv(static_cast<size_t>(pairs), 0.0f);
  for (int64_t i = 0; i < std::min(rotated, pairs); ++i) {
    inv[static_cast<size_t>(i)] =
        static_cast<float>(std::pow(theta, -2.0 * static_cast<double>(i) / static_cast<double>(headDim)));
  }
  return inv;
}

void applyRope(float* x, int64_t heads, int64_t headDim, const float* invFreq, int64_t position) {
  const int64_t half = headDim / 2;
  for (int64_t i = 0; i < half; ++i) {
    if (invFreq[i] == 0.0f) continue;
    const float angle = static_cast<float>(position) * invFreq[i];
    const float c = std::cos(angle), s = std::sin(angle);
    for (int64_t h = 0; h < heads; ++h) {
      float* head = x + h * headDim;
      const float a = head[i], b = head[i + half];
      head[i] = a * c - b * s;
      head[i + half] = a * s + b * c;
    }
  }
}

void applyRopeRows(const ComputeContext& context, float* x, int64_t rows, int64_t ldx, int64_t heads,
                   int64_t headDim, const float* invFreq, int64_t firstPosition) {
  forRows(context, rows, heads * headDim, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) applyRope(x + i * ldx, heads, headDim, invFreq, firstPosition + i);
  });
}

}  // namespace sorvan::runtime
