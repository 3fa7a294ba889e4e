#include "proxy/NetHeaderList.h"

#include <gtest/gtest.h>

namespace quenstral {
namespace {

TNetHeaderList Headers(std::initializer_list<std::string> lines) {
  TNetHeaderList list;
  for (const auto& line : lines) list.Add(line);
  return list;
}

TEST(NetHeaderList, ValueOfFindsTheFirstHeaderIgnoringCase) {
  const auto list = Headers({"HTTP/1.0 200 OK", "Content-Type: text/plain",
                             "content-length:  42 ", "Content-Length: 7"});
  EXPECT_EQ(list.ValueOf("Content-Length"), "42");
  EXPECT_EQ(list.FindName("CONTENT-LENGTH"), 2);
  EXPECT_EQ(list.ValueOf("Content-Type"), "text/plain");
  EXPECT_EQ(list.NameOfLine(2), "CONTENT-LENGTH");
  EXPECT_EQ(list.NameOfLine(0), "");
  EXPECT_EQ(list.FindName("Missing"), -1);
  EXPECT_EQ(list.ValueOf("Missing"), "");
}

TEST(NetHeaderList, BlanksBeforeTheColonBelongToTheName) {
  const auto list = Headers({"Content-Length : 42"});
  EXPECT_EQ(list.NameOfLine(0), "CONTENT-LENGTH ");
  EXPECT_EQ(list.ValueOf("Content-Length"), "");
  EXPECT_EQ(list.FindName("Content-Length"), -1);
}

TEST(NetHeaderList, ContinuationLinesJoinTrimmedWithSingleSpaces) {
  auto list = Headers({"X-Long: one ", "  two  ", "\tthree", "Next: n", " not joined"});
  EXPECT_EQ(list.ValueOf("X-Long"), "one two three");
  EXPECT_EQ(list.ValueOf("Next"), "n not joined");
  list.SetJoinFolded(false);
  EXPECT_EQ(list.ValueOf("X-Long"), "one");
}

TEST(NetHeaderList, EmptyValuesAndBadIndexes) {
  const auto list = Headers({"Empty:", "Blank:   ", "", "A:b:c"});
  EXPECT_EQ(list.ValueOf("Empty"), "");
  EXPECT_EQ(list.ValueOf("Blank"), "");
  EXPECT_EQ(list.ValueOfLine(-1), "");
  EXPECT_EQ(list.ValueOfLine(list.Count()), "");
  EXPECT_EQ(list.ValueOfLine(2), "");  // an empty line has no name and no value
  EXPECT_EQ(list.ValueOf("a"), "b:c");  // the name ends at the first colon
}

TEST(NetHeaderList, MatchCaseKeepsTheNameAsWritten) {
  auto list = Headers({"Content-Length: 5"});
  list.SetMatchCase(true);
  EXPECT_EQ(list.NameOfLine(0), "Content-Length");
  EXPECT_EQ(list.ValueOf("content-length"), "5");
}

}  // namespace
}  // namespace quenstral
