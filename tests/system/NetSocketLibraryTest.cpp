#include "system/NetSocketLibrary.h"

#include <gtest/gtest.h>

#include <string>

#include "system/NetException.h"
#include "system/NetStack.h"

namespace quenstral {
namespace {

// Runs first in its own process: no stack has started the library yet.
TEST(SocketLibrary, CallsBeforeStartUpRaiseTheStubErrorNamingTheFunction) {
  ASSERT_FALSE(socketlib::Started());
  TNetPollEntry entry;
  try {
    socketlib::Poll(&entry, 1, 0);
    FAIL() << "called";
  } catch (const ENetWinsockStubError& e) {
    EXPECT_EQ(e.SystemErrorCode(), 10093u);
    EXPECT_EQ(e.FailureTitle(), "Error on call Winsock2 library function select");
    EXPECT_EQ(e.Message().rfind("Error on call Winsock2 library function select: ", 0), 0u);
    // The system has no text for the code: the socket library's own.
    EXPECT_EQ(e.SystemErrorText(),
              "Either the application has not called WSAStartup, or WSAStartup failed.");
    EXPECT_EQ(e.Message(), e.FailureTitle() + ": " + e.SystemErrorText());
  }
  EXPECT_THROW(socketlib::Socket(NetFamilyIPv4, NetSockStream, NetProtocolIP),
               ENetWinsockStubError);
  {
    TNetStackUser user;
    EXPECT_TRUE(socketlib::Started());
    TNetPollEntry none;
    EXPECT_EQ(socketlib::Poll(&none, 0, 0), 0);
  }
  EXPECT_TRUE(socketlib::Started());  // the library stays started until the process ends
}

}  // namespace
}  // namespace quenstral
