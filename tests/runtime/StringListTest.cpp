/*
 * Pins down how a string list stores, finds, sorts and splits its strings, each test building its
 * own list so that no state carries over.
 */
#include "runtime/StringList.h"

#include <gtest/gtest.h>

#include "runtime/Exception.h"

namespace quenstral {
namespace {

TEST(StringList, KeepsOrderDuplicatesAndAttachedValues) {
  TStringList list;
  list.AddObject("b", 7);
  list.Add("a");
  list.Add("b");
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list[0], "b");
  EXPECT_EQ(list.Objects(0), 7);
  // The search ignores case and gives the first match: "B" finds the "b" at 0, not the one at 2.
  EXPECT_EQ(list.IndexOf("B"), 0);
  EXPECT_EQ(list.IndexOf("c"), -1);
  EXPECT_THROW(list.Strings(3), EStringListError);
  EXPECT_THROW(list.Strings(-1), EStringListError);
}

TEST(StringList, SortsIgnoringAsciiCaseAndStaysSorted) {
  TStringList list{"beta", "Alpha", "alpha", "Gamma"};
  list.SetSorted(true);
  EXPECT_EQ(list.ToVector(), (std::vector<std::string>{"Alpha", "alpha", "beta", "Gamma"}));
  // Once sorted, an added string goes to its place, not the end: "Delta" lands between "beta" and
  // "Gamma".
  list.Add("Delta");
  EXPECT_EQ(list[3], "Delta");
}

TEST(StringList, TextRoundTripsOverEveryLineBreak) {
  TStringList list;
  // CR LF counts as one break, so only the doubled pair after "d" yields an empty string.
  list.SetText("a\r\nb\nc\rd\r\n\r\ne");
  EXPECT_EQ(list.ToVector(), (std::vector<std::string>{"a", "b", "c", "d", "", "e"}));
  EXPECT_EQ(TStringList({"x", "y"}).Text(), "x\r\ny\r\n");
}

}  // namespace
}  // namespace quenstral
