// Imports the files it is given through the import dispatch (with text
// recognition allowed) and prints, per file, the format, title, author,
// chapter count, paragraph count, character count, time and peak memory.
// Each file is read in a child process, so its peak memory is its own.
//
//   import_bench [--json] FILE...
// With --json, prints the extracted document of each file as the library
// stores it, instead of the table.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/text.h"
#include "import/document_importer.h"

using namespace sorvan;

namespace {

std::string cell(const std::optional<std::string>& s, std::size_t width) {
  std::string v = s ? text::graphemePrefix(*s, width) : "-";
  return v;
}

int importOne(const std::string& path, bool json) {
  auto start = std::chrono::steady_clock::now();
  try {
    ImportedDocument doc = importDocument(path, /*allowOCR=*/true, nullptr);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (json) {
      std::printf("%s\n", json::encode(doc).value_or("null").c_str());
      return 0;
    }
    std::size_t paragraphs = 0;
    for (const auto& c : doc.chapters) paragraphs += c.paragraphs.size();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("| %s | %s | %s | %s | %zu | %zu | %lld | %.1f ms | %.1f MB |\n",
                text::lastPathComponent(path).c_str(), std::string(documentFormatRawValue(doc.sourceFormat)).c_str(),
                cell(doc.title, 40).c_str(), cell(doc.author, 30).c_str(), doc.chapters.size(), paragraphs,
                static_cast<long long>(doc.characterCount()), ms, usage.ru_maxrss / 1024.0);
  } catch (const std::exception& e) {
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (json) {
      std::printf("null\n");
      return 1;
    }
    std::printf("| %s | refused: %s | | | | | | %.1f ms | |\n", text::lastPathComponent(path).c_str(), e.what(), ms);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: import_bench [--json] FILE...\n");
    return 2;
  }
  if (!json) {
    std::printf("| file | format | title | author | chapters | paragraphs | characters | time | peak RSS |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
  }
  int failures = 0;
  for (const auto& file : files) {
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      int rc = importOne(file, json);
      std::fflush(stdout);
      _exit(rc);
    }
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status)) {
      std::printf("| %s | crashed | | | | | | | |\n", file.c_str());
      ++failures;
    } else if (WEXITSTATUS(status) != 0) {
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
