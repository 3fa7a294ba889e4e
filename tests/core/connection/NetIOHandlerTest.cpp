#include "core/connection/NetIOHandler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/connection/NetIOHandlerStack.h"
#include "core/connection/NetIntercept.h"
#include "runtime/Stream.h"
#include "runtime/StringList.h"
#include "system/NetException.h"
#include "system/NetSocketHandle.h"
#include "tests/support/Loopback.h"
#include "tests/support/RawSocket.h"

namespace quenstral {
namespace {

using namespace std::chrono_literals;
using testing::TRawClient;
using testing::TRawListener;

// Counts receives and records the size of every block on its way out.
struct ByteLog {
  TNetConnectionIntercept intercept;
  std::vector<std::size_t> sent;
  int receives = 0;
  ByteLog() {
    intercept.OnSend = [this](TNetConnectionIntercept*, TBytes& bytes) {
      sent.push_back(bytes.size());
    };
    intercept.OnReceive = [this](TNetConnectionIntercept*, TBytes&) { ++receives; };
  }
};

// A socket handler connected to a loopback peer.
class Connected : public ::testing::Test {
 protected:
  void SetUp() override { Connect(); }

  void Connect() {
    handler = std::make_unique<TNetIOHandlerStack>();
    handler->SetHost("127.0.0.1");
    handler->SetPort(peer.Port());
    handler->OpenHandler();
    far = peer.Accept();
    ASSERT_TRUE(far);
  }

  // Takes in everything the peer sent until its close has been seen (bounded).
  void ReceiveUntilPeerClosed() {
    for (int i = 0; i < 100 && !handler->PeerClosed(); ++i)
      handler->FillInputBuffer(false, 100, false);
    ASSERT_TRUE(handler->PeerClosed());
  }

  TRawListener peer;
  ByteLog log;
  std::unique_ptr<TNetIOHandlerStack> handler;
  std::unique_ptr<TRawClient> far;
};

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// A memory stream that remembers the largest size it was ever given.
class SizeWatchStream : public TMemoryStream {
 public:
  void SetSize(std::int64_t size) override {
    largest = std::max(largest, size);
    TMemoryStream::SetSize(size);
  }
  std::int64_t Write(const void* buffer, std::int64_t count) override {
    const std::int64_t n = TMemoryStream::Write(buffer, count);
    largest = std::max(largest, Size());
    return n;
  }
  std::int64_t largest = 0;
};

// ---- ReadLine

TEST_F(Connected, ReadLineEndsAtLFAndDropsOnlyACRJustBeforeIt) {
  far->Send("abc\r\nabc\n\r\na\rb\nlast");
  const char* expected[] = {"abc", "abc", "", "a\rb"};
  for (const char* line : expected) {
    EXPECT_EQ(handler->ReadLine(), line);
    EXPECT_FALSE(handler->LastLineTimedOut());
  }
  EXPECT_EQ(handler->ReadLine("la"), "");  // another terminator: no CR handling, found at 0
  EXPECT_EQ(handler->TakeInputAsString(), "st");
}

TEST_F(Connected, LineLengthLimitCountsTheCRAndKeepsTheBytesOnFailure) {
  struct Case {
    std::string line;
    bool accepted;
  };
  const Case cases[] = {
      {Repeat('x', 16384) + "\n", true},    {Repeat('x', 16385) + "\n", false},
      {Repeat('x', 16384) + "\r\n", false}, {Repeat('x', 16383) + "\r\n", true},
      {Repeat('x', 16385), false},  // no terminator yet, already too long
  };
  for (const Case& c : cases) {
    Connect();
    far->Send(c.line);
    if (c.accepted) {
      EXPECT_EQ(handler->ReadLine().size(), c.line.find_first_of("\r\n"));
    } else {
      try {
        handler->ReadLine();
        ADD_FAILURE() << "accepted a line of " << c.line.size() << " bytes";
      } catch (const ENetReadLnMaxLineLengthExceeded& e) {
        EXPECT_STREQ(e.what(), "Max line length exceeded.");
      }
      EXPECT_EQ(handler->PendingInput()->Available(), static_cast<std::int32_t>(c.line.size()));
    }
  }
}

TEST_F(Connected, SplitActionReturnsTheLineInPiecesOfTheMaximum) {
  handler->SetMaxLineAction(maSplit);
  far->Send(Repeat('a', 20000) + "\n" + Repeat('b', 10) + "\n");
  EXPECT_EQ(handler->ReadLine(), Repeat('a', 16384));
  EXPECT_TRUE(handler->LastLineSplit());
  EXPECT_EQ(handler->ReadLine(), Repeat('a', 3616));
  EXPECT_FALSE(handler->LastLineSplit());
  EXPECT_EQ(handler->ReadLine("\n", TimeoutDefault, 4), "bbbb");  // explicit maximum
  EXPECT_TRUE(handler->LastLineSplit());
}

TEST_F(Connected, UnterminatedBytesBeforeTheCloseFailTheReadAndStayBuffered) {
  far->Send("abc");
  far->Close();
  EXPECT_THROW(handler->ReadLine(), ENetConnClosedGracefully);
  EXPECT_EQ(handler->PendingInput()->Available(), 3);
  EXPECT_TRUE(handler->IsConnected());  // unread bytes remain
  EXPECT_EQ(handler->TakeInputAsString(), "abc");
  EXPECT_FALSE(handler->IsConnected());
}

TEST_F(Connected, ReadLineTimesOutWithEmptyTextAndKeepsPartialInput) {
  far->Send("part");
  handler->SetReadTimeout(100);
  EXPECT_EQ(handler->ReadLine(), "");
  EXPECT_TRUE(handler->LastLineTimedOut());
  handler->SetReadTimeout(-1);
  EXPECT_EQ(handler->ReadLine("\n", 0), "");  // an explicit 0 polls
  EXPECT_TRUE(handler->LastLineTimedOut());
  far->Send("ial\n");
  EXPECT_EQ(handler->ReadLine(), "partial");
  EXPECT_FALSE(handler->LastLineTimedOut());
}

// A peer sending a byte now and then without a line end: the read ends by its timeout while
// the bytes still come, whether the limit is the ReadTimeout or one given to the call.
// An explicit timeout is the whole line read's: bytes trickling in without a line end do not
// extend it. ReadTimeout limits each wait instead (an idle limit): the read goes on while the
// bytes come and times out once they stop.
TEST_F(Connected, ReadLineTimeoutsWhileBytesTrickleIn) {
  struct TrickleCase {
    const char* name;
    bool viaReadTimeout;
    // Milliseconds; shorter than the whole trickle, and as an idle limit far above the 20 ms
    // between two bytes.
    std::int32_t timeout;
    int bytes;          // one every 20 ms
    bool wholeTrickle;  // the read lasts until the last byte came
  };
  const TrickleCase cases[] = {
      {"explicit timeout", false, 200, 100, false},
      {"ReadTimeout", true, 300, 40, true},
  };
  for (const TrickleCase& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread sender([&] {
      for (int i = 0; i < c.bytes && !stop; ++i) {
        far->Send("x");
        ++sent;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::string line;
    if (c.viaReadTimeout) {
      handler->SetReadTimeout(c.timeout);
      line = handler->ReadLine();
    } else {
      line = handler->ReadLine("\n", c.timeout);
    }
    const int sentWhenDone = sent;
    stop = true;
    sender.join();
    EXPECT_EQ(line, "");
    EXPECT_TRUE(handler->LastLineTimedOut());
    if (c.wholeTrickle) {
      EXPECT_EQ(sentWhenDone, c.bytes) << "the read ended while bytes still came";
      EXPECT_EQ(handler->PendingInput()->Available(), c.bytes);  // every byte stays buffered
    } else {
      EXPECT_LT(sentWhenDone, c.bytes) << "the read waited until the trickle stopped";
      EXPECT_GT(handler->PendingInput()->Available(), 0);  // what came stays buffered
    }
  }
}

// The reads that say how they ended: data, the peer's end of stream, or nothing in time. A
// silent peer and a peer that sent an empty line must not look alike to a caller.
TEST_F(Connected, ReadResultsTellSilenceFromDataAndFromTheEnd) {
  std::string line;
  EXPECT_EQ(handler->ReceiveMore(0), rrTimedOut);
  EXPECT_EQ(handler->ReadLineInto(line, "\n", 50), rrTimedOut);
  EXPECT_EQ(line, "");

  far->Send("Status: 200\r\n");
  handler->SetReadTimeout(100);
  TStringList head;
  EXPECT_EQ(handler->CollectBlock(&head), rrTimedOut);  // the head's end never came
  EXPECT_EQ(head.Count(), 1);

  far->Send("\r\nnext\n");
  handler->SetReadTimeout(-1);
  head.Clear();
  EXPECT_EQ(handler->CollectBlock(&head), rrData);  // an empty line: the block's end
  EXPECT_EQ(head.Count(), 0);
  EXPECT_EQ(handler->ReadLineInto(line), rrData);
  EXPECT_EQ(line, "next");
  EXPECT_FALSE(handler->LastLineTimedOut());

  far->Close();
  TNetReadResult last = rrData;
  for (int i = 0; i < 100 && last != rrEndOfStream; ++i) last = handler->ReceiveMore(100);
  EXPECT_EQ(last, rrEndOfStream);
  EXPECT_THROW(handler->ReadLineInto(line), ENetConnClosedGracefully);
}

TEST_F(Connected, TerminatorSplitAcrossTwoReceivesIsFound) {
  handler->SetIntercept(&log.intercept);
  handler->SetRecvBufferSize(4);  // "abc\r" and "\n" arrive in two receives
  far->Send("abc\r\n");
  EXPECT_EQ(handler->ReadLine("\r\n"), "abc");
  EXPECT_EQ(log.receives, 2);
}

// Receive sizes below, at and above the usual one, with and without an intercept: every byte
// arrives, in order.
TEST_F(Connected, BytesArriveWholeWhateverTheReceiveSize) {
  std::string sent(150000, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 7919) >> 3);
  for (const std::int32_t size : {1, 4096, 32768, 100000}) {
    for (const bool intercepted : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (intercepted ? " with an intercept" : ""));
      Connect();
      if (intercepted) handler->SetIntercept(&log.intercept);
      handler->SetRecvBufferSize(size);
      std::thread sender([&] { far->Send(sent); });
      TMemoryStream stream;
      handler->ReadIntoStream(&stream, static_cast<std::int64_t>(sent.size()), false);
      sender.join();
      ASSERT_EQ(stream.Size(), static_cast<std::int64_t>(sent.size()));
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(stream.Memory()), sent.size()),
                sent);
      handler->SetIntercept(nullptr);
    }
  }
}

TEST_F(Connected, ReadNonEmptyLineSkipsBlankLines) {
  far->Send("\r\n  \r\n\t\r\n  hello \r\n");
  EXPECT_EQ(handler->ReadNonEmptyLine(10), "hello");
  far->Send("\r\n\r\nlate\r\n");
  EXPECT_EQ(handler->ReadNonEmptyLine(2), "");  // both tries used up by empty lines
  EXPECT_EQ(handler->ReadLine(), "late");
}

// ---- CollectLines

TEST_F(Connected, CollectLinesReadsAHeaderBlockWithDotUnescaping) {
  far->Send("Host: a\r\nX-Y: z\r\n..x\r\n\r\nbody");
  TStringList lines;
  EXPECT_EQ(handler->CollectLines(&lines, "", true), 3);
  EXPECT_EQ(lines, (TStringList{"Host: a", "X-Y: z", ".x"}));
  EXPECT_EQ(handler->TakeInputAsString(), "body");

  far->Send("one\r\n..two\r\n.\r\n");
  TMemoryStream stream;
  EXPECT_EQ(handler->CollectLines(&stream, ".", false), 2);
  EXPECT_EQ(stream.ToString(), "one\r\n..two\r\n");

  EXPECT_THROW(handler->CollectLines(static_cast<TStringList*>(nullptr)),
               ENetObjectTypeNotSupported);
}

TEST_F(Connected, CaptureLimitAllowsOneMoreLineThanTheLimitThenFails) {
  handler->SetCaptureLineLimit(2);
  far->Send("1\r\n2\r\n3\r\n\r\n1\r\n2\r\n3\r\n4\r\n\r\n");
  TStringList lines;
  EXPECT_EQ(handler->CollectLines(&lines), 3);
  lines.Clear();
  try {
    handler->CollectLines(&lines);
    FAIL();
  } catch (const ENetMaxCaptureLineExceeded& e) {
    EXPECT_STREQ(e.what(), "Maximum number of line allowed exceeded");
  }
  EXPECT_EQ(lines.Count(), 3);
}

TEST_F(Connected, CollectLinesReportsWorkInOneBracket) {
  std::vector<std::string> events;
  handler->OnWorkBegin = [&](TNetComponent*, TWorkMode, std::int32_t) {
    events.push_back("begin");
  };
  handler->OnWork = [&](TNetComponent*, TWorkMode, std::int32_t n) {
    events.push_back(std::to_string(n));
  };
  handler->OnWorkEnd = [&](TNetComponent*, TWorkMode) { events.push_back("end"); };
  far->Send("ab\r\n\r\n");
  TStringList lines;
  handler->CollectLines(&lines);
  EXPECT_EQ(events, (std::vector<std::string>{"begin", "4", "6", "end"}));
  far->Send("cd\r\n");
  handler->ReadLine();  // outside a bracket: no reports
  EXPECT_EQ(events.size(), 4u);
}

// ---- ReadIntoBytes

TEST_F(Connected, ReadAvailableWaitsOnceForReadTimeoutAndNeverFailsOnSilence) {
  for (std::int32_t timeout : {100, 0}) {
    handler->SetReadTimeout(timeout);
    TBytes bytes{'k'};
    handler->ReadIntoBytes(bytes, -1, true);
    EXPECT_EQ(bytes, TBytes{'k'}) << timeout;
  }
  far->Send("data");
  handler->SetReadTimeout(100);
  TBytes bytes{'k'};
  // Loopback delivery is immediate, but a receive may still split it: read until all is there.
  for (int i = 0; i < 20 && bytes.size() < 5; ++i) handler->ReadIntoBytes(bytes, -1, true);
  EXPECT_EQ(bytes, (TBytes{'k', 'd', 'a', 't', 'a'}));
}

TEST_F(Connected, ReadAvailableAfterThePeersCloseFailsAndKeepsUnreadBytes) {
  far->Send("12345");
  far->Close();
  ReceiveUntilPeerClosed();
  TBytes bytes;
  EXPECT_THROW(handler->ReadIntoBytes(bytes, -1, true), ENetConnClosedGracefully);
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(handler->PendingInput()->Available(), 5);
}

TEST_F(Connected, ReadCountTimesOutOrFailsOnCloseKeepingWhatArrived) {
  far->Send("12");
  handler->SetReadTimeout(100);
  TBytes bytes;
  try {
    handler->ReadIntoBytes(bytes, 3, true);
    FAIL();
  } catch (const ENetReadTimeout& e) {
    EXPECT_STREQ(e.what(), "Read Timeout");
  }
  EXPECT_EQ(handler->PendingInput()->Available(), 2);
  far->Close();
  EXPECT_THROW(handler->ReadIntoBytes(bytes, 3, true), ENetConnClosedGracefully);
  EXPECT_EQ(handler->PendingInput()->Available(), 2);
  EXPECT_TRUE(bytes.empty());
}

TEST_F(Connected, FixedSizeReadsTakeNetworkOrHostOrder) {
  far->Send(std::string("\x00\x00\x01\x02\x02\x01\x00\x00", 8) +
            std::string("\x00\x00\x00\x00\x00\x00\x00\x07", 8) + "Z");
  EXPECT_EQ(handler->ReadBinaryInt32(true), 0x0102);
  EXPECT_EQ(handler->ReadBinaryInt32(false), 0x0102);
  EXPECT_EQ(handler->ReadBinaryInt64(true), 7);
  EXPECT_EQ(handler->ReadSingleChar(), 'Z');
}

// ---- ReadIntoStream

// A counted read that the peer's close leaves short fails, wherever the close is noticed:
// taken in before the read, arriving with the bytes, or arriving while the read waits. What
// came is written and the stream cut after it.
TEST_F(Connected, ReadIntoStreamWithAShortPeerFailsAndKeepsWhatCame) {
  enum class Close { BeforeTheRead, WithTheBytes, DuringTheRead };
  for (const Close when : {Close::BeforeTheRead, Close::WithTheBytes, Close::DuringTheRead}) {
    SCOPED_TRACE(static_cast<int>(when));
    Connect();
    far->Send(Repeat('p', 600));
    if (when == Close::DuringTheRead) {
      // Work is counted as bytes leave the input: the first chunk of 100 closes the peer.
      handler->SetRecvBufferSize(100);
      handler->OnWork = [&](TNetComponent*, TWorkMode, std::int32_t) {
        if (far) far->Close();
      };
    } else {
      far->Close();
    }
    if (when == Close::BeforeTheRead) {
      ReceiveUntilPeerClosed();
      ASSERT_EQ(handler->PendingInput()->Available(), 600);
    }
    SizeWatchStream stream;
    EXPECT_THROW(handler->ReadIntoStream(&stream, 1000, false), ENetConnClosedGracefully);
    handler->OnWork = nullptr;
    EXPECT_EQ(stream.Size(), 600);
    EXPECT_EQ(stream.ToString(), Repeat('p', 600));
  }
}

// A read until the close ends quietly at the close, also when the close was seen first.
TEST_F(Connected, ReadIntoStreamUntilCloseEndsQuietlyAtTheClose) {
  far->Send("all of it");
  far->Close();
  ReceiveUntilPeerClosed();
  TMemoryStream stream;
  handler->ReadIntoStream(&stream, -1, true);
  EXPECT_EQ(stream.ToString(), "all of it");
}

#ifndef _WIN32  // a close with unread input is a reset on Linux; Wine closes in order instead
// A reset by the peer in the middle of a counted read fails the read with the socket error;
// the bytes of the chunk that arrived before it are in the stream.
TEST_F(Connected, ReadIntoStreamKeepsWhatArrivedBeforeAReset) {
  // Unread input at the peer makes its close a reset.
  handler->WriteText("never read");
  far->Send("abc");
  // Work is counted as bytes leave the input: the first chunk, "ab", resets the connection.
  handler->SetRecvBufferSize(2);
  handler->OnWork = [&](TNetComponent*, TWorkMode mode, std::int32_t) {
    if (mode == wmRead && far) far.reset();
  };
  TMemoryStream stream;
  try {
    handler->ReadIntoStream(&stream, 100, false);
    ADD_FAILURE() << "no error";
  } catch (const ENetConnClosedGracefully&) {
    ADD_FAILURE() << "a reset taken for an orderly close";
  } catch (const ENetSocketError& e) {
    EXPECT_EQ(e.ErrorCode(), 10054);
  }
  EXPECT_EQ(stream.ToString(), "abc");
  EXPECT_EQ(handler->PendingInput()->Available(), 0);
}
#endif

TEST_F(Connected, AnnouncedLengthDoesNotDecideTheMemoryTaken) {
  // A peer announcing 2,000,000,000 bytes and sending 10: the stream never holds much more
  // than what arrived.
  far->Send(std::string("\x77\x35\x94\x00", 4) + "0123456789");
  far->Close();
  SizeWatchStream stream;
  EXPECT_THROW(handler->ReadIntoStream(&stream, -1, false), ENetConnClosedGracefully);
  EXPECT_EQ(stream.ToString(), "0123456789");
  EXPECT_LE(stream.largest, 65536);
}

// Length prefixes of 32 bits, and of 64 bits with UseInt64Lengths: written before a stream
// and read before one, in network order.
TEST_F(Connected, ReadIntoStreamAndWriteStreamWithALengthPrefix) {
  for (const bool wide : {false, true}) {
    SCOPED_TRACE(wide ? "64-bit lengths" : "32-bit lengths");
    Connect();
    handler->SetUseInt64Lengths(wide);
    const std::string prefix =
        wide ? std::string("\0\0\0\0\0\0\0\x05", 8) : std::string("\0\0\0\x05", 4);

    TMemoryStream out;
    out.WriteBuffer("hello", 5);
    handler->WriteStream(&out, 0, true);
    EXPECT_EQ(far->Read(prefix.size() + 5), prefix + "hello");

    far->Send(prefix + "worldextra");
    TMemoryStream stream;
    stream.WriteBuffer("ab", 2);
    handler->ReadIntoStream(&stream, -1, false);
    EXPECT_EQ(stream.ToString(), "abworld");
    EXPECT_EQ(handler->ReadLine("\n", 50), "");
    EXPECT_EQ(handler->TakeInputAsString(), "extra");
  }
}

// A negative length, given or announced by the peer, is bad input, never "read everything":
// the read fails before it takes anything into the stream.
TEST_F(Connected, ReadIntoStreamRefusesNegativeLengths) {
  const struct {
    std::int64_t count;
    bool wide;
    std::string sent;
  } cases[] = {
      {-2, false, ""},
      {-1000, false, ""},
      {-1, false, std::string("\xff\xff\xff\xfb", 4)},
      {-1, true, std::string("\xff\xff\xff\xff\xff\xff\xff\xfb", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + (c.wide ? " wide" : ""));
    Connect();
    handler->SetUseInt64Lengths(c.wide);
    far->Send(c.sent + "rest");
    TMemoryStream stream;
    stream.WriteBuffer("kept", 4);
    try {
      handler->ReadIntoStream(&stream, c.count, false);
      ADD_FAILURE() << "accepted";
    } catch (const ENetException& e) {
      EXPECT_EQ(typeid(e), typeid(ENetException));
      EXPECT_STREQ(e.what(), "Invalid stream length.");
    }
    EXPECT_EQ(stream.ToString(), "kept");
    EXPECT_EQ(handler->ReadLine("t"), "res");
  }
}

TEST_F(Connected, ReadIntoStreamOfZeroReadsNothingAndCutsAtThePosition) {
  far->Send("xyz");
  TMemoryStream stream;
  stream.WriteBuffer("0123456789", 10);
  stream.SetPosition(4);
  handler->ReadIntoStream(&stream, 0, false);
  EXPECT_EQ(stream.ToString(), "0123");
  EXPECT_EQ(handler->ReadLine("z"), "xy");
}

TEST_F(Connected, ReadUntilCloseCollectsEverything) {
  far->Send("first ");
  far->Send("second");
  far->Close();
  EXPECT_EQ(handler->ReadUntilClose(), "first second");
}

// ---- Writing

TEST_F(Connected, TextAndLinesAreWrittenAsBytesEndingInCRLF) {
  handler->SetIntercept(&log.intercept);
  handler->WriteText("");
  EXPECT_TRUE(log.sent.empty());
  handler->WriteLine("");
  handler->WriteText("ab");
  handler->WriteSingleChar('c');
  handler->WriteBinaryInt32(1, true);
  handler->WriteBinaryInt32(1, false);
  handler->WriteBinaryInt64(2, true);
  EXPECT_EQ(far->Read(2 + 2 + 1 + 4 + 4 + 8),
            std::string("\r\nabc\x00\x00\x00\x01\x01\x00\x00\x00", 13) +
                std::string("\x00\x00\x00\x00\x00\x00\x00\x02", 8));
}

TEST_F(Connected, WriteLinesSendsTheBlockInOneSend) {
  handler->SetIntercept(&log.intercept);
  handler->WriteLines(TStringList{"GET / HTTP/1.0", "Host: a", ""});
  EXPECT_EQ(log.sent, std::vector<std::size_t>{27});
  EXPECT_EQ(far->Read(27), "GET / HTTP/1.0\r\nHost: a\r\n\r\n");
  handler->WriteLines(TStringList{}, false);
  EXPECT_EQ(log.sent.size(), 1u);
  handler->WriteLines(TStringList{}, true);
  EXPECT_EQ(far->Read(4), std::string(4, '\0'));
  EXPECT_FALSE(handler->WriteBuffering());
}

TEST_F(Connected, WriteStreamSendsInChunksOfSendBufferSize) {
  handler->SetIntercept(&log.intercept);
  TMemoryStream stream;
  std::string content(100000, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  stream.WriteBuffer(content.data(), static_cast<std::int64_t>(content.size()));

  stream.SetPosition(500);
  handler->WriteStream(&stream, 0, false);  // the whole stream
  EXPECT_EQ(log.sent, (std::vector<std::size_t>{32768, 32768, 32768, 1696}));
  EXPECT_EQ(stream.Position(), 100000);
  EXPECT_EQ(far->Read(100000), content);

  log.sent.clear();
  stream.SetPosition(500);
  handler->WriteStream(&stream, -1, true);  // from the position, with a count
  EXPECT_EQ(far->Read(4 + 99500), std::string("\x00\x01\x84\xAC", 4) + content.substr(500));

  stream.SetPosition(99995);
  try {
    handler->WriteStream(&stream, 10, false);
    FAIL();
  } catch (const ENetNoDataToRead& e) {
    EXPECT_STREQ(e.what(), "No data to read.");
  }
  EXPECT_EQ(far->Read(5), content.substr(99995));
}

TEST_F(Connected, WriteBufferingWithAThresholdSendsFixedBlocks) {
  handler->SetIntercept(&log.intercept);
  handler->StartWriteBuffering(100);
  handler->WriteBytes(TBytes(250, 'w'));
  EXPECT_EQ(log.sent, std::vector<std::size_t>{100});
  EXPECT_EQ(handler->PendingOutput()->Available(), 150);
  handler->StopWriteBuffering();
  EXPECT_EQ(log.sent, (std::vector<std::size_t>{100, 150}));
  EXPECT_EQ(far->Read(250), Repeat('w', 250));

  handler->StartWriteBuffering();
  handler->WriteText("dropped");
  handler->StartWriteBuffering();  // discards what the first collected
  handler->WriteText("kept");
  handler->FlushWriteBuffering();
  handler->WriteText("cancelled");
  handler->CancelWriteBuffering();
  EXPECT_FALSE(handler->WriteBuffering());
  handler->WriteText("!");
  EXPECT_EQ(far->Read(5), "kept!");
  EXPECT_TRUE(far->StaysQuiet(0ms));
}

TEST_F(Connected, DotStuffedLinesEndWithASingleDot) {
  handler->WriteDotStuffedLines(TStringList{".x", "y"}, true);
  EXPECT_EQ(far->Read(11), "..x\r\ny\r\n.\r\n");
}

TEST_F(Connected, WritesFailOnceThePeersCloseIsSeenEvenWithUnreadInput) {
  far->Send("unread");
  far->Close();
  ReceiveUntilPeerClosed();
  EXPECT_TRUE(handler->IsConnected());
  EXPECT_THROW(handler->WriteLine("x"), ENetConnClosedGracefully);
  EXPECT_EQ(handler->TakeInputAsString(), "unread");
}

// Reads and writes that fail still end their work bracket: OnWorkEnd follows OnWorkBegin.
TEST_F(Connected, FailingReadsAndWritesCloseTheirWorkBracket) {
  const struct {
    const char* name;
    std::function<void(TNetIOHandlerStack&, TRawClient&)> failing;
  } cases[] = {
      {"stream read, peer closes",
       [](TNetIOHandlerStack& h, TRawClient& p) {
         p.Send("ab");
         p.Close();
         TMemoryStream stream;
         h.ReadIntoStream(&stream, 10, false);
       }},
      {"stream read, timeout",
       [](TNetIOHandlerStack& h, TRawClient&) {
         h.SetReadTimeout(50);
         TMemoryStream stream;
         h.ReadIntoStream(&stream, 10, false);
       }},
      {"collecting lines over the limit",
       [](TNetIOHandlerStack& h, TRawClient& p) {
         h.SetCaptureLineLimit(1);
         p.Send("1\r\n2\r\n3\r\n\r\n");
         TStringList lines;
         h.CollectLines(&lines);
       }},
      {"stream write past the end",
       [](TNetIOHandlerStack& h, TRawClient&) {
         TMemoryStream stream;
         stream.WriteBuffer("xy", 2);
         stream.SetPosition(1);
         h.WriteStream(&stream, 5, false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connect();
    std::vector<std::string> events;
    handler->OnWorkBegin = [&](TNetComponent*, TWorkMode m, std::int32_t) {
      events.push_back(m == wmRead ? "begin read" : "begin write");
    };
    handler->OnWorkEnd = [&](TNetComponent*, TWorkMode m) {
      events.push_back(m == wmRead ? "end read" : "end write");
    };
    EXPECT_THROW(c.failing(*handler, *far), ENetException);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].substr(6), events[1].substr(4));
    EXPECT_TRUE(events[0].starts_with("begin") && events[1].starts_with("end"));
  }
}

// A batch of lines whose send fails ends write buffering: later writes go out at once, and
// nothing of the failed batch goes with them.
TEST_F(Connected, FailedBatchSendLeavesWriteBufferingOff) {
  bool failNext = true;
  log.intercept.OnSend = [&](TNetConnectionIntercept*, TBytes&) {
    if (std::exchange(failNext, false)) RaiseNew<ENetException>("filter failed");
  };
  handler->SetIntercept(&log.intercept);
  EXPECT_THROW(handler->WriteLines(TStringList{"lost 1", "lost 2"}), ENetException);
  EXPECT_FALSE(handler->WriteBuffering());
  handler->WriteText("later");
  EXPECT_EQ(far->Read(5), "later");
  handler->WriteLines(TStringList{"next"});
  EXPECT_EQ(far->Read(6), "next\r\n");
  EXPECT_TRUE(far->StaysQuiet(0ms));
}

TEST_F(Connected, PeersCloseClosesTheSocketAndReportsOnce) {
  std::vector<std::string> statuses;
  handler->OnStatus = [&](TNetComponent*, TNetStatus, const std::string& text) {
    statuses.push_back(text);
  };
  far->Close();
  EXPECT_EQ(handler->FillInputBuffer(false, 1000, false), 0);
  EXPECT_TRUE(handler->PeerClosed());
  EXPECT_FALSE(handler->HasSocket());
  EXPECT_FALSE(handler->IsConnected());
  handler->CheckDisconnect(false, false);
  EXPECT_EQ(statuses, std::vector<std::string>{"Disconnected."});
  try {
    handler->FillInputBuffer(true, 0, false);
    FAIL();
  } catch (const ENetConnClosedGracefully& e) {
    EXPECT_STREQ(e.what(), "Connection Closed Gracefully.");
  }
}

TEST_F(Connected, ClosingAndDestroyingDetachTheInterceptOnceEach) {
  int detached = 0;
  log.intercept.OnDisconnect = [&](TNetConnectionIntercept*) { ++detached; };
  handler->SetIntercept(&log.intercept);
  handler.reset();
  EXPECT_EQ(detached, 1);
  EXPECT_EQ(far->ReadAll(), "");  // the socket was closed
  EXPECT_TRUE(far->Closed());
}

TEST_F(Connected, SendFileSendsTheWholeFileOrNamesTheMissingOne) {
  const std::string path = ::testing::TempDir() + "NetIOHandlerTest.sendfile";
  {
    TFileStream file(path, TFileMode::fmCreate);
    file.WriteBuffer("file body", 9);
  }
  EXPECT_EQ(handler->SendFile(path), 9);
  EXPECT_EQ(far->Read(9), "file body");
  std::remove(path.c_str());
  try {
    handler->SendFile(path);
    FAIL();
  } catch (const ENetFileNotFound& e) {
    EXPECT_EQ(e.Message(), "File \"" + path + "\" not found");
  }
}

TEST_F(Connected, TypedLineEditsExpandsTabsAndEchoes) {
  far->Send("ab\bc\td\x1b\r\n");
  EXPECT_EQ(handler->ReadTypedLine("", true, 8), "ac      d");
  EXPECT_EQ(far->Read(15), std::string("ab\b \bc      d\r\n"));
  far->Send("secret\n");
  EXPECT_EQ(handler->ReadTypedLine("*", true, 0, 3), "secr");  // maxLength + 1 characters at most
  EXPECT_EQ(far->Read(6), "****\r\n");
}

TEST_F(Connected, NagleSettingReachesTheOpenSocketAtOnce) {
  const auto noDelay = [&] {
    return GlobalStack()->GetIntOption(handler->SocketHandle()->Socket(), 6, 1);
  };
  EXPECT_EQ(noDelay(), 0);
  handler->SetUseNagle(false);
  EXPECT_NE(noDelay(), 0);
  TNetIOHandlerStack other;
  std::vector<std::string> order;
  other.SetUseNagle(false);
  other.OnBeforeBind = [&](TComponent*) { order.push_back("before bind"); };
  other.OnSocketCreated = [&](TComponent*) { order.push_back("created"); };
  other.OnAfterBind = [&](TComponent* s) {
    order.push_back("after bind");
    EXPECT_NE(GlobalStack()->GetIntOption(
                  static_cast<TNetIOHandlerStack*>(s)->SocketHandle()->Socket(), 6, 1),
              0);
  };
  other.OnStatus = [&](TNetComponent*, TNetStatus, const std::string& text) {
    order.push_back(text);
  };
  other.SetHost("127.0.0.1");
  other.SetPort(peer.Port());
  other.OpenHandler();
  EXPECT_EQ(order, (std::vector<std::string>{"before bind", "created", "after bind",
                                             "Connecting to 127.0.0.1."}));
}

// ---- Without a connection

TEST(NetIOHandlerSocket, DestinationSplitsAtTheLastColonOrAfterTheBrackets) {
  struct Case {
    const char* text;
    const char* host;
    std::int32_t port;
  };
  const Case cases[] = {
      {"example.test:8080", "example.test", 8080},
      {"no-colon", "old", 1},                     // nothing changes
      {"example.test:http", "example.test", 80},  // not a number: DefaultPort
      {"2001:DB8:0:0:0:0:0:1:443", "2001:DB8:0:0:0:0:0:1", 443},
      {"host: 81 ", "host", 81},
      {"[::1]:8080", "::1", 8080},  // a literal in brackets: the host without them
      {"[::1]", "::1", 80},
  };
  for (const Case& c : cases) {
    TNetIOHandlerStack handler;
    handler.SetDefaultPort(80);
    handler.SetHost("old");
    handler.SetPort(1);
    handler.SetDestination(c.text);
    EXPECT_EQ(handler.Host(), c.host) << c.text;
    EXPECT_EQ(handler.Port(), c.port) << c.text;
  }
  TNetIOHandlerStack handler;
  handler.SetDefaultPort(80);
  handler.SetHost("h");
  for (auto [port, text] : {std::pair{0, "h"}, std::pair{80, "h"}, std::pair{8080, "h:8080"}}) {
    handler.SetPort(port);
    EXPECT_EQ(handler.Destination(), text);
  }
}

// A handler that was never opened has no socket to write through or to connect.
TEST(NetIOHandlerStack, WritesAndTimedConnectsWithoutASocketAreNotConnected) {
  TNetIOHandlerStack handler;
  handler.SetHost("127.0.0.1");
  handler.SetPort(testing::UnusedLoopbackPort());
  const auto expectNotConnected = [](const std::function<void()>& call, const char* what) {
    try {
      call();
      ADD_FAILURE() << what << ": no error";
    } catch (const ENetNotConnected& e) {
      EXPECT_STREQ(e.what(), "Not connected.") << what;
    }
  };
  expectNotConnected([&] { handler.WriteText("x"); }, "write, never opened");
  expectNotConnected([&] { handler.TimedConnect(1000); }, "timed connect, never opened");
  // Opened without a destination: a socket handle, but no socket to connect.
  handler.SetHost("");
  handler.OpenHandler();
  expectNotConnected([&] { handler.TimedConnect(1000); }, "timed connect, no socket");
}

#ifndef _WIN32  // counts the process's descriptors in /proc; Windows has no such list
int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

// A refused connect leaves its socket with the handler until the handler is closed or opened
// again; opening again closes it.
TEST(NetIOHandlerSocket, OpeningAgainClosesTheSocketOfAFailedConnect) {
  TNetIOHandlerStack handler;
  handler.SetHost("127.0.0.1");
  handler.SetPort(testing::UnusedLoopbackPort());
  EXPECT_THROW(handler.OpenHandler(), ENetSocketError);
  const int held = OpenDescriptors();
  for (int retry = 0; retry < 20; ++retry) EXPECT_THROW(handler.OpenHandler(), ENetSocketError);
  EXPECT_EQ(OpenDescriptors(), held);
  handler.CloseHandler();
  EXPECT_EQ(OpenDescriptors(), held - 1);
}
#endif

TEST(NetConnectionIntercept, ChainOrderAndCircularLinks) {
  TNetConnectionIntercept outer;
  TNetConnectionIntercept inner;
  std::vector<std::string> order;
  outer.OnSend = [&](TNetConnectionIntercept*, TBytes& b) {
    order.push_back("outer send");
    b.push_back('o');
  };
  inner.OnSend = [&](TNetConnectionIntercept*, TBytes& b) {
    order.push_back("inner send");
    b.push_back('i');
  };
  outer.OnReceive = [&](TNetConnectionIntercept*, TBytes&) { order.push_back("outer receive"); };
  inner.OnReceive = [&](TNetConnectionIntercept*, TBytes&) { order.push_back("inner receive"); };
  outer.OnConnect = [&](TNetConnectionIntercept*) { order.push_back("outer connect"); };
  inner.OnDisconnect = [&](TNetConnectionIntercept*) { order.push_back("inner disconnect"); };
  outer.SetIntercept(&inner);
  TBytes bytes;
  outer.FilterOutgoing(bytes);
  outer.FilterIncoming(bytes);
  outer.AttachConnection(&outer);
  outer.DetachConnection();
  EXPECT_EQ(bytes, (TBytes{'o', 'i'}));
  EXPECT_EQ(order,
            (std::vector<std::string>{"outer send", "inner send", "inner receive", "outer receive",
                                      "outer connect", "inner disconnect"}));
  try {
    inner.SetIntercept(&outer);
    FAIL();
  } catch (const ENetInterceptCircularLink& e) {
    EXPECT_STREQ(e.what(), "TNetConnectionIntercept: Circular links are not allowed");
  }
  {
    TNetConnectionIntercept gone;
    inner.SetIntercept(&gone);
  }
  EXPECT_EQ(inner.Intercept(), nullptr);  // forgotten when destroyed
}

TEST(NetIOHandler, DefaultHandlerClassIsTheStackHandler) {
  EXPECT_EQ(DefaultHandlerClass(), &TNetIOHandlerStack::Make);
  const auto classes = RegisteredHandlerClasses();
  EXPECT_EQ(std::count(classes.begin(), classes.end(), &TNetIOHandlerStack::Make), 1);
}

}  // namespace
}  // namespace quenstral
