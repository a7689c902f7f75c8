#include "import/xml_sax.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>

namespace sorvan::xml {

std::optional<std::string_view> Attributes::value(std::string_view name) const {
  if (pairs_ == nullptr) return std::nullopt;
  for (const char* const* p = pairs_; p[0] != nullptr; p += 2) {
    if (name == p[0]) return std::string_view(p[1] != nullptr ? p[1] : "");
  }
  return std::nullopt;
}

namespace {

// Feeding the parser in pieces keeps every length within its int arguments.
// The push parser moves the unread rest of its buffer forward as it goes, so
// small pieces keep that copying short.
constexpr std::size_t kFeedChunk = 1 << 16;

struct ParseState {
  SaxHandler* handler = nullptr;
  xmlParserCtxtPtr context = nullptr;
  bool failed = false;
  std::exception_ptr handlerError;
};

ParseState& stateOf(void* userData) { return *static_cast<ParseState*>(userData); }

void stopWithFailure(ParseState& state) {
  state.failed = true;
  if (state.context != nullptr) xmlStopParser(state.context);
}

// Runs one handler callback; an exception from it ends the parse and is kept
// so that it crosses no C frame.
template <typename Call>
void guarded(void* userData, Call&& call) {
  ParseState& state = stateOf(userData);
  if (state.failed) return;
  try {
    call(*state.handler);
  } catch (...) {
    state.handlerError = std::current_exception();
    stopWithFailure(state);
  }
}

const char* text(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

void onStartElement(void* userData, const xmlChar* name, const xmlChar** attributes) {
  guarded(userData, [&](SaxHandler& h) {
    h.startElement(text(name), Attributes(reinterpret_cast<const char* const*>(attributes)));
  });
}

void onEndElement(void* userData, const xmlChar* name) {
  guarded(userData, [&](SaxHandler& h) { h.endElement(text(name)); });
}

void onCharacters(void* userData, const xmlChar* chars, int length) {
  if (length <= 0) return;
  guarded(userData, [&](SaxHandler& h) {
    h.characters(std::string_view(text(chars), static_cast<std::size_t>(length)));
  });
}

void onEndDocument(void* userData) {
  guarded(userData, [&](SaxHandler& h) { h.endDocument(); });
}

void onCDATA(void*, const xmlChar*, int) {}
void onWarning(void*, const char*, ...) {}

void onError(void* userData, const char*, ...) { stopWithFailure(stateOf(userData)); }

xmlSAXHandler makeSaxHandler() {
  xmlSAXHandler sax;
  std::memset(&sax, 0, sizeof sax);
  sax.initialized = 1;  // SAX1: raw qualified names, no namespace checks.
  sax.startElement = onStartElement;
  sax.endElement = onEndElement;
  sax.characters = onCharacters;
  sax.cdataBlock = onCDATA;
  sax.endDocument = onEndDocument;
  sax.warning = onWarning;
  sax.error = onError;
  sax.fatalError = onError;
  return sax;
}

void initialiseOnce() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

struct ContextDeleter {
  void operator()(xmlParserCtxtPtr context) const {
    // Entity declarations seen in SAX mode land in a document the parser
    // creates on its own and does not free.
    if (context->myDoc != nullptr) {
      xmlFreeDoc(context->myDoc);
      context->myDoc = nullptr;
    }
    xmlFreeParserCtxt(context);
  }
};

}  // namespace

bool parse(std::string_view data, SaxHandler& handler, Input input) {
  initialiseOnce();
  static xmlSAXHandler sax = makeSaxHandler();
  ParseState state;
  state.handler = &handler;
  std::unique_ptr<xmlParserCtxt, ContextDeleter> context(
      xmlCreatePushParserCtxt(&sax, &state, nullptr, 0, nullptr));
  if (!context) return false;
  state.context = context.get();
  // Never XML_PARSE_NOENT, DTDLOAD, RECOVER or HUGE: entity substitution and
  // DTD loading stay off, and libxml2's size and depth limits stay on.
  if (input == Input::utf8Text) {
    xmlCtxtUseOptions(context.get(), XML_PARSE_NONET | XML_PARSE_IGNORE_ENC);
    xmlSwitchEncoding(context.get(), XML_CHAR_ENCODING_UTF8);
    // The push parser looks for a byte-order mark before the encoding is
    // forced, so a leading one would be taken for content.
    if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  } else {
    xmlCtxtUseOptions(context.get(), XML_PARSE_NONET);
  }
  std::size_t offset = 0;
  do {
    std::size_t n = std::min(kFeedChunk, data.size() - offset);
    bool last = offset + n == data.size();
    xmlParseChunk(context.get(), data.data() + offset, static_cast<int>(n), last ? 1 : 0);
    offset += n;
    if (state.failed) break;
  } while (offset < data.size());
  if (state.handlerError) std::rethrow_exception(state.handlerError);
  return !state.failed && context->wellFormed != 0;
}

}  // namespace sorvan::xml
