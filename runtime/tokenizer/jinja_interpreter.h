// The tree-walking interpreter behind jinja::Template, and the built-in
// filters, tests, methods and functions it calls. Internal to the renderer.
#pragma once

#include <string>
#include <vector>

#include "runtime/tokenizer/jinja_ast.h"
#include "runtime/tokenizer/jinja_template.h"

namespace sorvan::jinja {

class Interpreter {
 public:
  Interpreter(const RenderLimits& limits, const Value& context);

  TaggedText run(const Body& body);

  // Helpers for the built-ins.
  [[noreturn]] void fail(const std::string& detail) const;
  void checkSize(std::size_t bytes) const;
  void countIteration();
  Value callValue(const Value& callee, CallArgs& args);

 private:
  enum class Flow { Normal, Break, Continue };
  struct Frame {
    std::vector<std::pair<std::string, Value>> vars;
    Frame* parent = nullptr;
    Value* find(std::string_view name);
    void set(const std::string& name, Value v);
  };

  Flow exec(const Body& body);
  Flow execStmt(const Stmt& s);
  Flow execFor(const Stmt& s);
  void execIf(const Stmt& s, Flow& flow);
  void defineMacro(const Stmt& s);
  Value callMacro(const Stmt& macro, CallArgs& args);
  TaggedText capture(const Body& body);
  void emit(const TaggedText& text);

  Value eval(const Expr& e);
  Value evalCall(const Expr& e);
  Value evalBinary(const Expr& e);
  Value lookup(const std::string& name);
  CallArgs evalArgs(const Expr& e, std::size_t firstArg);

  RenderLimits limits_;
  Frame root_;
  Frame* frame_ = &root_;
  TaggedText* out_ = nullptr;
  std::size_t iterations_ = 0;
  std::size_t depth_ = 0;
};

// Built-ins (jinja_builtins.cpp). Each throws ChatTemplateError through
// Interpreter::fail on bad arguments.
Value applyFilter(Interpreter& in, const std::string& name, const Value& value, CallArgs& args);
bool applyTest(Interpreter& in, const std::string& name, const Value& value, CallArgs& args);
// A method of a text, list or dictionary; `found` is false when there is none.
Value callMethod(Interpreter& in, const Value& object, const std::string& name, CallArgs& args, bool& found);
// The global functions: range, namespace, dict, raise_exception, strftime_now.
const Value* builtinFunction(const std::string& name);

// Operations shared by the interpreter and the built-ins.
Value getItem(Interpreter& in, const Value& object, const Value& key);
Value getAttr(Interpreter& in, const Value& object, const std::string& name);
bool contains(Interpreter& in, const Value& container, const Value& item);
std::vector<Value> iterate(Interpreter& in, const Value& v);
std::size_t lengthOf(Interpreter& in, const Value& v);

}  // namespace sorvan::jinja
