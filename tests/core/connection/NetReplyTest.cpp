/*
 * Checks reply objects, which pair a code with lines of text, and the tables that hold them. The
 * first tests cover the wire form in both directions, and the later ones cover code changes, table
 * lookups, default texts, raising and copying. Plain replies and plain tables stand beside the RFC
 * ones to show which rules belong to the RFC kind alone. Tests build their own replies and tables,
 * so no state passes from one to the next.
 */
#include "core/connection/NetReply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/connection/NetReplyRFC.h"
#include "system/NetException.h"

namespace quenstral {
namespace {

// A vector lets the test framework compare whole lists and print their elements when they differ.
std::vector<std::string> Lines(const TStringList& list) { return list.ToVector(); }

// The call's parentheses shield the commas of a braced list, which would otherwise split a macro
// argument.
TStringList MakeList(std::initializer_list<std::string> lines) { return TStringList(lines); }

// Expects ENetException with exactly this message.
template <class F>
void ExpectNetError(F&& action, const std::string& message) {
  // Another exception type is not caught here and fails the test as it escapes. A missing
  // exception is a non-fatal failure, so the caller's later checks still run.
  try {
    action();
    ADD_FAILURE() << "no error, expected: " << message;
  } catch (const ENetException& e) {
    EXPECT_EQ(e.Message(), message);
  }
}

// Lines before the last join code and text with a hyphen, the last with a space: "500" with a and
// b gives "500-a", "500 b". Without text the code stands alone, and without a code the text goes
// out bare.
TEST(NetReplyRFC, Rendering) {
  struct Case {
    const char* code;
    std::vector<std::string> text;
    std::vector<std::string> rendered;
  };
  const Case cases[] = {
      {"200", {"Ok"}, {"200 Ok"}},
      {"500", {"a", "b"}, {"500-a", "500 b"}},
      {"250", {"x", "", "z"}, {"250-x", "250-", "250 z"}},
      {"650", {}, {"650"}},
      {" 200 ", {"Ok"}, {"200 Ok"}},  // the code is rendered in its canonical form
      {"", {"just text"}, {"just text"}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TNetReplyRFC reply;
    reply.SetCode(c.code);
    for (const auto& line : c.text) reply.Text().Add(line);
    EXPECT_EQ(Lines(reply.ReplyLines()), c.rendered);
    // The target starts filled to prove that rendering replaces its content; appending would leave
    // "left over" in front.
    TStringList into{"left over"};
    reply.RenderLines(into);
    EXPECT_EQ(Lines(into), c.rendered);
  }
}

TEST(NetReplyRFC, Parsing) {
  struct Case {
    std::vector<std::string> lines;
    const char* code;
    std::vector<std::string> text;
  };
  // A code alone still yields one text line, an empty one, whereas an empty list yields none. In "
  // abc" the three code columns and the separator are blank, which leaves "abc" as text.
  const Case cases[] = {
      {{"250-x", "250 y"}, "250", {"x", "y"}},
      {{"200 Ok"}, "200", {"Ok"}},
      {{"220"}, "220", {""}},
      {{"220 "}, "220", {""}},
      {{"    abc"}, "", {"abc"}},  // a blank code: no code, the text is still taken
      {{}, "", {}},
  };
  for (const auto& c : cases) {
    // Indexing an empty vector is undefined, so the case without lines needs its own label.
    SCOPED_TRACE(c.lines.empty() ? std::string("(none)") : c.lines[0]);
    TNetReplyRFC reply;
    // Old content makes a missing reset visible, above all in the case with no lines to parse.
    reply.SetCodeAndText(500, "old");
    TStringList lines;
    for (const auto& line : c.lines) lines.Add(line);
    reply.SetReplyLines(lines);
    EXPECT_EQ(reply.Code(), c.code);
    EXPECT_EQ(Lines(reply.Text()), c.text);
  }
}

// Parsing clears the reply before it checks the new code, so a failure leaves it empty. SetCode
// behaves differently: when it rejects a code, the old code and text survive.
TEST(NetReplyRFC, ParsingAnInvalidCodeRaisesAfterTheReset) {
  TNetReplyRFC reply;
  reply.SetCodeAndText(500, "old");
  ExpectNetError([&] { reply.SetReplyLines(MakeList({"abc def"})); },
                 "Reply Code is not valid: abc");
  EXPECT_EQ(reply.Code(), "");
  EXPECT_TRUE(reply.Text().Empty());
}

// The fourth character decides: a space ends the reply, while a hyphen or another character such
// as the x in "250x" does not. Lines too short to have one, even an empty line, count as final.
TEST(NetReplyRFC, FinalLine) {
  EXPECT_TRUE(TNetReplyRFC::IsFinalLine("250 y"));
  EXPECT_TRUE(TNetReplyRFC::IsFinalLine("250"));
  EXPECT_TRUE(TNetReplyRFC::IsFinalLine(""));
  EXPECT_TRUE(TNetReplyRFC::IsFinalLine("250 "));
  EXPECT_FALSE(TNetReplyRFC::IsFinalLine("250-x"));
  EXPECT_FALSE(TNetReplyRFC::IsFinalLine("250x"));
  // The plain class says no to the very line the RFC class accepts. The class named in the call
  // decides, so a reader of RFC replies must ask the RFC class.
  EXPECT_FALSE(TNetReply::IsFinalLine("250 y"));
}

TEST(NetReplyRFC, CodeValidity) {
  TNetReplyRFC reply;
  // The range is 100 to 999 after blanks around the number are dropped. A blank code is valid and
  // means that there is none.
  for (const char* valid : {"100", "999", " 200 ", "", "   "}) {
    EXPECT_TRUE(reply.IsValidCode(valid)) << valid;
  }
  // Three digits are not enough: "099" is 99 and falls below the range, and "1000" is just past
  // it. "2OO" holds two letters O, not zeros.
  for (const char* invalid : {"099", "1000", "0", "-200", "OK", "2OO"}) {
    EXPECT_FALSE(reply.IsValidCode(invalid)) << invalid;
  }
  TNetReply plain;
  EXPECT_TRUE(plain.IsValidCode("anything"));
}

TEST(NetReply, SettingTheCode) {
  TNetReplyRFC reply;
  reply.SetCodeAndText("200", "first\r\nsecond");
  EXPECT_EQ(Lines(reply.Text()), (std::vector<std::string>{"first", "second"}));

  reply.SetCode("200");  // unchanged: the text stays
  EXPECT_EQ(reply.Text().Count(), 2);

  ExpectNetError([&] { reply.SetCode("Hello"); }, "Reply Code is not valid: Hello");
  // A percent sequence in the code must reach the message unchanged, not be taken as a format.
  ExpectNetError([&] { reply.SetCode("%s 1000"); }, "Reply Code is not valid: %s 1000");
  EXPECT_EQ(reply.Code(), "200");
  EXPECT_EQ(reply.Text().Count(), 2);

  reply.SetCode("201");  // another code empties the text
  EXPECT_TRUE(reply.Text().Empty());

  reply.SetCodeValue(404);
  EXPECT_EQ(reply.Code(), "404");
  reply.SetCode(" 404");  // not the same text: a change, though the same number
  EXPECT_EQ(reply.CodeValue(), 404);

  TNetReply plain;
  // A plain reply takes any word as its code, and its numeric value is then 0.
  plain.SetCode("Hello");
  EXPECT_EQ(plain.CodeValue(), 0);
}

TEST(NetReply, DuplicateCodeInATable) {
  TNetRepliesRFC table(nullptr);
  table.Add()->SetCodeAndText(400, "bad");
  TNetReply* other = table.Add();
  other->SetCodeAndText(500, "worse");
  // The duplicate check comes before any change, so the entry keeps both its code and its text.
  ExpectNetError([&] { other->SetCode("400"); }, "Reply already exists for 400");
  EXPECT_EQ(other->Code(), "500");
  EXPECT_EQ(Lines(other->Text()), std::vector<std::string>{"worse"});

  // The same code on a reply outside the table is fine, and so is an empty code twice.
  TNetReplyRFC outside(&table);
  outside.SetCode("400");
  table.Add()->SetCode("");
  other->SetCode("");
  EXPECT_EQ(table.FindByCode("400", nullptr), table.Items(0));
  // The second argument is an entry to leave out of the search, so that an entry can look for
  // others with its code without finding itself.
  EXPECT_EQ(table.FindByCode("400", table.Items(0)), nullptr);
  // Two entries now have an empty code, yet a search for it finds neither.
  EXPECT_EQ(table.FindByCode("", nullptr), nullptr);
  EXPECT_EQ(table.FindByCode(" 400", nullptr), nullptr);  // codes compare exactly
}

TEST(NetReply, DefaultTextsByHundred) {
  TNetRepliesRFC table(nullptr);
  struct Case {
    std::int32_t code;
    std::vector<std::string> text;
  };
  // The table is empty, so the texts are the built-in ones, chosen by the code rounded down to its
  // hundred: 331 takes the text for 300. There is none for 650.
  const Case cases[] = {
      {150, {"Information"}},
      {200, {"Ok"}},
      {250, {"Ok"}},
      {331, {"Temporary Error"}},
      {404, {"Permanent Error"}},
      {599, {"Unknown Internal Error"}},
      {650, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    TNetReplyRFC reply(&table);
    reply.SetCodeValue(c.code);
    reply.FillDefaultText();
    EXPECT_EQ(Lines(reply.Text()), c.text);
  }

  TNetReplyRFC ok(&table);
  ok.SetCode("200");
  ok.FillDefaultText();
  EXPECT_EQ(Lines(ok.ReplyLines()), std::vector<std::string>{"200 Ok"});

  // The defaults are reached through the table, so without one even 200 stays without text.
  TNetReplyRFC noTable;
  noTable.SetCode("200");
  noTable.FillDefaultText();
  EXPECT_TRUE(noTable.Text().Empty());
}

TEST(NetReply, TableEntriesBeatTheBuiltInTexts) {
  TNetRepliesRFC table(nullptr);
  table.Add()->SetCodeAndText(400, "from the table");
  table.Add()->SetCodeAndText(501, "exact\r\ntwo lines");
  const std::vector<std::string> fromTable{"from the table"};

  // 400 is an exact match; 404 has no entry and falls back to the one for 400, ahead of the
  // built-in text.
  for (std::int32_t code : {400, 404}) {
    TNetReplyRFC reply(&table);
    reply.SetCodeValue(code);
    reply.FillDefaultText();
    EXPECT_EQ(Lines(reply.Text()), fromTable) << code;
  }
  TNetReplyRFC exact(&table);
  exact.SetCodeValue(501);
  exact.FillDefaultText();
  EXPECT_EQ(Lines(exact.Text()), (std::vector<std::string>{"exact", "two lines"}));

  // A text already there is kept.
  TNetReplyRFC own(&table);
  own.SetCodeAndText(404, "mine");
  own.FillDefaultText();
  EXPECT_EQ(Lines(own.Text()), std::vector<std::string>{"mine"});

  // A plain table knows exact codes only.
  TNetReplies plainTable(nullptr);
  plainTable.Add()->SetCodeAndText("400", "plain");
  TNetReply plain(&plainTable);
  plain.SetCode("404");
  plain.FillDefaultText();
  EXPECT_TRUE(plain.Text().Empty());
  plain.SetCode("400");
  plain.FillDefaultText();
  EXPECT_EQ(Lines(plain.Text()), std::vector<std::string>{"plain"});
}

TEST(NetReply, RaiseAsErrorAndContent) {
  TNetReplyRFC reply;
  EXPECT_FALSE(reply.HasContent());
  reply.SetCodeAndText(550, "no such file\nreally");
  EXPECT_TRUE(reply.HasContent());
  try {
    reply.RaiseAsError();
    FAIL();
  } catch (const ENetReplyRFCError& e) {
    EXPECT_EQ(e.ReplyCode(), 550);
    // Each line of the message ends in CRLF, the last one too, although the text was set with a
    // bare line feed.
    EXPECT_EQ(e.Message(), "no such file\r\nreally\r\n");
  }

  TNetReplyRFC textOnly;
  textOnly.Text().Add("x");
  EXPECT_TRUE(textOnly.HasContent());

  TNetReply plain;
  EXPECT_FALSE(plain.HasContent());
  plain.SetCode("x");
  EXPECT_TRUE(plain.HasContent());
  // Raising and parsing need the RFC kind; on a plain reply both end in an assertion.
  EXPECT_THROW(plain.RaiseAsError(), EAssertionFailed);
  EXPECT_THROW(plain.SetReplyLines(MakeList({"200 Ok"})), EAssertionFailed);
}

TEST(NetReply, Copying) {
  TNetReplyRFC source;
  source.SetCodeAndText(" 250", "a\r\nb");
  TNetReplyRFC rfc;
  rfc.SetCodeAndText(500, "replaced");
  rfc.Assign(source);
  EXPECT_EQ(rfc.Code(), "250");  // the canonical form of the code
  EXPECT_EQ(Lines(rfc.Text()), (std::vector<std::string>{"a", "b"}));

  TNetReply plain;
  plain.Assign(source);
  EXPECT_EQ(plain.Code(), " 250");  // a plain reply takes the code as written
  EXPECT_EQ(Lines(plain.Text()), (std::vector<std::string>{"a", "b"}));

  // Same code: the text is still replaced.
  TNetReplyRFC same;
  same.SetCodeAndText(250, "old");
  // Setting an unchanged code keeps the old text, so copying cannot rely on the code change to
  // empty it.
  same.Assign(rfc);
  EXPECT_EQ(Lines(same.Text()), (std::vector<std::string>{"a", "b"}));

  // A reply without a code copies as a reply without a code.
  TNetReplyRFC codeless;
  codeless.Text().Add("text only");
  rfc.Assign(codeless);
  EXPECT_EQ(rfc.Code(), "");
  EXPECT_EQ(Lines(rfc.Text()), std::vector<std::string>{"text only"});

  // A plain reply whose code is not an RFC code cannot go into an RFC reply.
  TNetReply word;
  word.SetCodeAndText("Hello", "x");
  ExpectNetError([&] { rfc.Assign(word); }, "Reply Code is not valid: Hello");

  // Into a table entry, the duplicate rule holds.
  TNetRepliesRFC table(nullptr);
  table.Add()->SetCode("250");
  TNetReply* entry = table.Add();
  // The source's code is " 250", and table codes compare exactly. The clash therefore shows that
  // the code is brought to "250" before the duplicate check.
  ExpectNetError([&] { entry->Assign(source); }, "Reply already exists for 250");

  // Only replies can be copied into a reply.
  TCollectionItem item;
  EXPECT_THROW(rfc.Assign(item), EConvertError);
}

// The name is the code plus the first text line, if there is one; further lines such as "more" are
// left out.
TEST(NetReply, DisplayName) {
  TNetReplyRFC reply;
  reply.SetCode("200");
  EXPECT_EQ(reply.DisplayName(), "200");
  reply.SetText(MakeList({"Ok", "more"}));
  EXPECT_EQ(reply.DisplayName(), "200 Ok");
}

}  // namespace
}  // namespace quenstral
