// Lexer and parser of the chat-template language (the Jinja subset that chat
// templates use), configured as the Hugging Face renderer configures Jinja:
// trim_blocks and lstrip_blocks on, one trailing newline of the source dropped,
// every line ending read as "\n".
#include <cstring>

#include "core/text.h"
#include "runtime/tokenizer/jinja_ast.h"
#include "runtime/tokenizer/tokenizer_errors.h"

namespace sorvan::jinja {
namespace {

// Turns template source text into a Program tree in two passes. The Lexer first cuts the whole
// source into a flat token list, settling white space control and line numbers as it goes, so the
// parser never sees raw text. The Parser then walks that list by recursive descent, with one
// function for each level of operator precedence, moving a single shared index forward. Statements
// call the expression functions and come back to parseBody for nested blocks. Errors in either
// pass leave as a ChatTemplateError, so no partial tree is returned.
constexpr std::size_t kMaxSourceBytes = 4 << 20;
// Counts guarded calls and chain links, not source brackets. A printed expression starts at 3
// (body, expression, unary) and a pair of parentheses adds 2, so 98 nested pairs reach 199 and the
// 99th would reach 201 and fail.
constexpr int kMaxNesting = 200;

// The meaning of text depends on the type: template text for Data, the decoded body for String,
// the spelling for Name and Op, and the digits without underscores for numbers. The parser reads
// intValue only for Int and floatValue only for Float.
struct Token {
  enum class Type { Data, VarBegin, VarEnd, BlockBegin, BlockEnd, Name, String, Int, Float, Op, End } type;
  std::string text;
  int line = 1;
  std::int64_t intValue = 0;
  double floatValue = 0;
};
using T = Token::Type;

// Being noreturn lets value-returning functions such as parseStatement and parsePrimary end in a
// call to it without a return after it.
[[noreturn]] void syntaxError(int line, const std::string& what) {
  throw ChatTemplateError("line " + std::to_string(line) + ": " + what);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Works before lexing so that the later passes need to know only one line ending. "a\r\nb\rc\n"
// becomes "a\nb\nc", while "a\n\n" keeps one of its two newlines.
std::string normalizeNewlines(std::string_view src) {
  std::string out;
  out.reserve(src.size());
  for (std::size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\r') {
      out += '\n';
      // Skips the second half of a "\r\n" pair, which would otherwise count as two lines.
      if (i + 1 < src.size() && src[i + 1] == '\n') ++i;
    } else {
      out += src[i];
    }
  }
  // Runs after the conversion, so a final "\r\n" or lone "\r" is dropped as well.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Python unicode-escape decoding of a string literal's body.
std::string unescape(std::string_view body, int line) {
  std::string out;
  for (std::size_t i = 0; i < body.size(); ++i) {
    // A backslash with nothing after it has no escape to form and is kept as it is.
    if (body[i] != '\\' || i + 1 == body.size()) {
      out += body[i];
      continue;
    }
    const char c = body[++i];
    auto hex = [&](std::size_t digits) {
      std::uint32_t v = 0;
      for (std::size_t k = 1; k <= digits; ++k) {
        if (i + k >= body.size()) syntaxError(line, "a text escape is cut short");
        const char h = body[i + k];
        const int d = std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                      : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                      : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
        if (d < 0) syntaxError(line, "a text escape is not hexadecimal");
        v = v * 16 + static_cast<std::uint32_t>(d);
      }
      // Leaves i on the last digit, because the loop's own increment then steps past it.
      i += digits;
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) syntaxError(line, "a text escape is not a character");
      text::appendUTF8(out, static_cast<char32_t>(v));
    };
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '0': out += '\0'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      // A backslash at the end of a line joins it to the next one: neither the backslash nor the
      // newline reaches the text.
      case '\n': break;
      case 'x': hex(2); break;
      case 'u': hex(4); break;
      case 'U': hex(8); break;
      // An unknown escape keeps its backslash, so "\d" stays two characters.
      default: out += '\\'; out += c;
    }
  }
  return out;
}

// Works in two modes: run() copies literal text up to an opening delimiter, and lexTag() splits
// what lies inside a tag until its closing delimiter. White space trimming happens here, on both
// sides of a tag, before the tokens are made.
class Lexer {
 public:
  explicit Lexer(std::string src) : src_(std::move(src)) {}

  std::vector<Token> run() {
    // True while the unread text begins at the start of a line. The piece of data in hand may hold
    // no newline of its own, so the trimming below cannot tell this from the data alone.
    bool lineStarting = true;
    while (pos_ < src_.size()) {
      const std::size_t open = findOpen(pos_);
      std::string data = src_.substr(pos_, open - pos_);
      if (open == src_.size()) {
        push(T::Data, data);
        break;
      }
      // findOpen returns a position short of the end only when a second delimiter character
      // follows, so this index is in range.
      const char kind = src_[open + 1];
      // A sign directly after the opening delimiter belongs to the delimiter. In "{{-1}}" the
      // minus therefore strips white space, and a negative number needs a space before it.
      const char sign = open + 2 < src_.size() && (src_[open + 2] == '-' || src_[open + 2] == '+') ? src_[open + 2] : 0;
      if (sign == '-') {
        while (!data.empty() && isSpace(data.back())) data.pop_back();
      } else if (sign != '+' && kind != '{') {
        const std::size_t lineStart = data.rfind('\n') == std::string::npos ? 0 : data.rfind('\n') + 1;
        // Without a newline in the data, its beginning is a line start only if lineStarting says
        // so. In "x {% if a %}" the space follows text on the same line and must stay.
        if (lineStart > 0 || lineStarting) {
          bool onlySpace = lineStart < data.size();
          for (std::size_t k = lineStart; k < data.size(); ++k) onlySpace = onlySpace && isSpace(data[k]);
          // Removes indentation only, keeping the newline before it: "a\n  " ahead of a block tag
          // becomes "a\n". A line that holds other characters too is left whole.
          if (onlySpace) data.resize(lineStart);
        }
      }
      // Pushed before the lines are counted, so the token carries the line on which its text
      // starts.
      push(T::Data, data);
      countLines(pos_, open);
      pos_ = open + 2 + (sign ? 1 : 0);
      if (kind == '#') lexComment();
      else lexTag(kind == '{');
      // The character just consumed may be a newline dropped by afterClose. For "{% a %}\n  {% b
      // %}" this is what lets the two spaces before the second tag be stripped, although the data
      // between the tags has no newline left.
      lineStarting = pos_ > 0 && src_[pos_ - 1] == '\n';
    }
    // The closing End token means the list is never empty, which the parser's cur() relies on.
    tokens_.push_back(Token{T::End, "", line_});
    return std::move(tokens_);
  }

 private:
  // A lone "{" is ordinary text, so the search goes on until one is followed by "{", "%" or "#".
  // The source size stands for no further tag.
  std::size_t findOpen(std::size_t from) const {
    for (std::size_t i = src_.find('{', from); i != std::string::npos; i = src_.find('{', i + 1))
      if (i + 1 < src_.size() && (src_[i + 1] == '{' || src_[i + 1] == '%' || src_[i + 1] == '#')) return i;
    return src_.size();
  }
  void countLines(std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < src_.size(); ++i) line_ += src_[i] == '\n';
  }
  void push(T type, std::string text) {
    // Trimming often leaves nothing between two tags, and the empty text is then dropped instead
    // of becoming a statement.
    if (type == T::Data && text.empty()) return;
    tokens_.push_back(Token{type, std::move(text), line_});
  }
  // After a closing "%}" or "#}": "-" strips all following white space,
  // otherwise trim_blocks drops one newline ("+" keeps it).
  void afterClose(char sign, bool block) {
    if (sign == '-') {
      const std::size_t start = pos_;
      while (pos_ < src_.size() && isSpace(src_[pos_])) ++pos_;
      countLines(start, pos_);
    } else if (block && sign != '+' && pos_ < src_.size() && src_[pos_] == '\n') {
      ++pos_;
      ++line_;
    }
  }
  void lexComment() {
    const std::size_t end = src_.find("#}", pos_);
    if (end == std::string::npos) syntaxError(line_, "a comment is not closed");
    // The bound keeps one sign from serving both ends. In "{#-#}" the "-" was already taken by the
    // opening, so pos_ stands at "#}" and no closing sign is seen.
    const char sign = end > pos_ && (src_[end - 1] == '-' || src_[end - 1] == '+') ? src_[end - 1] : 0;
    countLines(pos_, end);
    pos_ = end + 2;
    // A comment is treated as a block here, so the newline after it is trimmed just as after "%}".
    afterClose(sign, true);
  }
  void lexTag(bool variable) {
    // Pushed before the contents are read, so the begin token has the line of the opening
    // delimiter.
    push(variable ? T::VarBegin : T::BlockBegin, "");
    const char closeChar = variable ? '}' : '%';
    while (true) {
      while (pos_ < src_.size() && isSpace(src_[pos_])) line_ += src_[pos_++] == '\n';
      if (pos_ >= src_.size()) syntaxError(line_, "a tag is not closed");
      char sign = 0;
      std::size_t p = pos_;
      // A sign is part of the closing delimiter only when the delimiter follows at once, as in
      // "-%}". Otherwise it is left for lexExpressionToken, which reads it as an operator, as in
      // "a - b".
      if ((src_[p] == '-' || src_[p] == '+') && p + 2 < src_.size() + 0 && src_[p + 1] == closeChar && src_[p + 2] == '}') {
        sign = src_[p];
        ++p;
      }
      if (p + 1 < src_.size() && src_[p] == closeChar && src_[p + 1] == '}') {
        pos_ = p + 2;
        push(variable ? T::VarEnd : T::BlockEnd, "");
        // The newline trimming is asked for only after a block tag, so a newline after "}}" stays
        // in the output unless the sign is "-".
        afterClose(sign, !variable);
        return;
      }
      lexExpressionToken();
    }
  }
  void lexExpressionToken() {
    const char c = src_[pos_];
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t e = pos_;
      while (e < src_.size() && (std::isalnum(static_cast<unsigned char>(src_[e])) || src_[e] == '_')) ++e;
      push(T::Name, src_.substr(pos_, e - pos_));
      pos_ = e;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      lexNumber();
    } else if (c == '\'' || c == '"') {
      // The scan below steps over a backslash together with the next character, so an escaped
      // quote does not end the literal. A backslash at the very end can carry e past the source,
      // which the bounds check reports as unclosed.
      std::size_t e = pos_ + 1;
      while (e < src_.size() && src_[e] != c) e += src_[e] == '\\' ? 2 : 1;
      if (e >= src_.size()) syntaxError(line_, "a text literal is not closed");
      // Saved before counting, since a literal may span lines and both its token and its escape
      // errors should name the line it begins on.
      const int startLine = line_;
      countLines(pos_, e);
      tokens_.push_back(Token{T::String, unescape(std::string_view(src_).substr(pos_ + 1, e - pos_ - 1), startLine), startLine});
      pos_ = e + 1;
    } else {
      // The first match wins, so the two-character operators must come before their one-character
      // prefixes. With "*" first, "**" would come out as two multiplications.
      static const char* ops[] = {"//", "**", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~", "(", ")", "[",
                                  "]", "{", "}", ",", ".", ":", "|", "=", "<", ">"};
      for (const char* op : ops) {
        const std::size_t n = std::strlen(op);
        if (src_.compare(pos_, n, op) == 0) {
          push(T::Op, op);
          pos_ += n;
          return;
        }
      }
      syntaxError(line_, std::string("unexpected character '") + c + "'");
    }
  }
  void lexNumber() {
    std::size_t e = pos_;
    bool isFloat = false;
    while (e < src_.size() && (std::isdigit(static_cast<unsigned char>(src_[e])) || src_[e] == '_')) ++e;
    // The dot is taken only when a digit follows, so in "1.x" the number ends at 1 and the dot
    // becomes an operator.
    if (e + 1 < src_.size() && src_[e] == '.' && std::isdigit(static_cast<unsigned char>(src_[e + 1]))) {
      isFloat = true;
      ++e;
      while (e < src_.size() && std::isdigit(static_cast<unsigned char>(src_[e]))) ++e;
    }
    if (e < src_.size() && (src_[e] == 'e' || src_[e] == 'E')) {
      std::size_t f = e + 1;
      if (f < src_.size() && (src_[f] == '+' || src_[f] == '-')) ++f;
      // Commits to an exponent only once a digit is found. In "1else" the "e" is looked at and
      // given back, leaving the Int 1 and the Name "else", while "2e3" becomes a Float.
      if (f < src_.size() && std::isdigit(static_cast<unsigned char>(src_[f]))) {
        isFloat = true;
        e = f;
        while (e < src_.size() && std::isdigit(static_cast<unsigned char>(src_[e]))) ++e;
      }
    }
    // Underscores only group digits and the conversion functions would stop at them, so "1_000" is
    // handed over as "1000".
    std::string digits;
    for (std::size_t k = pos_; k < e; ++k)
      if (src_[k] != '_') digits += src_[k];
    Token t{isFloat ? T::Float : T::Int, digits, line_};
    try {
      if (isFloat) t.floatValue = std::stod(digits);
      else t.intValue = std::stoll(digits);
    } catch (const std::exception&) {
      syntaxError(line_, "a number is out of range");
    }
    tokens_.push_back(std::move(t));
    pos_ = e;
  }

  std::string src_;
  // The next unread byte of src_.
  std::size_t pos_ = 0;
  // Counts from one. Code that moves pos_ over a newline has to add it here as well, or the line
  // numbers in later errors fall behind.
  int line_ = 1;
  std::vector<Token> tokens_;
};

// Each parse function starts with the cursor on its first token and leaves it just after its last
// one. Lookahead is at most one token beyond the current one and nothing is ever backed out of, so
// a wrong guess must be ruled out before i_ moves.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  Body parseAll() {
    std::string end;
    // With no end names the body can stop only at the End token. A stray "endif" therefore reaches
    // parseStatement and is refused there as an unsupported tag.
    Body body = parseBody({}, end);
    return body;
  }

 private:
  // --- Statements ---------------------------------------------------------------

  // Parses until a block tag whose name is in `ends` (consumed; its name put in `end`).
  Body parseBody(const std::vector<std::string>& ends, std::string& end) {
    Guard guard(*this);
    Body body;
    while (true) {
      const Token& tok = cur();
      if (tok.type == T::End) {
        // Callers list the tag that finally closes the block last, so an unfinished if names
        // "endif" here and not "elif".
        if (!ends.empty()) syntaxError(tok.line, "the template ends inside a block (missing " + ends.back() + ")");
        return body;
      }
      if (tok.type == T::Data) {
        auto s = std::make_unique<Stmt>(Stmt::Kind::Text, tok.line);
        s->text = tok.text;
        body.push_back(std::move(s));
        ++i_;
      } else if (tok.type == T::VarBegin) {
        ++i_;
        auto s = std::make_unique<Stmt>(Stmt::Kind::Print, tok.line);
        s->expr = parseExpression();
        expect(T::VarEnd, "the end of the expression");
        body.push_back(std::move(s));
      } else if (tok.type == T::BlockBegin) {
        ++i_;
        const Token& nameTok = cur();
        if (nameTok.type != T::Name) syntaxError(nameTok.line, "a block tag has no name");
        // Checked before the tag is treated as a statement, which makes an "else" belong to the
        // innermost open block. The cursor stops after the name: "elif" still has a condition to
        // read, so the caller takes the rest of the tag.
        for (const auto& e : ends)
          if (nameTok.text == e) {
            end = e;
            ++i_;
            return body;
          }
        body.push_back(parseStatement());
      } else {
        syntaxError(tok.line, "unexpected token");
      }
    }
  }

  StmtPtr parseStatement() {
    const Token& nameTok = cur();
    const std::string name = nameTok.text;
    const int line = nameTok.line;
    ++i_;
    if (name == "if") return parseIf(line);
    if (name == "for") return parseFor(line);
    if (name == "set") return parseSet(line);
    if (name == "macro") return parseMacro(line);
    if (name == "break" || name == "continue") {
      expect(T::BlockEnd, "the end of the tag");
      return std::make_unique<Stmt>(name == "break" ? Stmt::Kind::Break : Stmt::Kind::Continue, line);
    }
    if (name == "generation") {
      expect(T::BlockEnd, "the end of the tag");
      // The block becomes a plain Scope statement around its body and carries no other mark.
      auto s = std::make_unique<Stmt>(Stmt::Kind::Scope, line);
      std::string end;
      s->body = parseBody({"endgeneration"}, end);
      expect(T::BlockEnd, "the end of the tag");
      return s;
    }
    syntaxError(line, "the tag \"" + name + "\" is not supported");
  }

  // Collects the branches in source order, each a condition with its body. "if a", "elif b",
  // "else" gives three entries, and the else is the one whose condition is null.
  StmtPtr parseIf(int line) {
    auto s = std::make_unique<Stmt>(Stmt::Kind::If, line);
    ExprPtr cond = parseExpression();
    expect(T::BlockEnd, "the end of the if tag");
    while (true) {
      std::string end;
      Body body = parseBody({"elif", "else", "endif"}, end);
      s->branches.emplace_back(std::move(cond), std::move(body));
      if (end == "endif") break;
      if (end == "else") {
        expect(T::BlockEnd, "the end of the else tag");
        Body elseBody = parseBody({"endif"}, end);
        s->branches.emplace_back(nullptr, std::move(elseBody));
        break;
      }
      cond = parseExpression();
      expect(T::BlockEnd, "the end of the elif tag");
    }
    expect(T::BlockEnd, "the end of the endif tag");
    return s;
  }

  // A comma-separated list of names fills targets, so "for k, v in d" stores two. The else body
  // stays empty when the loop has no else tag.
  StmtPtr parseFor(int line) {
    auto s = std::make_unique<Stmt>(Stmt::Kind::For, line);
    do {
      s->targets.push_back(expectName());
    } while (acceptOp(","));
    if (!acceptName("in")) syntaxError(line, "a for tag has no \"in\"");
    // The conditional form is switched off so that in "for m in list if m.x" the "if" starts the
    // loop's filter. Otherwise it would be swallowed as an inline conditional on the list.
    s->expr = parseExpression(false);
    if (acceptName("if")) s->filter = parseExpression(false);
    if (acceptName("recursive")) syntaxError(line, "recursive loops are not supported");
    expect(T::BlockEnd, "the end of the for tag");
    std::string end;
    s->body = parseBody({"else", "endfor"}, end);
    if (end == "else") {
      expect(T::BlockEnd, "the end of the else tag");
      s->elseBody = parseBody({"endfor"}, end);
    }
    expect(T::BlockEnd, "the end of the endfor tag");
    return s;
  }

  // Tells three forms apart by what follows the first name: a dot gives SetAttr with the object
  // and attribute as targets, "=" gives Set with one or more targets, and neither gives SetBlock,
  // whose value is the body up to "endset".
  StmtPtr parseSet(int line) {
    std::vector<std::string> names{expectName()};
    if (acceptOp(".")) {
      auto s = std::make_unique<Stmt>(Stmt::Kind::SetAttr, line);
      s->targets = {names[0], expectName()};
      if (!acceptOp("=")) syntaxError(line, "a set tag has no \"=\"");
      s->expr = parseExpression();
      expect(T::BlockEnd, "the end of the set tag");
      return s;
    }
    while (acceptOp(",")) names.push_back(expectName());
    if (acceptOp("=")) {
      auto s = std::make_unique<Stmt>(Stmt::Kind::Set, line);
      s->targets = std::move(names);
      // Accepts an unparenthesized tuple, so "set a, b = 1, 2" stores two targets and one List of
      // two items.
      s->expr = parseTupleOrExpression();
      expect(T::BlockEnd, "the end of the set tag");
      return s;
    }
    if (names.size() != 1) syntaxError(line, "a block set names more than one variable");
    auto s = std::make_unique<Stmt>(Stmt::Kind::SetBlock, line);
    s->targets = std::move(names);
    if (cur().type == T::Op && cur().text == "|") syntaxError(line, "filters on a block set are not supported");
    expect(T::BlockEnd, "the end of the set tag");
    std::string end;
    s->body = parseBody({"endset"}, end);
    expect(T::BlockEnd, "the end of the endset tag");
    return s;
  }

  StmtPtr parseMacro(int line) {
    auto s = std::make_unique<Stmt>(Stmt::Kind::Macro, line);
    s->targets = {expectName()};
    if (!acceptOp("(")) syntaxError(line, "a macro has no parameter list");
    if (!acceptOp(")")) {
      do {
        std::string param = expectName();
        // Stays null for a parameter without a default.
        ExprPtr def;
        if (acceptOp("=")) def = parseExpression();
        s->params.emplace_back(std::move(param), std::move(def));
      } while (acceptOp(","));
      if (!acceptOp(")")) syntaxError(line, "a macro's parameter list is not closed");
    }
    expect(T::BlockEnd, "the end of the macro tag");
    std::string end;
    s->body = parseBody({"endmacro"}, end);
    // The macro's name may be repeated after "endmacro". The result is ignored because leaving it
    // out is fine, and a different name fails at the expect that follows.
    acceptName(s->targets[0]);
    expect(T::BlockEnd, "the end of the endmacro tag");
    return s;
  }

  // --- Expressions ----------------------------------------------------------------

  struct Guard {
    // Declared as a local in the functions that recurse, it holds one level for as long as the
    // call lasts. This bounds the parser's own recursion.
    explicit Guard(Parser& p) : p(p) {
      if (++p.depth_ > kMaxNesting) syntaxError(p.cur().line, "the template nests too deeply");
    }
    ~Guard() { --p.depth_; }
    Parser& p;
  };

  // Each link of a chain (a | filter, .attr, [index], call, test or binary
  // operator) wraps the expression before it, so a chain is as deep as it is
  // long; every link counts as one level until the chain's function returns.
  struct Chain {
    explicit Chain(Parser& p) : p(p) {}
    // Counts one more link; true, so that it reads in a loop condition.
    bool link() {
      // Counted before the depth check may throw, so the destructor gives back exactly what was
      // added.
      ++links;
      // In a printed sum, 197 plus signs fit: one level for the body, one for the expression, 197
      // links and one for the last operand make 200.
      if (++p.depth_ > kMaxNesting) syntaxError(p.cur().line, "the template nests too deeply");
      return true;
    }
    ~Chain() { p.depth_ -= links; }
    Parser& p;
    int links = 0;
  };

  ExprPtr node(Expr::Kind k) { return std::make_unique<Expr>(k, cur().line); }

  ExprPtr parseTupleOrExpression() {
    ExprPtr first = parseExpression();
    if (!(cur().type == T::Op && cur().text == ",")) return first;
    auto list = node(Expr::Kind::List);
    list->children.push_back(std::move(first));
    while (acceptOp(",")) {
      // Allows a trailing comma, so "set a = 1," yields a List of one item.
      if (cur().type == T::BlockEnd) break;
      list->children.push_back(parseExpression());
    }
    return list;
  }

  // Stores an inline conditional as condition, value, alternative, with null for a missing else.
  // The alternative is a full expression, so "a if x else b if y else c" nests to the right, as a
  // if x else (b if y else c).
  ExprPtr parseExpression(bool withConditional = true) {
    Guard guard(*this);
    Chain chain(*this);
    ExprPtr e = parseOr();
    if (withConditional) {
      while (isName("if") && chain.link()) {
        ++i_;
        auto c = node(Expr::Kind::Conditional);
        c->children.push_back(parseOr());
        c->children.push_back(std::move(e));
        c->children.push_back(acceptName("else") ? parseExpression() : nullptr);
        e = std::move(c);
      }
    }
    return e;
  }

  // Takes the line of the left operand, so an error in an expression that spans lines points to
  // where it starts.
  ExprPtr binary(Expr::Op op, ExprPtr l, ExprPtr r) {
    auto b = std::make_unique<Expr>(Expr::Kind::Binary, l->line);
    b->op = op;
    b->children.push_back(std::move(l));
    b->children.push_back(std::move(r));
    return b;
  }

  // Lowest of the binary levels. Each level reads its operands from the next tighter one and folds
  // them to the left, which makes "a or b and c" come out as a or (b and c).
  ExprPtr parseOr() {
    Chain chain(*this);
    ExprPtr e = parseAnd();
    while (acceptName("or") && chain.link()) e = binary(Expr::Op::Or, std::move(e), parseAnd());
    return e;
  }
  ExprPtr parseAnd() {
    Chain chain(*this);
    ExprPtr e = parseNot();
    while (acceptName("and") && chain.link()) e = binary(Expr::Op::And, std::move(e), parseNot());
    return e;
  }
  // Sits above the comparisons, so "not a == b" negates the whole comparison.
  ExprPtr parseNot() {
    if (isName("not")) {
      Guard guard(*this);
      auto n = node(Expr::Kind::Unary);
      ++i_;
      n->op = Expr::Op::Not;
      n->children.push_back(parseNot());
      return n;
    }
    return parseCompare();
  }
  ExprPtr parseCompare() {
    Chain chain(*this);
    ExprPtr e = parseMath1();
    while (true) {
      static const std::pair<const char*, Expr::Op> ops[] = {{"==", Expr::Op::Eq}, {"!=", Expr::Op::Ne},
                                                             {"<", Expr::Op::Lt},  {"<=", Expr::Op::Le},
                                                             {">", Expr::Op::Gt},  {">=", Expr::Op::Ge}};
      bool matched = false;
      // Order does not matter in this table, unlike the lexer's, because a whole token is
      // compared: "<" does not match the token "<=".
      for (const auto& [text, op] : ops)
        if (acceptOp(text) && chain.link()) {
          e = binary(op, std::move(e), parseMath1());
          matched = true;
          break;
        }
      if (matched) continue;
      if (acceptName("in") && chain.link()) {
        e = binary(Expr::Op::In, std::move(e), parseMath1());
      } else if (isName("not") && i_ + 1 < t_.size() && t_[i_ + 1].type == T::Name && t_[i_ + 1].text == "in") {
        i_ += 2;
        chain.link();
        e = binary(Expr::Op::NotIn, std::move(e), parseMath1());
      } else {
        return e;
      }
    }
  }
  // Addition binds more loosely than "~" here, so "a ~ 1 + 2" is read as (a ~ 1) + 2.
  ExprPtr parseMath1() {
    Chain chain(*this);
    ExprPtr e = parseConcat();
    while (true) {
      if (acceptOp("+") && chain.link()) e = binary(Expr::Op::Add, std::move(e), parseConcat());
      else if (acceptOp("-") && chain.link()) e = binary(Expr::Op::Sub, std::move(e), parseConcat());
      else return e;
    }
  }
  ExprPtr parseConcat() {
    Chain chain(*this);
    ExprPtr e = parseMath2();
    while (acceptOp("~") && chain.link()) e = binary(Expr::Op::Concat, std::move(e), parseMath2());
    return e;
  }
  ExprPtr parseMath2() {
    Chain chain(*this);
    ExprPtr e = parsePow();
    while (true) {
      if (acceptOp("*") && chain.link()) e = binary(Expr::Op::Mul, std::move(e), parsePow());
      else if (acceptOp("//") && chain.link()) e = binary(Expr::Op::FloorDiv, std::move(e), parsePow());
      else if (acceptOp("/") && chain.link()) e = binary(Expr::Op::Div, std::move(e), parsePow());
      else if (acceptOp("%") && chain.link()) e = binary(Expr::Op::Mod, std::move(e), parsePow());
      else return e;
    }
  }
  // Groups to the left, unlike Python: 2 ** 3 ** 2 is (2 ** 3) ** 2 = 64. The sign is read first
  // too, so -2 ** 2 is (-2) ** 2 = 4.
  ExprPtr parsePow() {
    Chain chain(*this);
    ExprPtr e = parseUnary(true);
    while (acceptOp("**") && chain.link()) e = binary(Expr::Op::Pow, std::move(e), parseUnary(true));
    return e;
  }
  ExprPtr parseUnary(bool withFilter) {
    Guard guard(*this);
    ExprPtr e;
    if (isOp("-") || isOp("+")) {
      e = node(Expr::Kind::Unary);
      e->op = isOp("-") ? Expr::Op::Neg : Expr::Op::Pos;
      ++i_;
      // The operand is read without its filters, so that they apply to the signed value: "-x |
      // abs" is (-x) | abs.
      e->children.push_back(parseUnary(false));
    } else {
      e = parsePrimary();
    }
    e = parsePostfix(std::move(e));
    // Filters and tests attach to a single operand, tighter than the binary operators. "a ~ b |
    // upper" changes only b.
    if (withFilter) e = parseFilterChain(std::move(e));
    return e;
  }

  ExprPtr parsePrimary() {
    // The reference stays on this first token while i_ moves on, so the errors below report where
    // the construct was opened.
    const Token& tok = cur();
    if (tok.type == T::Name) {
      ++i_;
      auto lit = [&](Value v) {
        auto n = std::make_unique<Expr>(Expr::Kind::Literal, tok.line);
        n->literal = std::move(v);
        return n;
      };
      if (tok.text == "true" || tok.text == "True") return lit(Value(true));
      if (tok.text == "false" || tok.text == "False") return lit(Value(false));
      if (tok.text == "none" || tok.text == "None") return lit(Value(None{}));
      auto n = std::make_unique<Expr>(Expr::Kind::Name, tok.line);
      n->name = tok.text;
      return n;
    }
    if (tok.type == T::String) {
      std::string s;
      const int line = tok.line;
      while (cur().type == T::String) s += t_[i_++].text;
      auto n = std::make_unique<Expr>(Expr::Kind::Literal, line);
      // Marks the text as coming from the template itself.
      n->literal = Value::text(s, TextOrigin::Template);
      return n;
    }
    if (tok.type == T::Int || tok.type == T::Float) {
      auto n = node(Expr::Kind::Literal);
      n->literal = tok.type == T::Int ? Value(tok.intValue) : Value(tok.floatValue);
      ++i_;
      return n;
    }
    if (acceptOp("(")) {
      // Tuples are kept as List nodes. "()" is an empty list and "(1,)" a list of one, while "(1)"
      // is just the inner expression.
      if (acceptOp(")")) return node(Expr::Kind::List);
      ExprPtr e = parseExpression();
      if (isOp(",")) {
        auto list = node(Expr::Kind::List);
        list->children.push_back(std::move(e));
        while (acceptOp(",") && !isOp(")")) list->children.push_back(parseExpression());
        e = std::move(list);
      }
      if (!acceptOp(")")) syntaxError(tok.line, "a parenthesis is not closed");
      return e;
    }
    if (acceptOp("[")) {
      auto list = node(Expr::Kind::List);
      while (!acceptOp("]")) {
        if (!list->children.empty() && !acceptOp(",")) syntaxError(tok.line, "a list is not closed");
        // A second test for the bracket after the comma permits "[1, 2,]". A list that is never
        // closed ends in an error from parseExpression when it meets a token that starts no
        // expression.
        if (acceptOp("]")) break;
        list->children.push_back(parseExpression());
      }
      return list;
    }
    if (acceptOp("{")) {
      // Keys and values alternate in children, so entry n has its key at 2n and its value at 2n +
      // 1.
      auto dict = node(Expr::Kind::Dict);
      while (!acceptOp("}")) {
        if (!dict->children.empty() && !acceptOp(",")) syntaxError(tok.line, "a dictionary is not closed");
        if (acceptOp("}")) break;
        dict->children.push_back(parseExpression());
        if (!acceptOp(":")) syntaxError(tok.line, "a dictionary entry has no \":\"");
        dict->children.push_back(parseExpression());
      }
      return dict;
    }
    syntaxError(tok.line, tok.type == T::End || tok.type == T::VarEnd || tok.type == T::BlockEnd
                              ? "an expression is missing"
                              : "unexpected \"" + tok.text + "\" in an expression");
  }

  ExprPtr parsePostfix(ExprPtr e) {
    Chain chain(*this);
    while (true) {
      if (acceptOp(".") && chain.link()) {
        auto a = node(Expr::Kind::GetAttr);
        if (cur().type == T::Int) {
          // "x.0" is an index and not an attribute, so it becomes the same node as "x[0]".
          a->kind = Expr::Kind::GetItem;
          auto idx = node(Expr::Kind::Literal);
          idx->literal = Value(cur().intValue);
          ++i_;
          a->children.push_back(std::move(e));
          a->children.push_back(std::move(idx));
        } else {
          a->name = expectName();
          a->children.push_back(std::move(e));
        }
        e = std::move(a);
      } else if (acceptOp("[") && chain.link()) {
        e = parseSubscript(std::move(e));
      } else if (isOp("(") && chain.link()) {
        e = parseCall(std::move(e));
      } else {
        return e;
      }
    }
  }

  // Reads up to three parts separated by colons. A slice always has four children, with null for
  // an omitted part: "x[1:]" gives x, 1, null, null, and "x[::2]" gives x, null, null, 2. A plain
  // index has two.
  ExprPtr parseSubscript(ExprPtr object) {
    const int line = cur().line;
    ExprPtr parts[3];
    bool isSlice = false;
    for (int k = 0; k < 3; ++k) {
      if (!isOp(":") && !isOp("]")) parts[k] = parseExpression();
      if (k < 2 && acceptOp(":")) {
        isSlice = true;
        continue;
      }
      break;
    }
    if (!acceptOp("]")) syntaxError(line, "a subscript is not closed");
    auto n = std::make_unique<Expr>(isSlice ? Expr::Kind::Slice : Expr::Kind::GetItem, line);
    n->children.push_back(std::move(object));
    if (!isSlice) {
      if (!parts[0]) syntaxError(line, "a subscript is empty");
      n->children.push_back(std::move(parts[0]));
    } else {
      for (auto& p : parts) n->children.push_back(std::move(p));
    }
    return n;
  }

  // Parses "(args)" into `call`, after children[0].
  void parseArgs(Expr& call) {
    if (!acceptOp("(")) syntaxError(call.line, "an argument list is missing");
    bool first = true;
    while (!acceptOp(")")) {
      if (!first) {
        if (!acceptOp(",")) syntaxError(call.line, "arguments are not separated by commas");
        if (acceptOp(")")) break;
      }
      first = false;
      if (cur().type == T::End) syntaxError(call.line, "an argument list is not closed");
      // A name is a keyword only when the next token is a single "=". In "f(a == b)" the lexer has
      // made "==" one token, so the argument is positional.
      if (cur().type == T::Name && i_ + 1 < t_.size() && t_[i_ + 1].type == T::Op && t_[i_ + 1].text == "=") {
        std::string name = cur().text;
        i_ += 2;
        // Keyword arguments are kept apart from children, where the positional ones follow the
        // callee or the filtered value.
        call.named.emplace_back(std::move(name), parseExpression());
      } else {
        if (!call.named.empty()) syntaxError(call.line, "a positional argument follows a keyword argument");
        call.children.push_back(parseExpression());
      }
    }
  }

  ExprPtr parseCall(ExprPtr callee) {
    auto c = node(Expr::Kind::Call);
    c->children.push_back(std::move(callee));
    parseArgs(*c);
    return c;
  }

  // Loops so that filters, tests and calls can follow one another, each taking the result so far
  // as its first child. "x | trim | upper" puts the trim node inside the upper node.
  ExprPtr parseFilterChain(ExprPtr e) {
    Chain chain(*this);
    while (true) {
      if (acceptOp("|") && chain.link()) {
        auto f = node(Expr::Kind::Filter);
        f->name = expectName();
        while (acceptOp(".")) f->name += "." + expectName();
        f->children.push_back(std::move(e));
        if (isOp("(")) parseArgs(*f);
        e = std::move(f);
      } else if (acceptName("is") && chain.link()) {
        auto t = node(Expr::Kind::Test);
        t->negated = acceptName("not");
        t->name = expectName();
        t->children.push_back(std::move(e));
        // A test may take one argument without parentheses, as in "n is divisibleby 3". Keywords
        // are excluded, so in "x is defined and y" the "and" is left to parseAnd.
        if (isOp("(")) {
          parseArgs(*t);
        } else if (cur().type == T::String || cur().type == T::Int || cur().type == T::Float ||
                   (cur().type == T::Name && !isKeyword(cur().text))) {
          t->children.push_back(parsePostfix(parsePrimary()));
        }
        e = std::move(t);
      } else if (isOp("(") && chain.link()) {
        e = parseCall(std::move(e));
      } else {
        return e;
      }
    }
  }

  static bool isKeyword(const std::string& s) {
    return s == "and" || s == "or" || s == "not" || s == "in" || s == "is" || s == "if" || s == "else";
  }

  // --- Token helpers ------------------------------------------------------------------

  const Token& cur() const { return t_[std::min(i_, t_.size() - 1)]; }
  // Requires the Op type as well as the text, so a string literal holding "+" is not mistaken for
  // the operator.
  bool isOp(const char* op) const { return cur().type == T::Op && cur().text == op; }
  bool isName(const char* n) const { return cur().type == T::Name && cur().text == n; }
  bool acceptOp(const char* op) {
    if (!isOp(op)) return false;
    ++i_;
    return true;
  }
  bool acceptName(const std::string& n) {
    if (!(cur().type == T::Name && cur().text == n)) return false;
    ++i_;
    return true;
  }
  // Accepts a Name token whatever its spelling, words such as "if" included, since the lexer does
  // not separate keywords from names.
  std::string expectName() {
    if (cur().type != T::Name) syntaxError(cur().line, "a name is expected");
    return t_[i_++].text;
  }
  void expect(T type, const char* what) {
    if (cur().type != type) syntaxError(cur().line, std::string("expected ") + what);
    ++i_;
  }

  std::vector<Token> t_;
  // Index of the current token. cur() clamps it to the final End token, while direct uses of t_ at
  // i_ + 1 check the bound themselves.
  std::size_t i_ = 0;
  // Levels now held by live Guard and Chain objects. It is shared by statements and expressions,
  // so an expression deep inside blocks has fewer levels left.
  int depth_ = 0;
};

}  // namespace

// The entry point. The returned tree is const and shared, and it owns its texts, so the source
// need not outlive the call.
std::shared_ptr<const Program> parseTemplate(std::string_view source) {
  // Checked first, so an oversized source (above 4 MiB) is refused before the work of validating
  // and copying it.
  if (source.size() > kMaxSourceBytes) throw ChatTemplateError("the template is too large");
  // The lexer copies literal text byte by byte. Its delimiters are ASCII, so cutting valid UTF-8
  // at them never splits a character.
  if (!text::isValidUTF8(source)) throw ChatTemplateError("the template is not valid UTF-8");
  auto tokens = Lexer(normalizeNewlines(source)).run();
  auto program = std::make_shared<Program>();
  program->body = Parser(std::move(tokens)).parseAll();
  return program;
}

}  // namespace sorvan::jinja
