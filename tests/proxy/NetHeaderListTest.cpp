// Threaded suite.
#include "proxy/NetHeaderList.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace quenstral {
namespace {

using namespace std::chrono_literals;

TNetHeaderList Headers(std::initializer_list<std::string> lines) {
  TNetHeaderList list;
  for (const auto& line : lines) list.Add(line);
  return list;
}

TEST(NetHeaderList, ValueOfFindsTheFirstHeaderIgnoringCase) {
  const auto list = Headers(
      {"HTTP/1.0 200 OK", "Content-Type: text/plain", "content-length:  42 ", "Content-Length: 7"});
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

TEST(NetHeaderList, BlankPiecesOfAFoldedValueAddNoSpace) {
  const auto list = Headers({"X-Gap:", "   ", " a ", "\t", " b", "X-Blank: ", " "});
  EXPECT_EQ(list.ValueOf("X-Gap"), "a b");
  EXPECT_EQ(list.ValueOf("X-Blank"), "");
}

// Any client or origin can send a header folded over a million lines. Joined in one pass, its
// value takes well under a second even in a sanitizer build; rebuilding the whole value for
// every line takes minutes. The look-up runs on a thread of its own so that the test ends at
// its deadline either way.
TEST(NetHeaderList, AHeaderFoldedOverAMillionLinesIsJoinedInTime) {
  constexpr std::size_t FirstLineBytes = 4 << 20;
  constexpr int ContinuationLines = 1 << 20;
  auto list = std::make_shared<TNetHeaderList>();
  list->Add("Host: origin");
  list->Add("Content-Length: " + std::string(FirstLineBytes, '7'));
  for (int i = 0; i < ContinuationLines; ++i) list->Add(" 7");
  list->Add("Connection: close");

  std::promise<std::string> promise;
  std::future<std::string> result = promise.get_future();
  std::thread lookUp([list, promise = std::move(promise)]() mutable {
    promise.set_value(list->ValueOf("Content-Length"));
  });
  if (result.wait_for(30s) != std::future_status::ready) {
    lookUp.detach();  // still joining: the process ends it
    FAIL() << "the folded value was not joined within 30 s";
  }
  lookUp.join();
  std::string expected(FirstLineBytes, '7');
  for (int i = 0; i < ContinuationLines; ++i) expected += " 7";
  const std::string value = result.get();
  EXPECT_EQ(value.size(), expected.size());
  EXPECT_TRUE(value == expected);  // not printed: megabytes
}

TEST(NetHeaderList, EmptyValuesAndBadIndexes) {
  const auto list = Headers({"Empty:", "Blank:   ", "", "A:b:c"});
  EXPECT_EQ(list.ValueOf("Empty"), "");
  EXPECT_EQ(list.ValueOf("Blank"), "");
  EXPECT_EQ(list.ValueOfLine(-1), "");
  EXPECT_EQ(list.ValueOfLine(list.Count()), "");
  EXPECT_EQ(list.ValueOfLine(2), "");   // an empty line has no name and no value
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
