/*
 * Renders a parsed template into tagged text by walking its statement tree. Template parses its
 * source once, and each render builds a new Interpreter, so variables and counters do not carry
 * over between renders. Statements run through exec and execStmt and write through emit to the
 * buffer out_ points at, while expressions run through eval and come back as Values. Names live in
 * a chain of Frames with frame_ as the innermost. Loops and macro calls swap frame_, and capture
 * swaps out_; both are put back on normal and exceptional exits, because they point at locals.
 */
#include "runtime/tokenizer/jinja_interpreter.h"

#include <cmath>
#include <limits>

#include "runtime/tokenizer/tokenizer_errors.h"

namespace sorvan::jinja {

// --- Template ---------------------------------------------------------------------

Template::Template(std::string_view source) : program_(parseTemplate(source)) {}

TaggedText Template::render(const Value& context, const RenderLimits& limits) const {
  Interpreter interpreter(limits, context);
  return interpreter.run(program_->body);
}

// --- Frames -------------------------------------------------------------------------

Value* Interpreter::Frame::find(std::string_view name) {
  // Searches from the innermost frame outward, so inner names shadow outer ones. The result points
  // into a vars vector, and adding a name to that frame can invalidate it.
  for (Frame* f = this; f; f = f->parent)
    for (auto& [k, v] : f->vars)
      if (k == name) return &v;
  return nullptr;
}

// Writes to this frame only. A set inside a loop body therefore shadows an outer variable instead
// of changing it.
void Interpreter::Frame::set(const std::string& name, Value v) {
  for (auto& [k, old] : vars)
    if (k == name) {
      old = std::move(v);
      return;
    }
  vars.emplace_back(name, std::move(v));
}

Interpreter::Interpreter(const RenderLimits& limits, const Value& context) : limits_(limits) {
  if (context.isDict())
    for (const auto& [k, v] : context.asDict()->items) root_.set(k, v);
}

void Interpreter::fail(const std::string& detail) const { throw ChatTemplateError(detail); }

void Interpreter::checkSize(std::size_t bytes) const {
  if (bytes > limits_.maxOutputBytes) fail("the rendered text grew beyond its size limit");
}

void Interpreter::countIteration() {
  // Filter passes, body passes and macro calls share this counter: a loop that filters 10 items
  // and keeps 4 costs 14.
  if (++iterations_ > limits_.maxIterations) fail("the template ran more loop passes or macro calls than allowed");
}

TaggedText Interpreter::run(const Body& body) {
  TaggedText out;
  out_ = &out;
  exec(body);
  return out;
}

void Interpreter::emit(const TaggedText& text) {
  // Tested before the append, against the current buffer only. Captured text is measured in its
  // own buffer and again when it is printed.
  checkSize(out_->size() + text.size());
  out_->append(text);
}

TaggedText Interpreter::capture(const Body& body) {
  TaggedText buffer;
  TaggedText* saved = out_;
  out_ = &buffer;
  try {
    // The Flow result is dropped, so a break in the body ends the capture without reaching a loop
    // outside it.
    exec(body);
  } catch (...) {
    out_ = saved;
    throw;
  }
  out_ = saved;
  return buffer;
}

// --- Statements ------------------------------------------------------------------------

Interpreter::Flow Interpreter::exec(const Body& body) {
  for (const auto& s : body) {
    const Flow flow = execStmt(*s);
    // Break and Continue skip the remaining statements and travel up through If and Scope bodies
    // to the nearest execFor.
    if (flow != Flow::Normal) return flow;
  }
  return Flow::Normal;
}

Interpreter::Flow Interpreter::execStmt(const Stmt& s) {
  switch (s.kind) {
    case Stmt::Kind::Text: emit(TaggedText(s.text, TextOrigin::Template)); return Flow::Normal;
    case Stmt::Kind::Print: emit(eval(*s.expr).tagged()); return Flow::Normal;
    case Stmt::Kind::If: {
      Flow flow = Flow::Normal;
      execIf(s, flow);
      return flow;
    }
    case Stmt::Kind::For: return execFor(s);
    case Stmt::Kind::Set: {
      Value v = eval(*s.expr);
      if (s.targets.size() == 1) {
        frame_->set(s.targets[0], std::move(v));
        return Flow::Normal;
      }
      // The right side is fully evaluated before a target is written, so setting a, b from the
      // list [b, a] swaps them.
      const auto items = iterate(*this, v);
      if (items.size() != s.targets.size()) fail("a set tag unpacks the wrong number of values");
      for (std::size_t i = 0; i < items.size(); ++i) frame_->set(s.targets[i], items[i]);
      return Flow::Normal;
    }
    case Stmt::Kind::SetAttr: {
      // The lookup goes through outer frames and the dict is changed in place, which lets a loop
      // body pass values out through a namespace.
      Value* ns = frame_->find(s.targets[0]);
      if (!ns || !ns->isDict() || !ns->asDict()->isNamespace)
        fail("only a namespace accepts attribute assignment (\"" + s.targets[0] + "\" is not one)");
      Value v = eval(*s.expr);
      // A namespace that holds itself would never be freed and prints forever.
      if (v.refersTo(ns->asDict().get())) fail("a namespace cannot hold itself");
      // Uses >= where the list and dict literals use >, because the namespace adds a level around
      // v, while a literal is measured as the finished container.
      if (v.nesting(Value::kMaxNesting) >= Value::kMaxNesting) fail("values nest too deeply");
      ns->asDict()->set(s.targets[1], std::move(v));
      return Flow::Normal;
    }
    case Stmt::Kind::SetBlock: frame_->set(s.targets[0], Value(capture(s.body))); return Flow::Normal;
    case Stmt::Kind::Macro: defineMacro(s); return Flow::Normal;
    case Stmt::Kind::Break: return Flow::Break;
    case Stmt::Kind::Continue: return Flow::Continue;
    // Adds no frame, so a set in the body lands in the current one.
    case Stmt::Kind::Scope: return exec(s.body);
  }
  return Flow::Normal;
}

void Interpreter::execIf(const Stmt& s, Flow& flow) {
  for (const auto& [cond, body] : s.branches) {
    // A null condition marks the else branch. Conditions after the first match are not evaluated,
    // and with no match flow keeps the caller's value.
    if (!cond || eval(*cond).truthy()) {
      flow = exec(body);
      return;
    }
  }
}

Interpreter::Flow Interpreter::execFor(const Stmt& s) {
  // Evaluated before the loop's frame is pushed, so in "for x in x" the second x is the outer one.
  std::vector<Value> items = iterate(*this, eval(*s.expr));
  Frame frame{{}, frame_};
  Frame* saved = frame_;
  frame_ = &frame;
  auto bindTargets = [&](const Value& item) {
    if (s.targets.size() == 1) {
      frame.set(s.targets[0], item);
      return;
    }
    const auto parts = iterate(*this, item);
    if (parts.size() != s.targets.size()) fail("a for loop unpacks the wrong number of values");
    for (std::size_t k = 0; k < parts.size(); ++k) frame.set(s.targets[k], parts[k]);
  };
  try {
    // Filtering finishes before the first body pass, so the loop values count kept items only: 5
    // items with 2 kept give a length of 2. The loop variable is not bound yet, so a filter that
    // names it finds an enclosing loop's.
    if (s.filter) {
      std::vector<Value> kept;
      for (const auto& item : items) {
        countIteration();
        frame.vars.clear();
        bindTargets(item);
        if (eval(*s.filter).truthy()) kept.push_back(item);
      }
      items = std::move(kept);
    }
    const auto n = static_cast<std::int64_t>(items.size());
    for (std::int64_t i = 0; i < n; ++i) {
      countIteration();
      // Drops whatever the previous pass set, so each pass starts with just loop and its targets.
      frame.vars.clear();
      auto loop = std::make_shared<Dict>();
      // For n = 3 and i = 1 this gives index 2, index0 1, revindex 2, revindex0 1, and first and
      // last both false.
      loop->items = {{"index", Value(i + 1)},
                     {"index0", Value(i)},
                     {"revindex", Value(n - i)},
                     {"revindex0", Value(n - i - 1)},
                     {"first", Value(i == 0)},
                     {"last", Value(i == n - 1)},
                     {"length", Value(n)},
                     {"depth", Value(1)},
                     {"depth0", Value(0)},
                     {"previtem", i > 0 ? items[i - 1] : Value()},
                     {"nextitem", i + 1 < n ? items[i + 1] : Value()}};
      auto cycle = std::make_shared<Callable>();
      cycle->name = "cycle";
      // Holds i by value because the callable can outlive the pass. With three arguments, i = 4
      // picks 4 % 3 = 1, the second one; the empty check also prevents a modulo by zero.
      cycle->call = [i](Interpreter& in, CallArgs& args) -> Value {
        if (args.positional.empty()) in.fail("loop.cycle needs at least one value");
        return args.positional[static_cast<std::size_t>(i) % args.positional.size()];
      };
      loop->items.emplace_back("cycle", Value(std::shared_ptr<const Callable>(std::move(cycle))));
      frame.set("loop", Value(std::move(loop)));
      bindTargets(items[i]);
      // Break is consumed here, so an enclosing loop carries on. Continue needs no case, as exec
      // has already left the body.
      if (exec(s.body) == Flow::Break) break;
    }
    // Runs when nothing was left to loop over, including when the filter rejected every item, but
    // not after a break. Clearing removes the last rejected item's bindings.
    if (items.empty() && !s.elseBody.empty()) {
      frame.vars.clear();
      exec(s.elseBody);
    }
  } catch (...) {
    frame_ = saved;
    throw;
  }
  frame_ = saved;
  return Flow::Normal;
}

void Interpreter::defineMacro(const Stmt& s) {
  auto c = std::make_shared<Callable>();
  c->name = s.targets[0];
  // The callable keeps a bare pointer into the statement tree, so the parsed program must outlive
  // every Value holding the macro.
  const Stmt* macro = &s;
  c->call = [macro](Interpreter& in, CallArgs& args) { return in.callMacro(*macro, args); };
  frame_->set(s.targets[0], Value(std::shared_ptr<const Callable>(std::move(c))));
}

Value Interpreter::callMacro(const Stmt& macro, CallArgs& args) {
  countIteration();
  // Checked before depth_ and frame_ change, so this failure has nothing to undo.
  if (depth_ >= limits_.maxCallDepth) fail("the template's macros call each other too deeply");
  if (args.positional.size() > macro.params.size())
    fail("the macro \"" + macro.targets[0] + "\" was given too many arguments");
  for (const auto& [name, value] : args.named) {
    bool known = false;
    for (const auto& p : macro.params) known = known || p.first == name;
    if (!known) fail("the macro \"" + macro.targets[0] + "\" has no parameter \"" + name + "\"");
  }
  // The parent is the root frame, not the caller's: a macro sees top-level names but not the
  // caller's loop variables or locals.
  Frame frame{{}, &root_};
  Frame* saved = frame_;
  frame_ = &frame;
  ++depth_;
  TaggedText result;
  try {
    for (std::size_t i = 0; i < macro.params.size(); ++i) {
      const auto& [name, def] = macro.params[i];
      // Parameters are bound left to right in the macro's own frame, so a default can use an
      // earlier one: with (a, b=a), passing only a gives b the same value.
      if (const Value* v = args.get(i, name)) frame.set(name, *v);
      else frame.set(name, def ? eval(*def) : Value());
    }
    result = capture(macro.body);
  } catch (...) {
    frame_ = saved;
    --depth_;
    throw;
  }
  frame_ = saved;
  --depth_;
  return Value(std::move(result));
}

// --- Expressions -------------------------------------------------------------------------

Value Interpreter::lookup(const std::string& name) {
  // Template variables win over built-in functions of the same name, and an unknown name yields an
  // undefined value instead of an error.
  if (Value* v = frame_->find(name)) return *v;
  if (const Value* b = builtinFunction(name)) return *b;
  return Value();
}

CallArgs Interpreter::evalArgs(const Expr& e, std::size_t firstArg) {
  CallArgs args;
  for (std::size_t i = firstArg; i < e.children.size(); ++i) args.positional.push_back(eval(*e.children[i]));
  for (const auto& [name, expr] : e.named) args.named.emplace_back(name, eval(*expr));
  return args;
}

Value Interpreter::callValue(const Value& callee, CallArgs& args) {
  if (!callee.isCallable()) fail(callee.isUndefined() ? "the template calls something undefined" : "the template calls a value that is not a function");
  return callee.asCallable().call(*this, args);
}

Value Interpreter::evalCall(const Expr& e) {
  const Expr& callee = *e.children[0];
  if (callee.kind == Expr::Kind::GetAttr) {
    Value object = eval(*callee.children[0]);
    CallArgs args = evalArgs(e, 1);
    bool found = false;
    // Methods are tried before attributes, so a macro stored under a method's name is not reached
    // this way. The separate found flag lets a method return an undefined value. The same args go
    // to the fallback call.
    Value result = callMethod(*this, object, callee.name, args, found);
    if (found) return result;
    return callValue(getAttr(*this, object, callee.name), args);
  }
  Value f = eval(callee);
  CallArgs args = evalArgs(e, 1);
  return callValue(f, args);
}

Value Interpreter::eval(const Expr& e) {
  switch (e.kind) {
    case Expr::Kind::Literal: return e.literal;
    case Expr::Kind::Name: return lookup(e.name);
    case Expr::Kind::List: {
      List list;
      for (const auto& c : e.children) list.push_back(eval(*c));
      Value v(std::move(list));
      // Nesting is not bounded by the template's length: setting ns.x to [ns.x] in a loop adds a
      // level on each pass.
      if (v.nesting(Value::kMaxNesting) > Value::kMaxNesting) fail("values nest too deeply");
      return v;
    }
    case Expr::Kind::Dict: {
      auto d = std::make_shared<Dict>();
      for (std::size_t i = 0; i + 1 < e.children.size(); i += 2) {
        Value k = eval(*e.children[i]);
        if (!k.isString()) fail("a dictionary key is not text");
        d->set(k.asText().text(), eval(*e.children[i + 1]));
      }
      Value v(std::move(d));
      if (v.nesting(Value::kMaxNesting) > Value::kMaxNesting) fail("values nest too deeply");
      return v;
    }
    case Expr::Kind::GetAttr: return getAttr(*this, eval(*e.children[0]), e.name);
    case Expr::Kind::GetItem: {
      Value object = eval(*e.children[0]);
      return getItem(*this, object, eval(*e.children[1]));
    }
    case Expr::Kind::Slice: {
      Value object = eval(*e.children[0]);
      CallArgs call;
      // Omitted parts become None, so the filter gets three arguments every time: x[1:] passes 1,
      // None, None.
      for (int k = 1; k <= 3; ++k) call.positional.push_back(e.children[k] ? eval(*e.children[k]) : Value(None{}));
      return applyFilter(*this, "__slice__", object, call);
    }
    case Expr::Kind::Call: return evalCall(e);
    case Expr::Kind::Filter: {
      Value v = eval(*e.children[0]);
      CallArgs args = evalArgs(e, 1);
      return applyFilter(*this, e.name, v, args);
    }
    case Expr::Kind::Test: {
      Value v = eval(*e.children[0]);
      CallArgs args = evalArgs(e, 1);
      // The inequality flips the result for a negated test and leaves it alone otherwise.
      return Value(applyTest(*this, e.name, v, args) != e.negated);
    }
    case Expr::Kind::Unary: {
      Value v = eval(*e.children[0]);
      if (e.op == Expr::Op::Not) return Value(!v.truthy());
      if (v.isInt()) {
        // The smallest 64-bit integer has no positive counterpart, and negating it would be
        // undefined behaviour in C++.
        if (e.op == Expr::Op::Neg && v.asInt() == std::numeric_limits<std::int64_t>::min()) fail("a number is too large");
        return e.op == Expr::Op::Neg ? Value(-v.asInt()) : v;
      }
      if (v.isFloat()) return e.op == Expr::Op::Neg ? Value(-v.asDouble()) : v;
      // Booleans count as 1 and 0 under a sign, so minus true is the integer -1.
      if (v.isBool()) return Value(std::int64_t(e.op == Expr::Op::Neg ? -int(v.asBool()) : int(v.asBool())));
      fail("a sign is applied to something that is not a number");
    }
    case Expr::Kind::Binary: return evalBinary(e);
    case Expr::Kind::Conditional:
      // Only the chosen side is evaluated, so the other may hold an expression that would fail.
      // Without an else part the result is undefined.
      if (eval(*e.children[0]).truthy()) return eval(*e.children[1]);
      return e.children[2] ? eval(*e.children[2]) : Value();
  }
  return Value();
}

}  // namespace sorvan::jinja
