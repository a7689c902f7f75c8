// Reading and writing the exported Markdown file.
#include "views/library/markdown_file.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>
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
  const QString name = QFile::decodeName(QByteArray::fromStdString(file.string()));
  const auto failure = [&](QString reason) {
    // One sentence: the reason as a clause after the path.
    if (reason.size() > 1 && reason[1].isLower()) reason[0] = reason[0].toLower();
    if (reason.endsWith(QLatin1Char('.'))) reason.chop(1);
    return UserFacingError("The summary couldn't be saved to \"" + name.toStdString() + "\": " + reason.toStdString() +
                           ".");
  };
  std::error_code error;
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  if (!std::filesystem::is_directory(folder, error)) throw failure(QStringLiteral("there is no such folder"));
  // Only a regular file is replaced: the new file is renamed into place,
  // which would put a plain file where a device or a pipe was.
  const auto status = std::filesystem::status(file, error);
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    throw failure(std::filesystem::is_directory(status)
                      ? QStringLiteral("that name belongs to a folder")
                      : QStringLiteral("that name belongs to something that isn't a file"));
  }
  // Written to a temporary file beside the target and renamed over it once
  // every byte is on the disk: a write that fails half-way leaves no part of
  // a file, and the file that was there stays whole.
  QSaveFile out(name);
  if (!out.open(QIODevice::WriteOnly)) throw failure(out.errorString());
  const auto size = static_cast<qint64>(text.size());
  if (out.write(text.data(), size) != size) {
    const QString reason = out.errorString();
    out.cancelWriting();
    throw failure(reason);
  }
  if (!out.commit()) throw failure(out.errorString());
}

}  // namespace sorvan
