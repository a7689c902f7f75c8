// Streaming XML reading for the import readers: libxml2 in SAX1 mode, set up to
// behave like a platform XML parser with default settings.
//
// - No namespace processing: element and attribute names arrive as written
//   ("dc:title", "epub:type").
// - Parsing stops at the first error; what the handler gathered until then is
//   the caller's result, and endDocument() is delivered only on success.
// - CDATA sections are dropped; external entities and DTDs are never loaded
//   and nothing is fetched from the network.
// - Text already decoded by the caller is read as UTF-8 whatever its XML
//   declaration says; raw file data has its encoding detected as usual.
#pragma once

#include <optional>
#include <string_view>

namespace sorvan::xml {

// The attributes of one element start, valid only during the callback.
class Attributes {
 public:
  // `pairs` is a null-terminated array of name, value, name, value, ...; may be null.
  explicit Attributes(const char* const* pairs) : pairs_(pairs) {}
  // The value of the attribute with exactly this name, absent when missing.
  std::optional<std::string_view> value(std::string_view name) const;

 private:
  const char* const* pairs_;
};

// Receives the events of one parse. One handler per parse; not shared.
class SaxHandler {
 public:
  virtual ~SaxHandler() = default;
  virtual void startElement(std::string_view name, const Attributes& attributes) {}
  virtual void endElement(std::string_view name) {}
  // Character data; one text node may arrive in several pieces.
  virtual void characters(std::string_view text) {}
  // Only after a document parsed to its end without any error.
  virtual void endDocument() {}
};

enum class Input {
  utf8Text,  // decoded text: always UTF-8, a stale encoding declaration is ignored
  rawData,   // file bytes: byte-order mark and encoding declaration are obeyed
};

// Parses `data` and reports its events to `handler`. Returns true when the
// whole document was well-formed; false when the parser stopped at an error.
// Never throws for bad input; exceptions thrown by the handler stop the parse
// and are passed on. Thread-safe: every call has its own parser.
bool parse(std::string_view data, SaxHandler& handler, Input input = Input::utf8Text);

}  // namespace sorvan::xml
