/*
 * Imports a MOBI file: reads it whole, parses the Palm database and record 0, refuses what cannot
 * be read, then joins and decodes the text records into one markup string. That string is cut into
 * chapters at its page breaks, or handled as one piece when it has fewer than two. One budget runs
 * through the text extraction and chapter building, counting blocks and chapters and carrying the
 * stop token. The title and author come from the header, with the database name as the last resort
 * for the title.
 */
#include "import/mobi_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "core/errors.h"
#include "core/import_error.h"
#include "core/text.h"
#include "import/html_chapters.h"
#include "import/html_text_extractor.h"
#include "import/import_limits.h"
#include "import/mobi_header.h"
#include "import/mobi_text.h"
#include "import/palm_database.h"

namespace sorvan {
namespace {

constexpr std::uint32_t kExthAuthor = 100;
constexpr std::uint32_t kExthTitle = 503;
// A paragraph of exactly 80 still counts as short: pieceChapter() tests for at least 81.
constexpr std::size_t kShortParagraph = 80;  // Characters (grapheme clusters).

// Takes the error number as an argument, so the caller's errno is captured before any call made
// here can change it.
[[noreturn]] void throwReadError(int error) {
  throw ImportError::fileUnreadable(std::error_code(error, std::generic_category()).message());
}

[[noreturn]] void throwTooLarge(std::uint64_t maxBytes) {
  throw ImportError::malformedDocument("the MOBI file is larger than the limit of " + byteSizeText(maxBytes));
}

// The whole file, at most `maxBytes` of it; throws fileUnreadable with the
// system's description, or for anything but a regular file. Opening does not
// wait for a writer when the path has become a named pipe since it was checked.
Bytes readWholeFile(const std::filesystem::path& file, std::uint64_t maxBytes, const std::stop_token& stop) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throwReadError(errno);
  // Closes the descriptor on every way out, including the exceptions thrown below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) throwReadError(errno);
  // Judges the file actually opened, so it holds even if the path has come to name something else.
  requireRegularMode(info.st_mode);
  // A negative size is raised to zero first; cast directly, it would become a huge unsigned
  // number. The test also bounds the reservation below.
  if (static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)) > maxBytes) throwTooLarge(maxBytes);
  Bytes bytes;
  if (info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
  for (;;) {
    // Checked before each chunk of at most 64 KB, so a cancel does not wait for the rest of the
    // file.
    if (stop.stop_requested()) throw Cancelled();
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    // A signal interrupted the read before any data arrived; it is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throwReadError(errno);
    if (got == 0) break;
    // The file may have grown since fstat.
    if (bytes.size() + static_cast<std::size_t>(got) > maxBytes) throwTooLarge(maxBytes);
    bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
  }
  return bytes;
}

// The refusals, in their fixed order, before any text is read.
void checkReadable(const PalmDatabase& db, const MOBIHeader& header) {
  using Kind = MOBIHeader::Compression::Kind;
  if (header.compression.kind == Kind::unknown) {
    throw ImportError::malformedDocument("unknown MOBI compression type " +
                                            std::to_string(header.compression.code));
  }
  if (header.compression.kind == Kind::huffCDIC) throw ImportError::unsupportedKindleFormat();
  if (header.fileVersion >= 8) throw ImportError::unsupportedKindleFormat();
  if (header.encryptionType != 0) {
    throw ImportError::fileUnreadable("the MOBI file is DRM-protected");
  }
  // Record 0 is the header and text starts at record 1, so the count must stay below the number of
  // records: with 10 records, 1 to 9 are accepted.
  if (header.textRecordCount <= 0 ||
      static_cast<std::uint64_t>(header.textRecordCount) >= db.records.size()) {
    throw ImportError::malformedDocument("MOBI text record count out of range");
  }
}

// `at` must not lie beyond the end of the text, or the subtraction wraps; `lowerPrefix` must
// already be lowercase, since only the text is folded.
bool startsWithIgnoringASCIICase(std::string_view text, std::size_t at, std::string_view lowerPrefix) {
  if (text.size() - at < lowerPrefix.size()) return false;
  for (std::size_t i = 0; i < lowerPrefix.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerPrefix[i]) return false;
  }
  return true;
}

// A half-open range of byte offsets. In "a<mbp:pagebreak/>b" it is 1 to 17, which leaves the
// pieces "a" and "b".
struct PageBreak {
  std::size_t start = 0;
  std::size_t end = 0;
};

// The first page break at or after `from`: "<mbp:pagebreak", anything up to
// the next ">", and a closing "</mbp:pagebreak>" after white space, letters
// in either case (what the expression <mbp:pagebreak[^>]*>(\s*</mbp:pagebreak>)?
// matches, case-insensitively). Linear in the text it passes over.
std::optional<PageBreak> nextPageBreak(std::string_view markup, std::size_t from) {
  static constexpr std::string_view kOpen = "<mbp:pagebreak";
  static constexpr std::string_view kClose = "</mbp:pagebreak>";
  for (std::size_t at = markup.find('<', from); at != std::string_view::npos; at = markup.find('<', at + 1)) {
    if (!startsWithIgnoringASCIICase(markup, at, kOpen)) continue;
    const std::size_t close = markup.find('>', at + kOpen.size());
    if (close == std::string_view::npos) return std::nullopt;  // no later one closes either
    PageBreak found{at, close + 1};
    std::size_t pos = found.end;
    // Looks past white space without claiming it: the range grows only if the closing tag follows,
    // otherwise the white space stays with the next piece.
    while (pos < markup.size()) {
      std::size_t next = pos;
      if (!text::isPatternWhitespace(text::nextCodePoint(markup, next))) break;
      pos = next;
    }
    if (startsWithIgnoringASCIICase(markup, pos, kClose)) found.end = pos + kClose.size();
    return found;
  }
  return std::nullopt;
}

// Chapters that have only a title do not count, so a book made of headings alone is refused as
// having no readable text.
bool hasParagraph(const std::vector<Chapter>& chapters) {
  for (const Chapter& chapter : chapters) {
    if (!chapter.paragraphs.empty()) return true;
  }
  return false;
}

}  // namespace

ImportedDocument MobiReader::extractDocument(const std::filesystem::path& file) {
  return mobi::documentFromBytes(readWholeFile(file, maxFileBytes_, stop_), limits_, stop_);
}

namespace mobi {

ImportedDocument documentFromBytes(ByteView bytes, DocumentLimits limits, std::stop_token stop) {
  const PalmDatabase db{bytes};
  if (db.typeCode != "BOOK" || db.creatorCode != "MOBI") {
    throw ImportError::malformedDocument("not a MOBI file (PDB type " + db.typeCode + "/" +
                                            db.creatorCode + ")");
  }
  const MOBIHeader header{ByteView(db.records[0])};
  // Must come before the text is joined: it establishes that the compression is none or PalmDOC,
  // that the text is not encrypted and that the record count fits the database.
  checkReadable(db, header);

  DocumentBudget budget(limits, stop);
  // Joining is bounded by its own byte limit, because the budget only starts to count once blocks
  // are extracted.
  const auto markup =
      decodeBookText(joinTextRecords(db, header, maxTextBytes(limits), stop), header.textEncoding);
  if (!markup) throw ImportError::malformedDocument("could not decode MOBI text");
  std::vector<Chapter> chapters = chaptersFromMarkup(*markup, &budget);
  if (!hasParagraph(chapters)) {
    throw ImportError::malformedDocument("no readable text in MOBI content");
  }

  ImportedDocument document;
  // The first source present wins: the EXTH title, then the full name from the MOBI header, then
  // the trimmed database name.
  document.title = header.exthString(kExthTitle);
  if (!document.title) document.title = header.fullName;
  if (!document.title) document.title = text::trimmedOrNil(db.name);
  document.author = header.exthString(kExthAuthor);
  document.sourceFormat = DocumentFormat::mobi;
  document.chapters = std::move(chapters);
  return document;
}

// The character limit serves as a byte limit for the joined text: n bytes decode to at most n code
// points. A negative limit becomes zero instead of wrapping to a huge value.
std::uint64_t maxTextBytes(const DocumentLimits& limits) {
  return static_cast<std::uint64_t>(std::max<std::int64_t>(limits.maxCharacters, 0));
}

std::vector<Chapter> chaptersFromMarkup(std::string_view markup, DocumentBudget* budget) {
  // The extractor only checks its blocks against the budget; they are counted here, once per
  // piece, so the next piece starts from the true totals.
  const auto blocksOf = [budget](std::string_view piece) {
    std::vector<HTMLBlock> blocks = HTMLTextExtractor::blocks(piece, budget);
    if (budget) budget->addBlocks(blocks);
    return blocks;
  };
  const auto first = nextPageBreak(markup, 0);
  // A single page break does not make a chapter division, so the whole markup goes through the
  // general chapter builder. Only two or more breaks select the cutting below.
  if (!first || !nextPageBreak(markup, first->end)) {
    std::vector<Chapter> result = sorvan::chapters(blocksOf(markup), std::nullopt);
    if (budget) {
      for (std::size_t i = 0; i < result.size(); ++i) budget->addChapter();
    }
    return result;
  }
  // The pieces are found one at a time, so that a flood of page breaks
  // costs no list of pieces and ends at the chapter limit or a stop.
  std::vector<Chapter> result;
  std::size_t from = 0;
  for (;;) {
    if (budget) budget->throwIfStopped();
    const auto pageBreak = nextPageBreak(markup, from);
    // Behind the last break the piece runs to the end of the markup, and the loop ends after it.
    const std::size_t end = pageBreak ? pageBreak->start : markup.size();
    // A piece without blocks, as between two adjacent page breaks, adds no chapter and is not
    // counted.
    if (auto chapter = pieceChapter(blocksOf(markup.substr(from, end - from)))) {
      if (budget) budget->addChapter();
      result.push_back(std::move(*chapter));
    }
    if (!pageBreak) break;
    from = pageBreak->end;
  }
  return result;
}

// Builds one chapter from the blocks of a piece. A leading heading is its title; otherwise up to
// two short opening paragraphs are joined with a blank. "Chapter 1", "The Storm" and a long
// paragraph give the title "Chapter 1 The Storm" and one paragraph.
std::optional<Chapter> pieceChapter(const std::vector<HTMLBlock>& blocks) {
  if (blocks.empty()) return std::nullopt;
  Chapter chapter;
  std::size_t next = 0;
  if (blocks[0].isHeading()) {
    chapter.title = blocks[0].text;
    next = 1;
  } else {
    std::string title;
    int parts = 0;
    // At least two blocks must remain before one is taken for the title, so the last block is
    // always left as a paragraph. A piece with a single short paragraph therefore has no title.
    while (parts < 2 && blocks.size() - next >= 2 && !blocks[next].isHeading() &&
           !text::hasAtLeastGraphemes(blocks[next].text, kShortParagraph + 1)) {
      title += (parts == 0 ? "" : " ") + blocks[next].text;
      ++parts;
      ++next;
    }
    if (parts > 0) chapter.title = std::move(title);
  }
  // Headings after the title position are kept as ordinary paragraphs, so their text is not lost.
  for (; next < blocks.size(); ++next) chapter.paragraphs.push_back(blocks[next].text);
  if (!chapter.title && chapter.paragraphs.empty()) return std::nullopt;
  chapter.headingLevel = 1;
  return chapter;
}

}  // namespace mobi
}  // namespace sorvan
