// The text of a whole novel for benchmarks: The War of the Worlds from the
// test data corpora (SORVAN_TEST_DATA_DIR), or a generated text of the same size
// when the corpus is missing.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace sorvan::bench {

inline std::string novelText() {
  std::ifstream in(std::string(SORVAN_TEST_DATA_DIR) + "/corpora/reference/01_epub2-ncx_war-of-the-worlds.pandoc.txt",
                   std::ios::binary);
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string generated;
  for (int i = 0; generated.size() < 400000; ++i) {
    generated += "The Martians advanced across the common at dusk, sentence " + std::to_string(i) + ". ";
    if (i % 6 == 5) generated += "\n\n";
  }
  return generated;
}

}  // namespace sorvan::bench
