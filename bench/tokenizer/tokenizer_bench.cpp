// Measures what the summarisation pipeline depends on: loading the 16 MB
// Gemma tokenizer.json and encoding a whole book single-threaded. Prints one
// line per figure; run it on an otherwise idle machine.
#include <algorithm>
#include <ctime>
#include <memory>
#include <random>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/text.h"
#include "runtime/tokenizer/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return std::move(buffer).str();
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The CJK lines of the tokenizer corpus, repeated to book length.
std::string cjkText() {
  std::ifstream in(fs::path(SORVAN_TEST_DATA_DIR) / "fixtures" / "tokenizer" / "corpus.jsonl");
  std::string joined;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"category\": \"cjk") == std::string::npos) continue;
    const auto start = line.find("\"text\": \"") + 9;
    std::string text = line.substr(start, line.rfind('"') - start);
    std::string decoded;  // the corpus writes non-ASCII as \uXXXX escapes
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 5 < text.size() && text[i + 1] == 'u') {
        char32_t c = static_cast<char32_t>(std::stoul(text.substr(i + 2, 4), nullptr, 16));
        i += 5;
        if (c >= 0xD800 && c < 0xDC00 && i + 6 < text.size() && text[i + 1] == '\\') {
          const char32_t low = static_cast<char32_t>(std::stoul(text.substr(i + 3, 4), nullptr, 16));
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        sorvan::text::appendUTF8(decoded, c);
      } else {
        decoded += text[i];
      }
    }
    joined += decoded + "\n";
  }
  // Characters drawn at random (fixed seed) from the corpus's CJK lines, with
  // a full stop every 12-40 characters and a paragraph break every ~300: no
  // repeated sentences, so no piece is encoded twice by luck.
  std::vector<std::string> pool;
  for (std::size_t p = 0; p < joined.size();) {
    const std::size_t begin = p;
    const char32_t c = sorvan::text::nextCodePoint(joined, p);
    if (c >= 0x3040) pool.push_back(joined.substr(begin, p - begin));
  }
  std::mt19937 random(12345);
  std::string out;
  std::size_t chars = 0, sinceStop = 0, sinceBreak = 0;
  while (chars < 300'000 && !pool.empty()) {
    out += pool[random() % pool.size()];
    ++chars, ++sinceStop, ++sinceBreak;
    if (sinceStop > 12 + random() % 28) out += "\u3002", sinceStop = 0, ++chars;
    if (sinceBreak > 300) out += "\n", sinceBreak = 0, ++chars;
  }
  return out;
}

// Every C++ source of the repository, each file once.
std::string codeText() {
  std::string out;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(SORVAN_SOURCE_DIR))) {
    const auto rel = entry.path().lexically_relative(SORVAN_SOURCE_DIR).string();
    if (rel.starts_with("build") || rel.starts_with(".")) continue;
    if (entry.path().extension() == ".cpp" || entry.path().extension() == ".h") out += readFile(entry.path());
  }
  return out;
}

// What first-touching fresh memory costs here: the load touches some 100 MB
// (the parser's buffers and our tables), so this bounds its floor.
double pageFaultMsPer100MB() {
  constexpr std::size_t n = 100u << 20;
  const auto start = Clock::now();
  std::unique_ptr<char[]> block(new char[n]);
  for (std::size_t i = 0; i < n; i += 4096) block[i] = 1;
  const double ms = secondsSince(start) * 1e3;
  std::printf("(first touch of 100 MB fresh memory on this machine: %.1f ms)\n", ms + block[n / 2] * 0);
  return ms;
}

void encodeRate(const sorvan::Tokenizer& tokenizer, const char* name, const std::string& text) {
  std::size_t codePoints = 0;
  for (unsigned char c : text) codePoints += (c & 0xC0) != 0x80;
  double best = 1e9;
  std::size_t tokens = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = Clock::now();
    tokens = tokenizer.encode(text, false).size();
    best = std::min(best, secondsSince(start));
  }
  std::printf("encode %-6s %8zu chars %7zu tokens  %.4f s  %.2f M chars/s  %.2f chars/token\n", name, codePoints, tokens,
              best, codePoints / best / 1e6, double(codePoints) / tokens);
}

}  // namespace

int main() {
  const fs::path folder = fs::path(SORVAN_TEST_DATA_DIR) / "fixtures" / "tokenizer" / "gemma4-derived";
  pageFaultMsPer100MB();
  std::vector<double> loads, cpu;
  std::shared_ptr<const sorvan::Tokenizer> tokenizer;
  for (int run = 0; run < 5; ++run) {
    tokenizer.reset();
    const auto start = Clock::now();
    const std::clock_t cpuStart = std::clock();
    tokenizer = sorvan::Tokenizer::loadFromFolder(folder);
    loads.push_back(secondsSince(start));
    cpu.push_back(double(std::clock() - cpuStart) / CLOCKS_PER_SEC);
  }
  std::sort(loads.begin(), loads.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf("load tokenizer.json (%.1f MB) + tokenizer_config.json: median %.1f ms (cpu %.1f ms), best %.1f ms\n",
              fs::file_size(folder / "tokenizer.json") / 1e6, loads[2] * 1e3, cpu[2] * 1e3, loads[0] * 1e3);

  const std::string prose =
      readFile(fs::path(SORVAN_TEST_DATA_DIR) / "corpora" / "reference" / "01_epub2-ncx_war-of-the-worlds.calibre.txt");
  encodeRate(*tokenizer, "prose", prose);
  encodeRate(*tokenizer, "cjk", cjkText());
  encodeRate(*tokenizer, "code", codeText());
  return 0;
}
