// Inline Markdown inside one block (emphasis, strong, strikethrough, code
// spans, links, autolinks, backslash escapes) turned into Qt rich text.
#pragma once

#include <QString>

#include <string_view>

namespace sorvan {

// Rich text (an HTML fragment) for the inline Markdown of `text`: every other
// character is escaped, white space is kept as written by the caller's
// pre-wrap container, and unmatched markup stays visible. Links become
// anchors only for http, https and mailto targets; others keep just their
// text. Pure: thread-safe, never fails.
QString inlineMarkdownHtml(std::string_view text);

}  // namespace sorvan
