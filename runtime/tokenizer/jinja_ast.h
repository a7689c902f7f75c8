// Syntax tree of a parsed chat template, shared by the parser and the
// interpreter. Immutable once parsed.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/tokenizer/jinja_value.h"

namespace sorvan::jinja {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;
using NamedExprs = std::vector<std::pair<std::string, ExprPtr>>;

struct Expr {
  enum class Kind {
    Literal,    // literal
    Name,       // name
    List,       // children
    Dict,       // children: key, value, key, value, ...
    GetAttr,    // children[0].name
    GetItem,    // children[0][children[1]]
    Slice,      // children[0][children[1]:children[2]:children[3]] (null = omitted)
    Call,       // children[0](children[1..], named)
    Filter,     // children[0] | name(children[1..], named)
    Test,       // children[0] is [not] name(children[1..])
    Unary,      // op children[0]
    Binary,     // children[0] op children[1]
    Conditional // children[1] if children[0] else children[2] (may be null)
  };
  enum class Op { None, Neg, Pos, Not, Add, Sub, Mul, Div, FloorDiv, Mod, Pow, Concat, And, Or,
                  Eq, Ne, Lt, Le, Gt, Ge, In, NotIn };

  explicit Expr(Kind k, int l) : kind(k), line(l) {}
  Kind kind;
  int line;
  Op op = Op::None;
  bool negated = false;
  std::string name;
  Value literal;
  std::vector<ExprPtr> children;
  NamedExprs named;
};

struct Stmt;
using StmtPtr = std::unique_ptr<Stmt>;
using Body = std::vector<StmtPtr>;

struct Stmt {
  enum class Kind { Text, Print, If, For, Set, SetAttr, SetBlock, Macro, Break, Continue, Scope };
  explicit Stmt(Kind k, int l) : kind(k), line(l) {}
  Kind kind;
  int line;
  std::string text;                   // Text
  ExprPtr expr;                       // Print, Set/SetAttr value, For iterable
  ExprPtr filter;                     // For: "if" filter of the items
  std::vector<std::pair<ExprPtr, Body>> branches;  // If: condition and body; null condition = else
  Body body, elseBody;                // For, SetBlock, Macro, Scope
  std::vector<std::string> targets;   // For / Set names; SetAttr: {namespace, attribute}; SetBlock, Macro: {name}
  NamedExprs params;                  // Macro: parameter names and defaults (null = none)
};

// A parsed template: its top-level statements.
struct Program {
  Body body;
};

// Parses template source with trim_blocks and lstrip_blocks on.
// Throws ChatTemplateError naming the line of a syntax error or unsupported tag.
std::shared_ptr<const Program> parseTemplate(std::string_view source);

}  // namespace sorvan::jinja
