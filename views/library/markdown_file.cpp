// Reading and writing the exported Markdown file.
#include "views/library/markdown_file.h"

#include <QString>

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/errors.h"

namespace sorvan {

MarkdownFile MarkdownFile::read(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return {};
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // fromUtf8 replaces every invalid sequence with U+FFFD.
  return {QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString()};
}

void MarkdownFile::write(const std::filesystem::path& file) const {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  if (!out) throw UserFacingError("The summary couldn't be saved to \"" + file.filename().string() + "\".");
}

}  // namespace sorvan
