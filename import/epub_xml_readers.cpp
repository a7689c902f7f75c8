// The four small XML readers of the EPUB package stage. Each parse has its own
// handler; the parse result is not looked at, so malformed XML yields what was
// gathered before the parser stopped.

#include "core/text.h"
#include "import/epub_package.h"
#include "import/html_text_extractor.h"
#include "import/xml_sax.h"

namespace sorvan::epub {

namespace {

using HTMLTextExtractor::cleanedText;

// Cuts after the last colon: "dc:title" gives "title", and a name without a colon is returned
// whole.
std::string localName(std::string_view name) {
  std::size_t colon = name.rfind(':');
  return std::string(colon == std::string_view::npos ? name : name.substr(colon + 1));
}

// Returns a copy that the handlers can keep after startElement has returned.
std::optional<std::string> attribute(const xml::Attributes& attributes, std::string_view name) {
  if (auto value = attributes.value(name)) return std::string(*value);
  return std::nullopt;
}

// Words separated by single blanks, empty pieces dropped.
std::set<std::string> blankSeparatedWords(std::string_view text) {
  std::set<std::string> words;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t blank = text.find(' ', from);
    // After a trailing blank, from equals the text size: "nav " ends with from at 4, finds no
    // further blank, adds nothing and leaves the loop.
    std::size_t end = blank == std::string_view::npos ? text.size() : blank;
    if (end > from) words.emplace(text.substr(from, end - from));
    if (blank == std::string_view::npos) break;
    from = blank + 1;
  }
  return words;
}

// Takes the first rootfile that qualifies; once path is set, later ones are ignored.
class ContainerDelegate : public xml::SaxHandler {
 public:
  std::optional<std::string> path;

  void startElement(std::string_view name, const xml::Attributes& attributes) override {
    if (name != "rootfile" || path) return;
    auto mediaType = attributes.value("media-type");
    if (mediaType && *mediaType != "application/oebps-package+xml") return;
    // An empty full path counts as missing, so a later rootfile can still
    // name the package.
    auto fullPath = attributes.value("full-path");
    if (fullPath && !fullPath->empty()) path = std::string(*fullPath);
  }
};

// Gathers metadata, manifest and spine in one pass. Names are compared without their prefix, so
// "dc:title" and "opf:item" both match. Title and creator text is collected between start and end
// tag, the rest comes from attributes.
class OPFDelegate : public xml::SaxHandler {
 public:
  OPFParser::Result result;

  void startElement(std::string_view rawName, const xml::Attributes& attributes) override {
    std::string name = localName(rawName);
    // A title that turns out blank leaves the result unset, so the next title element gets its
    // turn; the same holds for creator.
    if ((name == "title" && !result.title) || (name == "creator" && !result.author)) {
      capturing_ = name;
      buffer_.clear();
    } else if (name == "item") {
      addItem(attributes);
    } else if (name == "spine") {
      // When the attribute is absent, ncxPath falls back to the media type.
      result.spineTocId = attribute(attributes, "toc");
    } else if (name == "itemref") {
      auto idref = attribute(attributes, "idref");
      auto linear = attributes.value("linear");
      // Only "no", in any letter case, leaves an item out; a missing or different value counts as
      // linear.
      if (idref && !(linear && text::lowercased(*linear) == "no")) {
        result.spineIdrefs.push_back(std::move(*idref));
      }
    }
  }

  void endElement(std::string_view rawName) override {
    // The end tag of an element nested in the title has another name and does not stop the
    // capture, so its text is still gathered.
    if (!capturing_ || localName(rawName) != *capturing_) return;
    std::string cleaned = cleanedText(buffer_);
    if (!cleaned.empty()) (*capturing_ == "title" ? result.title : result.author) = cleaned;
    capturing_.reset();
  }

  void characters(std::string_view text) override {
    // A SAX parser may deliver one run of text in several calls, so the pieces are appended.
    if (capturing_) buffer_.append(text);
  }

 private:
  void addItem(const xml::Attributes& attributes) {
    auto id = attribute(attributes, "id");
    auto href = attribute(attributes, "href");
    // Without an id nothing could refer to the item, and without an href it would lead to no file.
    if (!id || !href) return;
    OPFParser::ManifestItem item{*href, attribute(attributes, "media-type").value_or(""),
                                 blankSeparatedWords(attributes.value("properties").value_or(""))};
    // A repeated id replaces the earlier item but keeps its first place in the order. Each id is
    // thus listed once and is present in the map, which the at() calls in the path lookups depend
    // on.
    auto [it, inserted] = result.manifest.insert_or_assign(*id, std::move(item));
    if (inserted) result.manifestOrder.push_back(*id);
  }

  std::string buffer_;
  // Local name of the element being captured, absent between captures.
  std::optional<std::string> capturing_;
};

// Pairs a label with the content element that follows it: the title waits in pendingTitle_ until a
// src arrives. An entry is added at its content element, not at the end of the navPoint, so nested
// points do not disturb their parent. Names are compared with any prefix left on.
class NCXDelegate : public xml::SaxHandler {
 public:
  std::vector<TocEntry> entries;

  void startElement(std::string_view name, const xml::Attributes& attributes) override {
    if (name == "navPoint") {
      // Drops a title left over from before, such as the text of the book's own title or a label
      // that had no content element.
      pendingTitle_.reset();
    } else if (name == "text") {
      capturing_ = true;
      buffer_.clear();
    } else if (name == "content" && pendingTitle_) {
      if (auto src = attribute(attributes, "src")) {
        entries.emplace_back(std::move(*src), std::move(*pendingTitle_));
        // Each title is used once; a second content element needs a new label.
        pendingTitle_.reset();
      }
    }
  }

  void endElement(std::string_view name) override {
    if (name != "text") return;
    capturing_ = false;
    std::string cleaned = cleanedText(buffer_);
    // With several labels in one navPoint, the first that is not blank is kept.
    if (!cleaned.empty() && !pendingTitle_) pendingTitle_ = std::move(cleaned);
  }

  void characters(std::string_view text) override {
    if (capturing_) buffer_.append(text);
  }

 private:
  std::optional<std::string> pendingTitle_;
  bool capturing_ = false;
  std::string buffer_;
};

// Collects the links inside a nav element whose type contains "toc". Other lists, such as
// landmarks, are ignored.
class NavDelegate : public xml::SaxHandler {
 public:
  std::vector<TocEntry> entries;

  void startElement(std::string_view name, const xml::Attributes& attributes) override {
    if (name == "nav") {
      ++navDepth_;
      // Only the outermost nav decides; a nested one changes the depth but not the flag.
      if (navDepth_ == 1) {
        auto type = attributes.value("epub:type");
        if (!type) type = attributes.value("type");
        // A substring search, so a type of several words matches too. A nav without a type turns
        // the flag off.
        insideTocNav_ = type && type->find("toc") != std::string_view::npos;
      }
    } else if (name == "a" && insideTocNav_) {
      // A link without an href leaves this absent, and its text is then not gathered.
      currentHref_ = attribute(attributes, "href");
      buffer_.clear();
    }
  }

  void endElement(std::string_view name) override {
    if (name == "nav") {
      if (navDepth_ == 1) insideTocNav_ = false;
      if (navDepth_ > 0) --navDepth_;
    } else if (name == "a" && currentHref_) {
      std::string cleaned = cleanedText(buffer_);
      // The text may come from elements nested in the link, such as a span. A link with only blank
      // text gives no entry.
      if (!cleaned.empty()) entries.emplace_back(std::move(*currentHref_), std::move(cleaned));
      currentHref_.reset();
    }
  }

  void characters(std::string_view text) override {
    if (currentHref_) buffer_.append(text);
  }

 private:
  bool insideTocNav_ = false;
  int navDepth_ = 0;
  // Also serves as the sign that link text is being gathered.
  std::optional<std::string> currentHref_;
  std::string buffer_;
};

}  // namespace

namespace ContainerParser {
std::optional<std::string> opfPath(std::string_view data) {
  ContainerDelegate delegate;
  xml::parse(data, delegate, xml::Input::rawData);
  return delegate.path;
}
}  // namespace ContainerParser

namespace OPFParser {
Result parse(std::string_view data) {
  OPFDelegate delegate;
  xml::parse(data, delegate, xml::Input::rawData);
  // A member of a local object is not moved implicitly on return; without std::move the whole
  // result would be copied.
  return std::move(delegate.result);
}
}  // namespace OPFParser

namespace NCXParser {
std::vector<TocEntry> entries(std::string_view data) {
  NCXDelegate delegate;
  xml::parse(data, delegate, xml::Input::rawData);
  return std::move(delegate.entries);
}
}  // namespace NCXParser

namespace NavDocumentParser {
std::vector<TocEntry> entries(std::string_view data) {
  NavDelegate delegate;
  // Named HTML entities such as "&nbsp;" are not predefined in XML, so they are repaired before
  // parsing. The repair works on UTF-8 text; other data goes to the parser as raw bytes.
  if (text::isValidUTF8(data)) {
    std::string repaired(data);
    if (repaired.find('&') != std::string::npos)
      repaired = HTMLTextExtractor::repairEntities(repaired);
    xml::parse(repaired, delegate, xml::Input::utf8Text);
  } else {
    xml::parse(data, delegate, xml::Input::rawData);
  }
  return std::move(delegate.entries);
}
}  // namespace NavDocumentParser

}  // namespace sorvan::epub
