// AVX-512 kernels (built with -mavx512f -mavx512bw -mavx512dq -mavx512vl).
#include "runtime/kernels_isa.h"

namespace sorvan::runtime::isa {

const Table* avx512Table() { return nullptr; }

}  // namespace sorvan::runtime::isa
