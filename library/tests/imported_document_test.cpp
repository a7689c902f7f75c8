/*
 * Checks the extracted form of a book: recognizing its format, joining chapters into text,
 * counting characters, comparing by canonical equivalence and the JSON form. The tests share no
 * state. Several run a table of cases and name the current row in the trace, so that a failure
 * points to its input. A distinction recurring throughout is that an absent title and an empty one
 * are different values.
 */
#include "library/imported_document.h"

#include <gtest/gtest.h>

namespace sorvan {
namespace {

// Each text goes through both lookups, since their rules differ: the file extension ignores case,
// the raw value does not. Neither strips a leading dot or a trailing space, so ".epub" and "epub "
// are unknown to both.
TEST(ExtractedDocumentTest, FormatFromExtensionAndRawValue) {
  struct Case {
    const char* text;
    std::optional<DocumentFormat> fromExtension;
    std::optional<DocumentFormat> fromRaw;
  };
  const Case cases[] = {
      {"pdf", DocumentFormat::pdf, DocumentFormat::pdf},
      {"PDF", DocumentFormat::pdf, std::nullopt},
      {"Epub", DocumentFormat::epub, std::nullopt},
      {"epub", DocumentFormat::epub, DocumentFormat::epub},
      {"MOBI", DocumentFormat::mobi, std::nullopt},
      {"azw3", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {".epub", std::nullopt, std::nullopt},
      {"epub ", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(documentFormatFromFileExtension(c.text), c.fromExtension);
    EXPECT_EQ(documentFormatFromRawValue(c.text), c.fromRaw);
  }
  // Asserted before the elements are read, so a shorter list ends the test instead of being
  // indexed past its end.
  ASSERT_EQ(kAllDocumentFormats.size(), 3u);
  EXPECT_EQ(documentFormatRawValue(kAllDocumentFormats[0]), "pdf");
  EXPECT_EQ(documentFormatRawValue(kAllDocumentFormats[1]), "epub");
  EXPECT_EQ(documentFormatRawValue(kAllDocumentFormats[2]), "mobi");
}

// The count covers the title and the paragraphs but not the line breaks joining them: "T" and
// "Hello" give 6, although the joined text has 8 characters.
TEST(ExtractedDocumentTest, ChapterTextAndCharacterCount) {
  struct Case {
    const char* name;
    Chapter chapter;
    std::string text;
    std::int64_t count;
  };
  // An empty title still puts a separator before the first paragraph, an absent one does not. The
  // last three rows show that user-perceived characters are counted: the emoji sequence takes 11
  // bytes and three code points but counts as 1.
  const Case cases[] = {
      {"absent title, no paragraphs", Chapter{}, "", 0},
      {"empty title, two paragraphs", Chapter{"", {}, {"ab", "c"}}, "\n\nab\n\nc", 3},
      {"title only", Chapter{"One", 1, {}}, "One", 3},
      {"title and paragraph", Chapter{"T", {}, {"Hello"}}, "T\n\nHello", 6},
      {"combining accent", Chapter{{}, {}, {"e\xCC\x81"}}, "e\xCC\x81", 1},
      {"CR LF", Chapter{{}, {}, {"\r\n"}}, "\r\n", 1},
      {"emoji sequence", Chapter{{}, {}, {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB"}},
       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.chapter.text(), c.text);
    EXPECT_EQ(c.chapter.characterCount(), c.count);
  }
}

TEST(ExtractedDocumentTest, FullTextKeepsEmptyChaptersInPlace) {
  ImportedDocument empty;
  EXPECT_EQ(empty.fullText(), "");
  EXPECT_EQ(empty.characterCount(), 0);

  ImportedDocument doc{"Book", {}, DocumentFormat::epub,
                       {Chapter{"A", {}, {"x"}}, Chapter{}, Chapter{{}, {}, {"y"}}}};
  // Chapters are joined by two line breaks. The empty one in the middle adds no text but keeps
  // both its separators, hence four line breaks between "x" and "y".
  EXPECT_EQ(doc.fullText(), "A\n\nx\n\n\n\ny");
  // One each for "A", "x" and "y"; the separators add nothing.
  EXPECT_EQ(doc.characterCount(), 3);
}

TEST(ExtractedDocumentTest, EqualityIsCanonical) {
  // The two chapters hold the same words, here with single accented code points and below with
  // combining accents.
  Chapter composed{"caf\xC3\xA9", 2, {"\xC3\xA9t\xC3\xA9"}};
  Chapter decomposed{"cafe\xCC\x81", 2, {"e\xCC\x81te\xCC\x81"}};
  EXPECT_EQ(composed, decomposed);
  // Only the heading level differs, 3 instead of 2.
  EXPECT_NE(composed, (Chapter{"caf\xC3\xA9", 3, {"\xC3\xA9t\xC3\xA9"}}));
  EXPECT_NE((Chapter{"", {}, {}}), Chapter{});
  EXPECT_NE((ImportedDocument{{}, {}, DocumentFormat::pdf, {}}),
            (ImportedDocument{{}, {}, DocumentFormat::mobi, {}}));
}

TEST(ExtractedDocumentTest, JsonForm) {
  ImportedDocument minimal{{}, {}, DocumentFormat::mobi, {Chapter{{}, {}, {"p"}}}};
  auto text = json::encode(minimal);
  ASSERT_TRUE(text);
  auto parsed = json::parse(*text);
  // The absent title, author and heading level must leave no key behind, not even a null.
  EXPECT_EQ(parsed, json::parse(R"({"sourceFormat":"mobi","chapters":[{"paragraphs":["p"]}]})"));
  EXPECT_EQ(json::decode<ImportedDocument>(*text), minimal);

  ImportedDocument full{"T", "A", DocumentFormat::pdf, {Chapter{"", 3, {}}, Chapter{"x", {}, {"a", "b"}}}};
  auto fullText = json::encode(full);
  ASSERT_TRUE(fullText);
  // An empty title has to be written out; dropping it would bring it back as absent and break the
  // equality below.
  EXPECT_EQ(json::parse(*fullText)["chapters"][0]["title"], "");
  EXPECT_EQ(json::decode<ImportedDocument>(*fullText), full);

  struct Case {
    const char* name;
    const char* json;
    bool decodes;
  };
  // Nulls in optional fields and unknown keys are tolerated. A missing required list, a value of
  // the wrong type or a format that is not an exact raw value rejects the whole document, even
  // when the fault lies inside a single chapter.
  const Case cases[] = {
      {"nulls and unknown keys", R"({"title":null,"author":null,"x":1,"sourceFormat":"epub","chapters":[{"title":null,"headingLevel":null,"paragraphs":[]}]})", true},
      {"unknown format", R"({"sourceFormat":"azw3","chapters":[]})", false},
      {"upper-case format", R"({"sourceFormat":"PDF","chapters":[]})", false},
      {"no chapters", R"({"sourceFormat":"pdf"})", false},
      {"no paragraphs", R"({"sourceFormat":"pdf","chapters":[{"title":"a"}]})", false},
      {"fractional level", R"({"sourceFormat":"pdf","chapters":[{"headingLevel":1.5,"paragraphs":[]}]})", false},
      {"number as title", R"({"title":7,"sourceFormat":"pdf","chapters":[]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only success or failure is compared here; the decoded values are covered by the round trips
    // above.
    EXPECT_EQ(json::decodeOrAbsent<ImportedDocument>(c.json).has_value(), c.decodes);
  }
}

}  // namespace
}  // namespace sorvan
