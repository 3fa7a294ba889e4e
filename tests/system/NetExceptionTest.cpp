#include "system/NetException.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <typeinfo>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace quenstral {
namespace {

TEST(RaiseHelpers, RaiseExactlyTheClassGivenWithTheMessageUnchanged) {
  try {
    RaiseNew<ENetReadTimeout>("Read Timeout");
    FAIL();
  } catch (const ENetException& e) {
    EXPECT_EQ(typeid(e), typeid(ENetReadTimeout));
    EXPECT_STREQ(e.what(), "Read Timeout");
  }
  EXPECT_THROW(RaiseIfTrue<ENetNotConnected>(true, "x"), ENetNotConnected);
  EXPECT_NO_THROW(RaiseIfTrue<ENetNotConnected>(false, "x"));
  EXPECT_THROW(RaiseIfFalse<ENetNotConnected>(false, "x"), ENetNotConnected);
  int object = 0;
  EXPECT_THROW(RaiseIfSet<ENetAlreadyConnected>(&object, "x"), ENetAlreadyConnected);
  EXPECT_THROW(RaiseIfUnset<ENetHostRequired>(static_cast<int*>(nullptr), "x"), ENetHostRequired);
}

TEST(RaiseHelpers, OutOfRangeBoundsAreInclusive) {
  EXPECT_THROW(RaiseIfOutOfRange<ENetRangeException>(5, 0, 4, "Index out of bounds."),
               ENetRangeException);
  EXPECT_THROW(RaiseIfOutOfRange<ENetRangeException>(-1, 0, 4, "Index out of bounds."),
               ENetRangeException);
  EXPECT_NO_THROW(RaiseIfOutOfRange<ENetRangeException>(4, 0, 4, "Index out of bounds."));
  EXPECT_NO_THROW(RaiseIfOutOfRange<ENetRangeException>(0, 0, 4, "Index out of bounds."));
}

TEST(ExceptionTree, OrderlyCloseIsSilentAndANetError) {
  EXPECT_THROW(throw ENetConnClosedGracefully(), ENetSilentException);
  EXPECT_THROW(throw ENetConnClosedGracefully(), ENetException);
  EXPECT_THROW(throw ENetNotASocket(10038, "m"), ENetSocketError);
  EXPECT_THROW(throw ENetCouldNotBindSocket(), ENetSocketHandleError);
  EXPECT_THROW(throw ENetReplyRFCError(500, "m"), ENetReplyError);
  EXPECT_STREQ(ENetConnClosedGracefully().what(), "Connection Closed Gracefully.");
  EXPECT_STREQ(ENetCouldNotBindSocket().what(),
               "Could not bind socket. Address and port are already in use.");
}

TEST(ExceptionTree, FieldsTravelWithTheError) {
  EXPECT_EQ(ENetSocketError(10061, "m").ErrorCode(), 10061);
  EXPECT_EQ(ENetReplyRFCError(421, "m").ReplyCode(), 421);
}

TEST(WinsockStubError, MessageIsTitleAloneForCodeZeroElseTitleColonSystemText) {
  ENetWinsockStubError none("X", 0);
  EXPECT_EQ(none.Message(), "X");
  EXPECT_TRUE(none.SystemErrorText().empty());
  EXPECT_EQ(none.FailureTitle(), "X");

  ENetWinsockStubError some("X", 2);
  EXPECT_EQ(some.Message().rfind("X: ", 0), 0u);
  EXPECT_FALSE(some.SystemErrorText().empty());
  EXPECT_EQ(some.SystemErrorCode(), 2u);
}

TEST(WinsockStubError, CodesWithoutASystemTextGetTheSocketLibrarysText) {
  ENetWinsockStubError early("X", 10093);
  EXPECT_EQ(early.Message(), "X: Either the application has not called WSAStartup, or WSAStartup failed.");
#if defined(_WIN32)
  // A code the system has a text for keeps the system's text.
  char text[256] = {};
  ASSERT_NE(::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             ERROR_FILE_NOT_FOUND, 0, text, sizeof text, nullptr),
            0u);
  std::string expected = text;
  while (!expected.empty() && (expected.back() == '\n' || expected.back() == '\r')) expected.pop_back();
  EXPECT_EQ(ENetWinsockStubError("X", ERROR_FILE_NOT_FOUND).Message(), "X: " + expected);
#else
  EXPECT_EQ(ENetWinsockStubError("X", ENOENT).Message(), std::string("X: ") + std::strerror(ENOENT));
#endif
}

}  // namespace
}  // namespace quenstral
