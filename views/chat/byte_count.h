// File sizes as the model views show them: decimal units (1 KB = 1000 bytes)
// with one unit word, like the desktop's file managers.
#pragma once

#include <cstdint>
#include <string>

namespace sorvan::chatstyle {

// "Zero KB", "1 byte", "999 bytes", "12 KB", "5.2 MB", "3.87 GB". Negative
// counts read as zero. Never fails.
std::string fileSizeText(std::int64_t bytes);

}  // namespace sorvan::chatstyle
