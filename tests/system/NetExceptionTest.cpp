#include "system/NetException.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <type_traits>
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

// The tree a caller catches by: an orderly close is a silent error, socket errors raised by
// the stack are caught by the socket error class and by the net error base.
static_assert(std::is_base_of_v<ENetSilentException, ENetConnClosedGracefully>);
static_assert(std::is_base_of_v<ENetException, ENetConnClosedGracefully>);
static_assert(std::is_base_of_v<ENetSocketHandleError, ENetCouldNotBindSocket>);
static_assert(std::is_base_of_v<ENetReplyError, ENetReplyRFCError>);
static_assert(std::is_base_of_v<ENetSocketError, ENetNotASocket>);
static_assert(std::is_base_of_v<ENetException, ENetSocketError>);

TEST(ExceptionTree, FixedTexts) {
  EXPECT_STREQ(ENetConnClosedGracefully().what(), "Connection Closed Gracefully.");
  EXPECT_STREQ(ENetCouldNotBindSocket().what(),
               "Could not bind socket. Address and port are already in use.");
}

TEST(WinsockStubError, MessageIsTitleAloneForCodeZeroElseTitleColonSystemText) {
  ENetWinsockStubError none("X", 0);
  EXPECT_EQ(none.Message(), "X");
  EXPECT_TRUE(none.SystemErrorText().empty());
  EXPECT_EQ(none.FailureTitle(), "X");

  ENetWinsockStubError early("X", 10093);
  EXPECT_EQ(early.Message(),
            "X: Either the application has not called WSAStartup, or WSAStartup failed.");
#if !defined(_WIN32)
  // A code the system has a text for keeps the system's text.
  ENetWinsockStubError some("X", ENOENT);
  EXPECT_EQ(some.Message(), "X: No such file or directory");
  EXPECT_EQ(some.SystemErrorText(), "No such file or directory");
#else
  // The system's wording differs between versions: a text of its own after the title.
  ENetWinsockStubError some("X", ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(some.Message().rfind("X: ", 0), 0u);
  EXPECT_GT(some.Message().size(), 3u);
#endif
}

}  // namespace
}  // namespace quenstral
