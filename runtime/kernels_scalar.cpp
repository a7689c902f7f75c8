// The portable reference kernels: plain loops that every other path is
// tested against.
#include <cmath>
#include <cstring>

#include "runtime/kernels_isa.h"

namespace sorvan::runtime::isa {
namespace {

// A bfloat16 is the upper half of a float32, so shifting its bits up by 16 gives the exact value:
// 0x3F80 becomes 0x3F800000, which is 1.0. The memcpy calls avoid any alignment or aliasing demand
// on p; i counts elements, not bytes.
inline float loadBf16(const std::byte* p, int64_t i) {
  uint16_t bits;
  std::memcpy(&bits, p + 2 * i, 2);
  uint32_t wide = static_cast<uint32_t>(bits) << 16;
  float value;
  std::memcpy(&value, &wide, 4);
  return value;
}

// Widens an IEEE half by rebuilding the float32 bit pattern in integers. Every half value fits a
// float32 exactly, so nothing is rounded.
inline float loadF16(const std::byte* p, int64_t i) {
  uint16_t h;
  std::memcpy(&h, p + 2 * i, 2);
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  uint32_t exponent = (h >> 10) & 0x1fu, mantissa = h & 0x3ffu, out;
  if (exponent == 0) {
    if (mantissa == 0) {
      out = sign;
    } else {
      // A subnormal half has no implicit leading one. The shift brings its top set bit up to 0x400
      // and lowers the exponent once per step, starting from 113 = 127 - 14. The smallest,
      // mantissa 1, takes ten shifts and ends at exponent 103, which is 2^-24.
      exponent = 113;
      while ((mantissa & 0x400u) == 0) {
        mantissa <<= 1;
        --exponent;
      }
      out = sign | (exponent << 23) | ((mantissa & 0x3ffu) << 13);
    }
  } else if (exponent == 0x1f) {
    // Infinity and NaN: the mantissa is carried over, so a NaN stays a NaN and a zero mantissa
    // stays infinity.
    out = sign | 0x7f800000u | (mantissa << 13);
  } else {
    // Rebiases the exponent from 15 to 127, hence + 112: 0x3C00 has exponent 15, which becomes
    // 127, giving 1.0.
    out = sign | ((exponent + 112) << 23) | (mantissa << 13);
  }
  float value;
  std::memcpy(&value, &out, 4);
  return value;
}

inline float loadF32(const std::byte* p, int64_t i) {
  float value;
  std::memcpy(&value, p + 4 * i, 4);
  return value;
}

inline float loadScale(int type, const std::byte* p, int64_t i) {
  if (type == kScaleBF16) return loadBf16(p, i);
  if (type == kScaleF16) return loadF16(p, i);
  return loadF32(p, i);
}

// Anything but the two 16-bit formats is read as float32, so callers must branch off kAffine
// first.
inline float loadDense(int format, const std::byte* p, int64_t i) {
  if (format == kBF16) return loadBf16(p, i);
  if (format == kF16) return loadF16(p, i);
  return loadF32(p, i);
}

// Dequantises columns [k0, k0 + kc) of row r into out.
void dequantRow(const Matrix& w, int64_t r, int64_t k0, int64_t kc, float* out) {
  const std::byte* row = w.data + static_cast<size_t>(r) * w.rowBytes;
  if (w.format != kAffine) {
    for (int64_t k = 0; k < kc; ++k) out[k] = loadDense(w.format, row, k0 + k);
    return;
  }
  const std::byte* scales = w.scales + static_cast<size_t>(r) * w.scaleRowBytes;
  const std::byte* biases = w.biases + static_cast<size_t>(r) * w.scaleRowBytes;
  // k0 and kc are multiples of the group size, so whole words and groups.
  const int perWord = 32 / w.bits;
  // With 4-bit codes a word holds 8 of them and the mask is 15; with 8-bit codes, 4 and 255.
  const uint32_t mask = (1u << w.bits) - 1u;
  for (int64_t k = 0; k < kc; k += perWord) {
    // The group is looked up once per word, which is right only while no word straddles two
    // groups. For 4-bit codes, groups of 64, k0 = 64 and k = 8, column 72 lies in group 1 and in
    // word 9, at byte 36 of the row.
    const int64_t g = (k0 + k) / w.groupSize;
    const float s = loadScale(w.scaleType, scales, g), b = loadScale(w.scaleType, biases, g);
    uint32_t word;
    std::memcpy(&word, row + 4 * ((k0 + k) / perWord), 4);
    // Codes are packed from the low bits up: in a 4-bit word ending in 0x21 the first code is 1
    // and the second 2.
    for (int j = 0; j < perWord; ++j) out[k + j] = s * static_cast<float>((word >> (j * w.bits)) & mask) + b;
  }
}

// Writes y[r] for rows [r0, r1) only, indexed by absolute row, so disjoint ranges can be computed
// independently. For affine rows the sum of (s * code + b) * x over a group is split into s *
// sum(code * x) + b * sum(x); xsum[g] must therefore hold the sum of x over group g. Dense formats
// never read xsum.
void matvecRows(const Matrix& w, const float* x, const float* xsum, float* y, int64_t r0,
                int64_t r1) {
  for (int64_t r = r0; r < r1; ++r) {
    const std::byte* row = w.data + static_cast<size_t>(r) * w.rowBytes;
    float total = 0.0f;
    if (w.format != kAffine) {
      for (int64_t k = 0; k < w.cols; ++k) total += loadDense(w.format, row, k) * x[k];
      y[r] = total;
      continue;
    }
    const std::byte* scales = w.scales + static_cast<size_t>(r) * w.scaleRowBytes;
    const std::byte* biases = w.biases + static_cast<size_t>(r) * w.scaleRowBytes;
    const int64_t groups = w.cols / w.groupSize;
    const int perWord = 32 / w.bits;
    const uint32_t mask = (1u << w.bits) - 1u;
    for (int64_t g = 0; g < groups; ++g) {
      // Whole words at a time: a group is a multiple of 8 codes.
      float acc = 0.0f;
      for (int64_t k = g * w.groupSize; k < (g + 1) * w.groupSize; k += perWord) {
        uint32_t word;
        std::memcpy(&word, row + 4 * (k / perWord), 4);
        for (int j = 0; j < perWord; ++j) {
          acc += static_cast<float>((word >> (j * w.bits)) & mask) * x[k + j];
        }
      }
      total += loadScale(w.scaleType, scales, g) * acc + loadScale(w.scaleType, biases, g) * xsum[g];
    }
    y[r] = total;
  }
}

// Stores the rows transposed: column k of all count rows lies together at panel[k * ldp], the
// order in which panelProduct walks it. That function steps by kPanelRows, so a panel meant for it
// needs ldp equal to kPanelRows.
void dequantPanel(const Matrix& w, int64_t r0, int64_t count, int64_t k0, int64_t kc,
                  float* panel, int64_t ldp) {
  // A fixed stack buffer, so wide slices go through in chunks: kc = 6144 is done as 4096 and then
  // 2048. Chunk starts must still fall on group boundaries for dequantRow, so the group size has
  // to divide 4096 when there is more than one chunk.
  float row[4096];
  for (int64_t j = 0; j < count; ++j) {
    for (int64_t kb = 0; kb < kc; kb += 4096) {
      const int64_t len = kc - kb < 4096 ? kc - kb : 4096;
      dequantRow(w, r0 + j, k0 + kb, len, row);
      for (int64_t k = 0; k < len; ++k) panel[(kb + k) * ldp + j] = row[k];
    }
  }
  // Clears the unused lanes of a short panel, so a reader that takes the full width finds zeros
  // there rather than stale values.
  for (int64_t k = 0; k < kc; ++k)
    for (int64_t j = count; j < ldp; ++j) panel[k * ldp + j] = 0.0f;
}

// Multiplies n packed input rows by one panel. count may not exceed kPanelRows, the size of acc.
void panelProduct(const float* panel, int64_t count, int64_t kc, const float* xp, int64_t n, float* y,
                  int64_t ldy, bool accumulate) {
  for (int64_t i = 0; i < n; ++i) {
    float acc[kPanelRows] = {};
    // xp holds blocks of kPackRows input rows, interleaved column by column. Were kPackRows 4 and
    // kc 100, row 6 would start at 1 * 400 + 2 = 402 and have its next column 4 floats on.
    const float* xi = xp + (i / kPackRows) * kc * kPackRows + i % kPackRows;
    for (int64_t k = 0; k < kc; ++k) {
      const float xv = xi[k * kPackRows];
      const float* p = panel + k * kPanelRows;
      for (int64_t j = 0; j < count; ++j) acc[j] += xv * p[j];
    }
    float* yi = y + i * ldy;
    // Without accumulate, y is overwritten and need not be initialised; with it, a further slice
    // of columns adds to the earlier result.
    for (int64_t j = 0; j < count; ++j) yi[j] = accumulate ? yi[j] + acc[j] : acc[j];
  }
}

bool handlesAll(const Matrix&) { return true; }

// Rounds rows of x to int16 per group (see kernels_isa.h): step = max|x| /
// 32767, codes rounded to nearest (ties to even, as the vector paths'
// conversions do), sum = Σ code * step.
void quantizeRows(const float* x, int64_t ldx, int64_t n, int64_t cols, int groupSize, int16_t* q, float* scale,
                  float* sum) {
  const int64_t groups = cols / groupSize;
  for (int64_t i = 0; i < n; ++i) {
    for (int64_t g = 0; g < groups; ++g) {
      const float* xg = x + i * ldx + g * groupSize;
      float largest = 0.0f;
      for (int k = 0; k < groupSize; ++k) largest = std::fmax(largest, std::fabs(xg[k]));
      // An all-zero group gets inverse 0, so its codes, step and sum all become 0 with no division
      // by zero.
      const float inverse = largest > 0.0f ? 32767.0f / largest : 0.0f;
      int32_t total = 0;
      for (int k = 0; k < groupSize; ++k) {
        // The product can round to just above 32767, so it is clamped before narrowing to int16.
        // With largest = 2, an input of 1 gives 16383.5, which rounds to the even 16384.
        const float v = std::fmin(std::fmax(xg[k] * inverse, -32767.0f), 32767.0f);
        const auto code = static_cast<int32_t>(std::nearbyint(v));
        q[i * cols + g * groupSize + k] = static_cast<int16_t>(code);
        total += code;
      }
      scale[i * groups + g] = largest / 32767.0f;
      // Sums the rounded codes rather than the original floats, so the bias term sees the same
      // inputs as the integer dot product.
      sum[i * groups + g] = static_cast<float>(total) * (largest / 32767.0f);
    }
  }
}

bool handlesQ16(const Matrix& w) { return w.format == kAffine && (w.bits == 4 || w.bits == 8); }

// This path reads the codes in plain column order, so preparing them is a copy of w.cols values.
void prepareQ16(const Matrix& w, const int16_t* q, int16_t* qprep) {
  std::memcpy(qprep, q, static_cast<size_t>(w.cols) * sizeof(int16_t));
}

// The integer sums are exact (a group of 128 codes of 255 times 32767
// stays below 2^31); only the per-group scaling is float.
void matvecRowsQ16(const Matrix& w, const int16_t* q, const float* step, const float* xsum, float* y, int64_t r0,
                  int64_t r1) {
  const int64_t groups = w.cols / w.groupSize;
  const int perWord = 32 / w.bits;
  const uint32_t mask = (1u << w.bits) - 1u;
  for (int64_t r = r0; r < r1; ++r) {
    const std::byte* row = w.data + static_cast<size_t>(r) * w.rowBytes;
    const std::byte* scales = w.scales + static_cast<size_t>(r) * w.scaleRowBytes;
    const std::byte* biases = w.biases + static_cast<size_t>(r) * w.scaleRowBytes;
    float total = 0.0f;
    for (int64_t g = 0; g < groups; ++g) {
      int32_t dot = 0;
      for (int64_t k = g * w.groupSize; k < (g + 1) * w.groupSize; k += perWord) {
        uint32_t word;
        std::memcpy(&word, row + 4 * (k / perWord), 4);
        for (int j = 0; j < perWord; ++j) dot += static_cast<int32_t>((word >> (j * w.bits)) & mask) * q[k + j];
      }
      // step[g] turns the integer dot product back into units of x, then the weight scale applies.
      // The bias uses xsum as matvecRows does, here in the form quantizeRows writes to sum.
      total += loadScale(w.scaleType, scales, g) * step[g] * static_cast<float>(dot) +
               loadScale(w.scaleType, biases, g) * xsum[g];
    }
    y[r] = total;
  }
}

// The tanh approximation of GELU, in place. A non-null up multiplies each result elementwise, as
// in a gated feed-forward layer.
void gelu(float* x, const float* up, int64_t n) {
  constexpr float kAlpha = 0.7978845608028654f;  // sqrt(2/pi)
  for (int64_t i = 0; i < n; ++i) {
    const float v = x[i];
    const float g = 0.5f * v * (1.0f + std::tanh(kAlpha * (v + 0.044715f * v * v * v)));
    x[i] = up != nullptr ? g * up[i] : g;
  }
}

// Squashes values smoothly into [-cap, cap], leaving small ones nearly unchanged: with cap 30, an
// input of 30 becomes about 22.8. cap must not be zero.
void softcap(float* x, int64_t n, float cap) {
  for (int64_t i = 0; i < n; ++i) x[i] = cap * std::tanh(x[i] / cap);
}

// The exponential half of a softmax: x is overwritten and the total returned, leaving the division
// to the caller. Passing the maximum as shift keeps every exponent at or below 0, so exp cannot
// overflow.
double expShifted(float* x, int64_t n, float shift) {
  double total = 0.0;
  for (int64_t i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - shift);
    total += x[i];
  }
  return total;
}

// Initialised by position, so the order must follow Table's members; nullptr marks entries this
// path does not supply.
constexpr Table kTable{handlesAll, nullptr,   matvecRows, nullptr,      dequantPanel, panelProduct, quantizeRows, nullptr,
                       nullptr,    handlesQ16, prepareQ16, matvecRowsQ16, gelu,         softcap,      expShifted};

}  // namespace

const Table& scalarTable() { return kTable; }

}  // namespace sorvan::runtime::isa
