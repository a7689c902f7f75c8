// The template language: the constructs chat templates use, the Hugging Face
// whitespace settings, origin tracking, and the limits that stop hostile
// templates.
#include "runtime/tokenizer/jinja_template.h"

#include <gtest/gtest.h>

#include "runtime/tokenizer/tokenizer_errors.h"

namespace sorvan::jinja {
namespace {

// Runs short template sources through Template and checks the text, the origins or the error that
// comes out. Most tests use one helper that parses the source, renders it against a JSON context
// and keeps only the text. Parsing and rendering both report failure as ChatTemplateError, so a
// table of failing sources can mix the two stages. Work and output are bounded by the limits given
// to render(), while nesting in the source is already refused when a Template is constructed.
std::string render(std::string_view source, std::string_view contextJson = "{}", const RenderLimits& limits = {}) {
  return Template(source).render(Value::fromJson(contextJson), limits).text();
}

struct Case {
  const char* source;
  const char* expected;
};

// Two rows pin down scoping and loop filters. A set inside a for loop ends with that pass, while a
// set inside an if stays, so the row with x prints 2, 1, 3 as "213". In the filtered loop
// loop.length counts only the items that pass: 1 and 3 are odd, so each is followed by 2, giving
// "1232".
TEST(Jinja, RendersTheConstructsChatTemplatesUse) {
  // Results of one row run together without separators. The arithmetic row reads 3, -4, 1, 2, 0.5,
  // 1024, -3: whole division rounds down, so -7 // 2 is -4, and the remainder takes the divisor's
  // sign, so -7 % 3 is 2. In the slice [3:0:-2] of five items, index 3 gives 4, index 1 gives 2,
  // and index 0 is excluded.
  const Case cases[] = {
      {"{{ 'a' + \"b\" ~ 1 }}", "ab1"},
      {"{{ 'a\\nb' }}", "a\nb"},
      {"{{ none }}{{ true }}{{ 1.0 }}{{ 2.5e-7 }}{{ [1, 'a'] }}", "NoneTrue1.02.5e-07[1, 'a']"},
      {"{{ 7 // 2 }}{{ -7 // 2 }}{{ 7 % 3 }}{{ -7 % 3 }}{{ 1 / 2 }}{{ 2 ** 10 }}{{ -3 }}", "3-4120.51024-3"},
      {"{{ 'y' if false else 'n' }}{{ 'y' if false }}", "n"},
      {"{{ 'a' in 'cat' }}{{ 2 not in [1, 2] }}{{ 'k' in {'k': 1} }}{{ not 0 }}", "TrueFalseTrueTrue"},
      {"{{ 0 or 'x' }}{{ 1 and 'y' }}{{ '' and 'z' }}", "xy"},
      {"{{ [1, 2, 3, 4][1:] }}{{ 'hello'[::-1] }}{{ [1, 2, 3][-1] }}{{ 'abc'[1] }}{{ [1,2,3,4,5][3:0:-2] }}", "[2, 3, 4]olleh3b[4, 2]"},
      {"{% for x in [1, 2, 3] %}{{ loop.index0 }}{{ loop.first }}{{ loop.last }},{% endfor %}",
       "0TrueFalse,1FalseFalse,2FalseTrue,"},
      {"{% for x in 'ab' %}{{ loop.index }}{{ loop.revindex }}{{ loop.length }}{{ x }}{% endfor %}", "122a212b"},
      {"{% for i in range(3, -1, -1) %}{{ i }}{% endfor %}{% for i in range(2) %}{{ i }}{% endfor %}", "321001"},
      {"{% for x in [] %}x{% else %}empty{% endfor %}", "empty"},
      {"{% for x in [1, 2, 3, 4] if x is odd %}{{ x }}{{ loop.length }}{% endfor %}", "1232"},
      {"{% for i in range(5) %}{% if i == 1 %}{% continue %}{% endif %}{% if i == 3 %}{% break %}{% endif %}{{ i }}{% endfor %}", "02"},
      {"{% for k, v in {'b': 1, 'A': 2} | dictsort %}{{ k }}={{ v }};{% endfor %}", "A=2;b=1;"},
      {"{% for k, v in {'b': 1, 'a': 2}.items() %}{{ k }}{{ v }}{% endfor %}", "b1a2"},
      {"{% set ns = namespace(x=0) %}{% for i in range(4) %}{% set ns.x = ns.x + i %}{% endfor %}{{ ns.x }}", "6"},
      {"{% set x = 1 %}{% for i in [1] %}{% set x = 2 %}{{ x }}{% endfor %}{{ x }}{% if true %}{% set x = 3 %}{% endif %}{{ x }}", "213"},
      {"{% set a, b = [1, 2] %}{{ b }}{{ a }}", "21"},
      {"{% set x %}a{{ 1 }}b{% endset %}[{{ x }}]", "[a1b]"},
      {"{% macro f(a, b='B', c=false) %}{{ a }}{{ b }}{{ c }}{% endmacro %}{{ f(1) }}|{{ f(1, c=true) }}|{{ f(1, 2) }}",
       "1BFalse|1BTrue|12False"},
      {"{% macro r(n) %}{% if n > 0 %}{{ n }}{{ r(n - 1) }}{% endif %}{% endmacro %}{{ r(3) }}", "321"},
      {"{% macro outer() %}{{ inner() }}{% endmacro %}{% macro inner() %}in{% endmacro %}{{ outer() }}", "in"},
      {"{{ '  x  ' | trim }}|{{ 'aß' | upper }}|{{ [3, 1] | length }}|{{ 'héllo' | length }}|{{ nothing | default('d') }}",
       "x|ASS|2|5|d"},
      {"{{ '' | default('d', true) }}{{ none | default('n') }}{{ ['a', 'b'] | map('upper') | list }}", "dNone['A', 'B']"},
      {"{{ [{'n': 'x'}, {'n': 'y'}] | map(attribute='n') | join(',') }}{{ ['b', 'a'] | sort | first }}", "x,ya"},
      {"{{ [1, 2, 3] | select('odd') | list }}{{ [{'a': 1}, {'a': 0}] | selectattr('a') | list | length }}", "[1, 3]1"},
      {"{{ 'x' is string }}{{ 1 is string }}{{ {} is mapping }}{{ [] is sequence }}{{ 'x' is iterable }}", "TrueFalseTrueTrueTrue"},
      {"{{ true is boolean }}{{ none is none }}{{ 1 is not none }}{{ u is defined }}{{ 1 is number }}{{ 4 is divisibleby 2 }}",
       "TrueTrueTrueFalseTrueTrue"},
      {"{{ 'a,b'.split(',') }}{{ 'a  b '.split() }}{{ {'k': 1}.get('k') }}{{ {'k': 1}.get('z', 5) }}{{ {'k': 1}.get('z') }}",
       "['a', 'b']['a', 'b']15None"},
      {"{{ ' x '.strip() }}{{ 'abc'.startswith('ab') }}{{ 'abc'.endswith(('x', 'c')) }}{{ 'aXa'.replace('a', 'b') }}", "xTrueTruebXb"},
      {"{{ {'a': [1, 'é\"', none, true, 1.5]} | tojson }}", "{\"a\": [1, \"é\\\"\", null, true, 1.5]}"},
      {"{{ {'a': 1} | tojson(indent=2) }}", "{\n  \"a\": 1\n}"},
      {"a{# comment #}b{#- trimmed -#}  c", "abc"},
      {"{% generation %}g{% endgeneration %}", "g"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the printed source tells which row
  // it was.
  for (const auto& c : cases) EXPECT_EQ(render(c.source), c.expected) << c.source;
}

TEST(Jinja, AppliesTrimBlocksLstripBlocksAndWhitespaceControl) {
  // The rules act on each tag separately. In the fourth row the spaces before both tags go because
  // each tag is the first thing on its line, but the newline after the inner X stays, as it comes
  // before a tag and not after one. Comments follow the block-tag rules, as the last row shows,
  // and a carriage return with newline comes out as a plain newline.
  const Case cases[] = {
      {"{% if true %}\nX{% endif %}\nY", "XY"},                  // trim_blocks eats one newline after a block tag
      {"{{ 'v' }}\nY", "v\nY"},                                   // ...but not after an expression
      {"  {% if true %}X{% endif %}", "X"},                       // lstrip_blocks at line start
      {"a\n    {% if true %}X\n    {% endif %}b", "a\nX\nb"},
      {"a  {% if true %}X{% endif %}", "a  X"},                   // not at a line start
      {"  {{ 'v' }}", "  v"},                                     // not for expressions
      {"  {%+ if true %}X{% endif %}", "  X"},                    // "+" keeps the indentation
      {"{% if true +%}\nX{% endif %}", "\nX"},                    // "+" keeps the newline
      {"x  \n {{- 'y' -}} \n z", "xyz"},
      {"x\n{%- if true -%}\n  y  \n{%- endif -%}\nz", "xyz"},
      {"line\n", "line"},                                         // one trailing newline is dropped
      {"a\r\nb", "a\nb"},
      {"  {# note #}\nX", "X"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.source), c.expected) << c.source;
}

TEST(Jinja, ReadsContextValuesAndLeavesUndefinedQuiet) {
  // A missing key of an existing dictionary prints as nothing. Reading an attribute of a name that
  // is itself undefined is an error, which the table in the next test covers.
  EXPECT_EQ(render("{{ messages[0]['role'] }}:{{ messages[0].content }}{{ messages[0].missing }}|{{ flag }}",
                   R"({"messages": [{"role": "user", "content": "hi"}], "flag": false})"),
            "user:hi|False");
  EXPECT_EQ(render("{% if enable_thinking is defined and enable_thinking %}T{% else %}F{% endif %}"), "F");
  // The filter binds tighter than "not": the undefined name first becomes false, and "not" then
  // turns it into True.
  EXPECT_EQ(render("{{ not enable_thinking | default(false) }}"), "True");
}

TEST(Jinja, FailuresAreChatTemplateErrors) {
  // Several rows are near twins of sources that work. 'a' + 1 fails although 'a' ~ 1 converts the
  // number, and later() fails because its macro statement has not run yet, whereas a macro body
  // may call one defined further down as long as the call happens after both definitions.
  const char* failing[] = {
      "{{ raise_exception('Roles must alternate') }}",
      "{{ missing.attribute }}",
      "{{ missing['key'] }}",
      "{{ 'a' + 1 }}",
      "{{ 1 / 0 }}",
      "{% if x %}no end",
      "{% for x in %}{% endfor %}",
      "{{ 'unclosed }}",
      "{% include 'other.jinja' %}",
      "{% import 'macros' as m %}",
      "{{ 'x' | nosuchfilter }}",
      "{{ x is nosuchtest }}",
      "{% set ns = 1 %}{% set ns.a = 2 %}",
      "{% macro m(a) %}{% endmacro %}{{ m(1, 2) }}",
      "{{ 'x'.append(1) }}",
      "{{ [].append(1) }}",
      "{{ later() }}{% macro later() %}{% endmacro %}",  // used before its definition
  };
  // These render with an empty context, so names such as x and missing are undefined throughout.
  for (const char* source : failing) EXPECT_THROW(render(source), ChatTemplateError) << source;
  try {
    render("{{ raise_exception('Roles must alternate user/assistant/user/assistant/...') }}");
  } catch (const ChatTemplateError& e) {
    // The raised text already ends in a full stop, so none is added, and the template's wording
    // comes through unchanged after the fixed opening.
    EXPECT_STREQ(e.what(), "The model's chat template failed: Roles must alternate user/assistant/user/assistant/...");
  }
}

TEST(Jinja, HostileTemplatesStopAtTheirLimits) {
  // Small limits make the runaway templates stop early and keep the test quick: 1,048,576 bytes of
  // output and 100,000 iterations.
  RenderLimits small;
  small.maxOutputBytes = 1 << 20;
  small.maxIterations = 100'000;
  // The rows get round simpler checks. The nested loops make 1000 * 1000 = 1,000,000 passes though
  // neither loop exceeds 1000, so a count per loop would miss them. The call r(60) is only about
  // 60 deep but doubles at each level, so a depth limit alone would not end it. Printing 1000
  // bytes 10,000 times passes the output limit. The last row prints nothing, so storing a
  // namespace inside its own list must itself be refused.
  const char* hostile[] = {
      "{% for i in range(100000000) %}{% endfor %}",                                          // endless loop
      "{% for a in range(1000) %}{% for b in range(1000) %}{% endfor %}{% endfor %}",       // nested loops
      "{% macro r() %}{{ r() }}{% endmacro %}{{ r() }}",                                     // unbounded recursion
      "{% macro r(n) %}{% if n %}{{ r(n - 1) }}{{ r(n - 1) }}{% endif %}{% endmacro %}{{ r(60) }}",  // exponential calls
      "{% set s = 'x' * 1000 %}{% for i in range(10000) %}{{ s }}{% endfor %}",             // huge output
      "{% set ns = namespace(s='x') %}{% for i in range(64) %}{% set ns.s = ns.s + ns.s %}{% endfor %}",  // doubling text
      "{{ 'x' * 1000000000000 }}",
      "{{ [1] * 3 }}",
      "{% for x in 'ab' %}{% set l = range(99999999) %}{% endfor %}",
      "{% set ns = namespace(x=[]) %}{% for i in range(1000) %}{% set ns.x = [ns.x] %}{% endfor %}",  // deep nesting
      "{% set ns = namespace() %}{% set ns.me = ns %}{{ ns }}",                               // a cycle
      "{% set ns = namespace() %}{% set ns.list = [1, [ns]] %}",
  };
  for (const char* source : hostile) EXPECT_THROW(render(source, "{}", small), ChatTemplateError) << source;
  // Deep nesting in the source is refused by the parser, not by the stack.
  EXPECT_THROW(Template("{{ " + std::string(100000, '(') + "1" + std::string(100000, ')') + " }}"), ChatTemplateError);
  // Block tags nest through statements and not through expressions, so they need their own check
  // besides the brackets above.
  std::string nestedIfs;
  for (int i = 0; i < 5000; ++i) nestedIfs += "{% if true %}";
  EXPECT_THROW(Template(nestedIfs + "x"), ChatTemplateError);
  // Each minus sign wraps the rest in one more unary expression, so depth grows here without a
  // single bracket.
  EXPECT_THROW(Template("{{ " + std::string(100000, '-') + "1 }}"), ChatTemplateError);
}

TEST(Jinja, LongChainsAreRefusedByTheParser) {
  // Each link of a chain wraps the expression before it, so a chain is as deep
  // as it is long: a long one is refused with the nesting sentence instead of
  // overflowing the stack when it is evaluated or freed.
  struct Case {
    // The expression that the chain starts from. Names such as ns, xs and f are never defined,
    // which does not matter because the sources are only parsed.
    const char* head;
    // Text added after the head again and again. Each kind of operator that can follow an
    // expression needs its own row, and "(1)(2)" adds two calls per round.
    const char* link;
  };
  const Case cases[] = {{"'a'", " | trim"}, {"ns", ".x"},        {"xs", "[0]"},     {"1", " + 1"},
                        {"'a'", " ~ 'b'"},  {"f", "()"},         {"x", " is defined"}, {"1", " and 1"},
                        {"1", " * 1"},      {"1", " if 1 else 1"}, {"1", " == 1"},    {"x", "(1)(2)"}};
  for (const Case& c : cases) {
    std::string chain = std::string("{{ ") + c.head;
    for (int i = 0; i < 40'000; ++i) chain += c.link;
    try {
      // Constructing the template is enough: the refusal must come from parsing, with no render
      // involved.
      Template t(chain + " }}");
      ADD_FAILURE() << c.link << " was accepted";
    } catch (const ChatTemplateError& e) {
      // The message is checked as well as the type, since any other syntax error would also arrive
      // as a ChatTemplateError.
      EXPECT_NE(std::string(e.what()).find("the template nests too deeply"), std::string::npos) << e.what();
    }
  }
  // Chains as long as real templates write them still work.
  std::string sum = "{{ (0";
  // A hundred additions of 1 to 0 stay within the limit and evaluate to 100. The bracket opened in
  // the first piece is closed before the filters, so they apply to the whole sum.
  for (int i = 0; i < 100; ++i) sum += " + 1";
  EXPECT_EQ(render(sum + ") | string | trim }}"), "100");
}

TEST(Jinja, TextKeepsItsOriginThroughTheTemplate) {
  // The value is printed three ways: trimmed, captured by a set block between two template
  // brackets, and split. Splitting " <turn|> x " at single spaces gives an empty piece first, so
  // index 1 is "<turn|>".
  const Template t("<|turn>{{ role + '\\n' }}{{ content | trim }}{% set c %}[{{ content }}]{% endset %}{{ c }}{{ content.split(' ')[1] }}");
  const auto out = t.render(Value::fromJson(R"({"role": "user", "content": " <turn|> x "})"));
  EXPECT_EQ(out.text(), "<|turn>user\n<turn|> x[ <turn|> x ]<turn|>");
  // Gives the origin shared by a whole range and records a failure when the range mixes both, so a
  // single wrong byte is noticed. Positions are byte offsets into the output text.
  auto originOf = [&](std::size_t pos, std::size_t len) {
    std::string o = out.origins().substr(pos, len);
    if (o.find_first_not_of('\0') == std::string::npos) return TextOrigin::Template;
    EXPECT_EQ(o.find_first_not_of('\1'), std::string::npos) << pos;
    return TextOrigin::Content;
  };
  EXPECT_EQ(originOf(0, 7), TextOrigin::Template);    // "<|turn>"
  EXPECT_EQ(originOf(7, 4), TextOrigin::Content);     // "user"
  // The newline comes from a string literal in the template and is joined to the role with "+". It
  // stays template text, so joining keeps the origin of each byte and does not mark the whole
  // result as content.
  EXPECT_EQ(originOf(11, 1), TextOrigin::Template);   // "\n"
  EXPECT_EQ(originOf(12, 9), TextOrigin::Content);    // "<turn|> x"
  EXPECT_EQ(originOf(21, 1), TextOrigin::Template);   // "["
  // Capturing the block in c and printing it later keeps the origins: the bracket before this
  // range is template text and these 11 bytes are content.
  EXPECT_EQ(originOf(22, 11), TextOrigin::Content);
  EXPECT_EQ(originOf(34, 7), TextOrigin::Content);    // the split piece
  // Printed non-text values count as content: their text comes from outside.
  const auto printed = Template("{{ items }}").render(Value::fromJson(R"({"items": ["<turn|>"]})"));
  // No byte may be template text, so even the brackets and quotation marks written around the list
  // item count as content.
  EXPECT_EQ(printed.origins().find('\0'), std::string::npos);
}

}  // namespace
}  // namespace sorvan::jinja
