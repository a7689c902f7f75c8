/*
 * Turns a byte count into a short size text by dividing by 1000 until the rounded value is below
 * 1000 or the units run out, then cutting trailing zeros.
 */
#include "views/chat/byte_count.h"

#include <array>
#include <cmath>
#include <cstdio>

namespace sorvan::chatstyle {

std::string fileSizeText(std::int64_t bytes) {
  if (bytes <= 0) return "Zero KB";
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  // Kilobytes without decimals, megabytes with one, larger units with two.
  struct Unit {
    const char* name;
    int decimals;
  };
  static constexpr std::array<Unit, 5> units{{{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}}};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t index = 0;
  while (index + 1 < units.size()) {
    // Rounds to the decimals that will be shown, so 999,600 bytes reads "1 MB" and not "1000 KB".
    const double rounded = std::round(value * std::pow(10, units[index].decimals)) / std::pow(10, units[index].decimals);
    if (rounded < 1000.0) break;
    value /= 1000.0;
    ++index;
  }
  // Ample: the largest 64-bit count prints as 9223.37 in the last unit.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", units[index].decimals, value);
  std::string number = buffer;
  // "5.20" reads "5.2", "3.00" reads "3".
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return number + " " + units[index].name;
}

}  // namespace sorvan::chatstyle
