// AVX2 + FMA kernels (built with -mavx2 -mfma -mf16c).
#include "runtime/kernels_isa.h"

namespace sorvan::runtime::isa {

const Table* avx2Table() { return nullptr; }

}  // namespace sorvan::runtime::isa
