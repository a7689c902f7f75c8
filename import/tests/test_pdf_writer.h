// A small PDF writer for tests: pages of Helvetica text at chosen sizes,
// grey images, a nested outline with destinations, and document information.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sorvan::testing {

// Position and size are in points, measured from the lower left corner of the page, so a larger y
// is higher up. The point given is where the baseline starts.
struct PdfTextLine {
  double x = 72;
  double y = 720;
  double size = 10;
  std::string text;  // ASCII
};

// A grey raster drawn over the whole page.
struct PdfPageImage {
  // Width and height count pixels; writePdf stretches the raster to the page whatever its
  // proportions.
  int width = 0;
  int height = 0;
  // 0 is black and 255 white. The bytes are written without a check against width and height, so
  // the caller must keep them in step.
  std::vector<std::uint8_t> grey;  // width x height bytes, rows top first
};

struct PdfPageLayout {
  double width = 612;
  double height = 792;
  std::vector<PdfTextLine> lines;
  std::optional<PdfPageImage> image;
  std::string extraOperators;  // content operators written after the lines, as they are
};

enum class OutlineTarget {
  none,         // no destination and no action
  dest,         // /Dest [page /XYZ ...]
  goToAction,   // /A << /S /GoTo /D [page /XYZ ...] >>
  foreignPage,  // /Dest pointing at an object that is not a page
};

struct PdfOutlineLayout {
  std::string title;
  OutlineTarget target = OutlineTarget::dest;
  // Wraps round the number of pages when written.
  int page = 0;  // zero-based
  std::vector<PdfOutlineLayout> children;
  // Takes precedence over `children`, which are then not written.
  bool selfCycle = false;  // the item lists itself as its only child
};

// An empty outline or an absent title or author leaves its entry out of the file, whereas an empty
// title string is still written, as "()".
struct PdfLayout {
  std::vector<PdfPageLayout> pages;
  std::vector<PdfOutlineLayout> outline;
  std::optional<std::string> title;
  std::optional<std::string> author;
};

// A page with one line per (size, text), top to bottom, 1.5 x size apart.
inline PdfPageLayout textPage(const std::vector<std::pair<double, std::string>>& lines) {
  PdfPageLayout page;
  // On the default page y starts at 732, so a first line of size 18 sits at 705 and a following
  // one of size 10 at 690. Nothing stops at the bottom edge: of lines all at size 10, 48 fit and
  // the 49th lands at -3.
  double y = page.height - 60;
  for (const auto& [size, text] : lines) {
    y -= size * 1.5;
    page.lines.push_back({72, y, size, text});
  }
  return page;
}

namespace pdfwriter_detail {

// Writes a PDF string in parentheses. Parentheses and backslashes are escaped, since an unbalanced
// ")" would otherwise end the string early: "a)b" becomes "(a\)b)". Other bytes pass through
// unchanged.
inline std::string literal(const std::string& text) {
  std::string out = "(";
  for (char c : text) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  return out + ")";
}

// std::to_string writes a double in fixed notation, as in "10.000000"; PDF has no exponent form
// for numbers.
inline std::string number(double value) {
  std::string s = std::to_string(value);
  return s;
}

inline std::string ref(int object) { return std::to_string(object) + " 0 R"; }

// /Length covers the data alone; the newline before "endstream" is not part of it.
inline std::string stream(const std::string& dictionary, const std::string& data) {
  return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
         "\nendstream";
}

// Collects numbered objects and lays them out as a file. Reserving a number is separate from
// setting the body, so objects can refer to each other in either direction, as a page and its page
// tree do. An object reserved but never set is written with an empty body.
class Builder {
 public:
  int reserve() {
    objects_.emplace_back();
    return static_cast<int>(objects_.size());
  }
  // Object numbers start at 1 because number 0 is reserved in the cross-reference table.
  void set(int object, std::string body) { objects_[static_cast<std::size_t>(object - 1)] = std::move(body); }

  std::string finish(int catalog, std::optional<int> info) const {
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects_.size(); ++i) {
      // Taken before the object is appended, because the table must give the byte where "N 0 obj"
      // begins. The header is 15 bytes long, so object 1 is at offset 15.
      offsets.push_back(out.size());
      out += std::to_string(i + 1) + " 0 obj\n" + objects_[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects_.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
      std::string digits = std::to_string(offset);
      // Each entry must be exactly 20 bytes, as readers find entries by multiplication; hence the
      // zero padding and the space before the newline. Offset 15 becomes "0000000015 00000 n".
      out += std::string(10 - digits.size(), '0') + digits + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(objects_.size() + 1) + " /Root " + ref(catalog);
    if (info) out += " /Info " + ref(*info);
    out += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
  }

 private:
  std::vector<std::string> objects_;
};

// Points at the top of a page 792 high, whatever height the page really has; a zoom of 0 leaves
// the reader's zoom unchanged.
inline std::string destination(int pageObject) {
  return "[" + ref(pageObject) + " /XYZ 0 792 0]";
}

// Writes the items of one outline level; returns their object numbers.
inline std::vector<int> writeOutline(Builder& b, const std::vector<PdfOutlineLayout>& items, int parent,
                                     const std::vector<int>& pageObjects, int foreignObject) {
  std::vector<int> numbers;
  // The whole level is numbered before a body is written, because /Next names an item that comes
  // later.
  for (std::size_t i = 0; i < items.size(); ++i) numbers.push_back(b.reserve());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    std::string body = "<< /Title " + literal(item.title) + " /Parent " + ref(parent);
    if (i > 0) body += " /Prev " + ref(numbers[i - 1]);
    if (i + 1 < items.size()) body += " /Next " + ref(numbers[i + 1]);
    // With three pages, item.page 7 leads to index 1. Without pages the modulo would divide by
    // zero, so the foreign object stands in.
    const int page = pageObjects.empty() ? foreignObject
                                         : pageObjects[static_cast<std::size_t>(item.page) % pageObjects.size()];
    switch (item.target) {
      case OutlineTarget::none: break;
      case OutlineTarget::dest: body += " /Dest " + destination(page); break;
      case OutlineTarget::goToAction: body += " /A << /S /GoTo /D " + destination(page) + " >>"; break;
      case OutlineTarget::foreignPage: body += " /Dest " + destination(foreignObject); break;
    }
    if (item.selfCycle) {
      // Following /First from this item leads back to it, so a walk that does not remember visited
      // items never ends.
      body += " /First " + ref(numbers[i]) + " /Last " + ref(numbers[i]) + " /Count 1";
    } else if (!item.children.empty()) {
      // The children are written in full first, since this item's body needs the numbers of the
      // first and last of them; its own number is already reserved for their /Parent.
      auto kids = writeOutline(b, item.children, numbers[i], pageObjects, foreignObject);
      body += " /First " + ref(kids.front()) + " /Last " + ref(kids.back()) +
              " /Count " + std::to_string(kids.size());
    }
    b.set(numbers[i], body + " >>");
  }
  return numbers;
}

}  // namespace pdfwriter_detail

// The bytes of a PDF file following `layout`.
inline std::string writePdf(const PdfLayout& layout) {
  using namespace pdfwriter_detail;
  Builder b;
  const int catalog = b.reserve();
  const int pages = b.reserve();
  const int font = b.reserve();
  b.set(font, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  std::vector<int> pageObjects;
  for (const auto& page : layout.pages) {
    const int pageObject = b.reserve();
    const int content = b.reserve();
    pageObjects.push_back(pageObject);
    std::string resources = "/Font << /F1 " + ref(font) + " >>";
    std::string ops;
    // The image goes into the operators first, so the text lines are painted over it.
    if (page.image) {
      const int image = b.reserve();
      const auto& im = *page.image;
      b.set(image, stream("/Type /XObject /Subtype /Image /Width " + std::to_string(im.width) +
                              " /Height " + std::to_string(im.height) +
                              " /ColorSpace /DeviceGray /BitsPerComponent 8",
                          std::string(im.grey.begin(), im.grey.end())));
      resources += " /XObject << /Im1 " + ref(image) + " >>";
      // An image fills a unit square, which the matrix scales to the page size; q and Q keep that
      // scaling away from the text that follows.
      ops += "q " + number(page.width) + " 0 0 " + number(page.height) + " 0 0 cm /Im1 Do Q\n";
    }
    for (const auto& line : page.lines) {
      // Every line has its own BT and ET, which resets the text position, so x and y count from
      // the page origin and not from the line before.
      ops += "BT /F1 " + number(line.size) + " Tf " + number(line.x) + " " + number(line.y) + " Td " +
             literal(line.text) + " Tj ET\n";
    }
    ops += page.extraOperators;
    b.set(content, stream("", ops));
    b.set(pageObject, "<< /Type /Page /Parent " + ref(pages) + " /MediaBox [0 0 " + number(page.width) +
                          " " + number(page.height) + "] /Resources << " + resources +
                          " >> /Contents " + ref(content) + " >>");
  }
  std::string kids;
  for (int p : pageObjects) kids += ref(p) + " ";
  // Set only now, when the page objects have their numbers; the pages have been naming this object
  // as /Parent all along.
  b.set(pages, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pageObjects.size()) + " >>");

  std::string catalogBody = "<< /Type /Catalog /Pages " + ref(pages);
  if (!layout.outline.empty()) {
    const int outlines = b.reserve();
    // The font serves as the foreign object: it exists in the file but is not a page.
    auto top = writeOutline(b, layout.outline, outlines, pageObjects, font);
    b.set(outlines, "<< /Type /Outlines /First " + ref(top.front()) + " /Last " + ref(top.back()) +
                        " /Count " + std::to_string(top.size()) + " >>");
    catalogBody += " /Outlines " + ref(outlines) + " /PageMode /UseOutlines";
  }
  b.set(catalog, catalogBody + " >>");

  std::optional<int> info;
  if (layout.title || layout.author) {
    info = b.reserve();
    std::string body = "<<";
    if (layout.title) body += " /Title " + literal(*layout.title);
    if (layout.author) body += " /Author " + literal(*layout.author);
    b.set(*info, body + " >>");
  }
  return b.finish(catalog, info);
}

}  // namespace sorvan::testing
