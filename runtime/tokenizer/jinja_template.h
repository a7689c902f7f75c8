// A parsed chat template and its renderer: the Jinja subset that chat
// templates use, with the Hugging Face settings (trim_blocks, lstrip_blocks,
// loop controls, raise_exception, tojson without ASCII escaping,
// strftime_now). Rendering is bounded (output size, loop passes and macro
// calls, call depth) and reaches neither files nor the environment.
//
// Thread contract: a Template is immutable; render() may run on several
// threads at once.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "runtime/tokenizer/jinja_value.h"
#include "runtime/tokenizer/tagged_text.h"

namespace sorvan::jinja {

struct Program;

struct RenderLimits {
  std::size_t maxOutputBytes = 16u << 20;  // also caps every text built on the way
  std::size_t maxIterations = 1'000'000;   // loop passes plus macro calls
  std::size_t maxCallDepth = 64;           // nested macro calls
};

class Template {
 public:
  // Throws ChatTemplateError on a syntax error or an unsupported tag.
  explicit Template(std::string_view source);

  // Renders with `context` (a dictionary of global variables). Text from the
  // template source is tagged Template; text from the context keeps its own
  // origin. Throws ChatTemplateError on a failure, a raise_exception call or
  // an exceeded limit.
  TaggedText render(const Value& context, const RenderLimits& limits = {}) const;

 private:
  std::shared_ptr<const Program> program_;
};

}  // namespace sorvan::jinja
