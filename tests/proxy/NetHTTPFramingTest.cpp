// Threaded suite.
#include "proxy/NetHTTPFraming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/connection/NetIOHandlerStack.h"
#include "runtime/Stream.h"
#include "system/NetSocketHandle.h"
#include "tests/support/Loopback.h"

namespace quenstral {
namespace {

// Checks how HTTP/1 heads and bodies are judged and read. The first half is tables of literal
// lines handed straight to the parsing and checking functions, with no socket involved. The second
// half runs over a loopback connection: the fixture's far side sends bytes, and the functions
// under test pull them in through a receive callback the test supplies. That callback is the main
// lever, as it sets how bytes are cut into receives, how long a wait may last and what gets
// counted. One head allowance is passed through successive reads, so a test must start a new one
// for a new head.
TNetHeaderList Lines(const std::vector<std::string>& lines) {
  TNetHeaderList list;
  for (const std::string& line : lines) list.Add(line);
  return list;
}

// Makes failure messages readable when a case holds control or non-ASCII bytes. Such a byte is
// written as a backslash, an x and two hex digits: 0xC3 gives index 12 and index 3, so "c3". A " |
// " follows each line, which makes an empty line or a trailing blank visible.
std::string Printable(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    for (const char c : line) {
      // The cast matters where char is signed: 0xC3 would be negative there, and shifting it would
      // give a negative index into the digit string.
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x7F) {
        text +=
            "\\x" + std::string(1, "0123456789abcdef"[byte >> 4]) + "0123456789abcdef"[byte & 15];
      } else {
        text += c;
      }
    }
    text += " | ";
  }
  return text;
}

// ---- Request lines

TEST(RequestLineWellFormed, ThreeWordsBetweenSingleSpacesAVersionAndNoControlCharacters) {
  struct Case {
    std::string line;
    bool good;
  };
  // Bytes from 0x80 up are accepted in the target, while controls and 0x7F are not. The row with a
  // NUL passes its size of 15 (5 + 1 + 9), because a string built from the bare literal would stop
  // at the NUL and test "GET /" instead.
  const Case cases[] = {
      {"GET http://example.test/ HTTP/1.1", true},
      {"GET /caf\xc3\xa9 HTTP/1.1", true},
      {"CONNECT a.test:443 HTTP/1.0", true},
      {"", false},
      {"GET /", false},
      {"GET http://a.test/ HTTP/1.1 x", false},
      {"GET http://a.test/ HTTP/1.1z", false},
      {"GET http://a.test/ HTTP/1", false},
      {"GET http://a.test/ FTP/1.1", false},
      {"GET HTTP/1.1", false},
      {" GET / HTTP/1.1", false},
      {"GET / HTTP/1.1 ", false},
      {"GET  / HTTP/1.1", false},
      {"GET\t/ HTTP/1.1", false},
      {"GET / HTTP/1.1\r", false},
      {std::string("GET /\0 HTTP/1.1", 15), false},
      {"GET /\x7f HTTP/1.1", false},
      {"GET /\x01 HTTP/1.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RequestLineWellFormed(c.line), c.good) << Printable({c.line});
  }
}

// This check is looser about blanks than RequestLineWellFormed: two blanks after the method, or a
// blank inside the target, still count as a request line here, though the stricter check refuses
// the double blank.
TEST(IsRequestLine, AMethodAndAnHttpVersionAroundTheTarget) {
  struct Case {
    std::string line;
    bool request;
  };
  // The refused rows pin the edges: the method has to be a token, so "P(T" fails, the version is
  // case-sensitive with one digit on each side of the dot, and nothing may follow it, not even a
  // blank.
  const Case cases[] = {
      {"PUT /upload HTTP/1.1", true},
      {"OPTIONS * HTTP/1.0", true},
      {"M-SEARCH * HTTP/1.1", true},
      {"PATCH /a b HTTP/1.1", true},
      {"PUT  /two-blanks HTTP/1.1", true},
      {"PUT /x HTTP/2.0", true},
      {"Host: example.test", false},
      {"PUT /x", false},
      {"PUT HTTP/1.1", false},
      {"PUT /x http/1.1", false},
      {"PUT /x HTTP/1.1 ", false},
      {"PUT /x HTTP/11", false},
      {"PUT /x HTTP/1.10", false},
      {"P(T /x HTTP/1.1", false},
      {" PUT /x HTTP/1.1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsRequestLine(c.line), c.request) << Printable({c.line});
  }
}

// ---- Targets

TEST(RequestTargets, AbsoluteHttpTargetsOnly) {
  struct Case {
    std::string uri;
    TTargetVerdict verdict;
    // The defaults let a refused row give only its target and verdict.
    std::string host = {};
    bool ipv6 = false;
    std::int32_t port = 0;
    std::string authority = {};
    std::string path = {};
  };
  // The good rows show how a target is split. User information ends at the last @, so
  // "a@b@h:65535" names host h. An IPv6 host loses its brackets in Host but keeps them in
  // Authority. The fragment is dropped, and a missing path becomes "/", so "h?q=/x#f" gives
  // "/?q=/x". Ports run from 1 to 65535 in plain decimal, and "000080" is refused although its
  // value would fit.
  const Case cases[] = {
      {"http://example.test/a/b?c=1", tvGood, "example.test", false, 80, "example.test",
       "/a/b?c=1"},
      {"HTTP://Example.Test:8081", tvGood, "Example.Test", false, 8081, "Example.Test:8081", "/"},
      {"hTtP://h?q=/x#f", tvGood, "h", false, 80, "h", "/?q=/x"},
      {"http://h#f/x", tvGood, "h", false, 80, "h", "/"},
      {"http://h/s?q=C:\\dir\\f.txt", tvGood, "h", false, 80, "h", "/s?q=C:\\dir\\f.txt"},
      {"http://h//a/../%2F?u=http://other/", tvGood, "h", false, 80, "h",
       "//a/../%2F?u=http://other/"},
      {"http://user:pw@h:1/", tvGood, "h", false, 1, "h:1", "/"},
      {"http://x_y~z.test/", tvGood, "x_y~z.test", false, 80, "x_y~z.test", "/"},
      {"http://a@b@h:65535/", tvGood, "h", false, 65535, "h:65535", "/"},
      {"http://[::1]:8080/six", tvGood, "::1", true, 8080, "[::1]:8080", "/six"},
      {"http://[fe80::1%25eth0]/", tvGood, "fe80::1%25eth0", true, 80, "[fe80::1%25eth0]", "/"},
      {"/http://h/", tvBad},
      {"/login?next=http://h/x", tvBad},
      {"https://h/account", tvBad},
      {"ftp://h/", tvBad},
      {"file:///etc/passwd", tvBad},
      {"http:/h/", tvBad},
      {"http://", tvBad},
      {"http:///x", tvBad},
      {"http://user@/x", tvBad},
      {"http://:80/", tvBad},
      {"http://h:/", tvBad},
      {"http://h:0/", tvBad},
      {"http://h:65536/", tvBad},
      {"http://h:000080/", tvBad},
      {"http://h:0x50/", tvBad},
      {"http://h:$50/", tvBad},
      {"http://h:+80/", tvBad},
      {"http://h:-80/", tvBad},
      {"http://h: 80/", tvBad},
      {"http://h:80:81/", tvBad},
      {"http://[::1/", tvBad},
      {"http://[]/", tvBad},
      {"http://[::1]80/", tvBad},
      {"http://h]/", tvBad},
      {"http://h|/", tvBad},
      {"http://a\"b/", tvBad},
      {"http://a{b}<c>^`\\/", tvBad},
      {"http://h\xc3\xa9/", tvBad},
      {"http://[o\xbc]/", tvBad},
      {"http://[o.test]/", tvBad},
      {"http://[::1 ]/", tvBad},
      {"http://[fe80::1%25e|0]/", tvBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    TRequestTarget target;
    // The 80 is the port a target without one receives. It shows in Port but is not added to
    // Authority, as the first row expects.
    const TTargetVerdict verdict = ParseAbsoluteTarget(c.uri, 80, target);
    ASSERT_EQ(verdict, c.verdict);
    // After a refusal the fields of target are not looked at, so these tests promise nothing about
    // what they hold then.
    if (verdict != tvGood) continue;
    EXPECT_EQ(target.Host, c.host);
    EXPECT_EQ(target.IPv6, c.ipv6);
    EXPECT_EQ(target.Port, c.port);
    EXPECT_EQ(target.Authority, c.authority);
    EXPECT_EQ(target.Path, c.path);
  }
}

TEST(RequestTargets, TunnelTargets) {
  struct Case {
    std::string text;
    TTargetVerdict verdict;
    std::string host = {};
    bool ipv6 = false;
    std::int32_t port = 0;
  };
  // A missing host has a verdict of its own, tvNoHost, apart from tvBad. The port 4294967297 is
  // 2^32 + 1, which would wrap to 1 in 32-bit arithmetic and look valid, so this row catches a
  // parser that checks the range only after overflowing. An IPv6 address needs brackets, since
  // "::1:443" does not show where the port starts.
  const Case cases[] = {
      {"example.test:8443", tvGood, "example.test", false, 8443},
      {"example.test", tvGood, "example.test", false, 443},
      {"[::1]:22", tvGood, "::1", true, 22},
      {"[::1]", tvGood, "::1", true, 443},
      {":443", tvNoHost},
      {"", tvNoHost},
      {"h:", tvBad},
      {"h:https", tvBad},
      {"h:0", tvBad},
      {"h:99999", tvBad},
      {"h:4294967297", tvBad},
      {"h:0x1BB", tvBad},
      {"::1:443", tvBad},
      {"x[::1]:443", tvBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TRequestTarget target;
    ASSERT_EQ(ParseTunnelTarget(c.text, 443, target), c.verdict);
    if (c.verdict != tvGood) continue;
    EXPECT_EQ(target.Host, c.host);
    EXPECT_EQ(target.IPv6, c.ipv6);
    EXPECT_EQ(target.Port, c.port);
  }
}

TEST(RequestTargets, TheHostLineNamesTheTarget) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> named;
  };
  // The first Host line is replaced where it stands and later ones are dropped. With none present,
  // the new line goes to the front. Names are compared whole and without regard to case, so "HOST"
  // matches but "X-Host" and "Hosts" stay untouched.
  const Case cases[] = {
      {{}, {"Host: t:1"}},
      {{"Accept: */*"}, {"Host: t:1", "Accept: */*"}},
      {{"A: 1", "host: intranet.example", "B: 2"}, {"A: 1", "Host: t:1", "B: 2"}},
      {{"Host: a", "X: 1", "HOST: b"}, {"Host: t:1", "X: 1"}},
      {{"X-Host: a", "Hosts: b"}, {"Host: t:1", "X-Host: a", "Hosts: b"}},
  };
  for (const Case& c : cases) {
    const TNetHeaderList named = WithTargetHost(Lines(c.lines), "t:1");
    std::vector<std::string> got;
    for (int i = 0; i < named.Count(); ++i) got.push_back(named[i]);
    EXPECT_EQ(got, c.named) << Printable(c.lines);
  }
}

// ---- Request heads

struct RequestCase {
  // The expected result of one head. The rows that are refused expect bfBad and length 0, and a
  // chunked body also reports 0, as its size is not known from the head.
  std::vector<std::string> lines;
  TFramingVerdict verdict;
  TBodyFraming framing;
  std::int64_t length;
};

TEST(CheckRequestHead, VerdictsAndFraming) {
  // The explicit size of 12 keeps the NUL and the b after it: "X-Value: a" is 10 bytes, then one
  // each.
  const std::string nul("X-Value: a\0b", 12);
  // A length of 0 is reported as bfNone, the same as no length at all. The largest length accepted
  // is 2147483647; one more is too large rather than bad. The control character row splits its
  // literal in two because a hex escape takes as many digits as follow, so an unsplit \x01b would
  // be the single byte 0x1B.
  const RequestCase cases[] = {
      // Lengths.
      {{"Host: a"}, fvGood, bfNone, 0},
      {{"Content-Length: 26"}, fvGood, bfLength, 26},
      {{"content-LENGTH: 0"}, fvGood, bfNone, 0},
      {{"Content-Length: 0026"}, fvGood, bfLength, 26},
      {{"Content-Length:  26 \t"}, fvGood, bfLength, 26},
      {{"Content-Length: 2147483647"}, fvGood, bfLength, 2147483647},
      {{"Content-Length: 0x1A"}, fvBad, bfBad, 0},
      {{"Content-Length: +26"}, fvBad, bfBad, 0},
      {{"Content-Length: -1"}, fvBad, bfBad, 0},
      {{"Content-Length: $1A"}, fvBad, bfBad, 0},
      {{"Content-Length: 1000,1000"}, fvBad, bfBad, 0},
      {{"Content-Length: 2 6"}, fvBad, bfBad, 0},
      {{"Content-Length:"}, fvBad, bfBad, 0},
      {{"Content-Length: 26", "Content-Length: 27"}, fvBad, bfBad, 0},
      {{"Content-Length: 2147483648"}, fvTooLarge, bfBad, 0},
      {{"Content-Length: 99999999999999999999999"}, fvTooLarge, bfBad, 0},
      // Transfer codings.
      {{"Transfer-Encoding: chunked"}, fvGood, bfChunked, 0},
      {{"Transfer-Encoding: CHUNKED"}, fvGood, bfChunked, 0},
      {{"Transfer-Encoding: , chunked ,"}, fvGood, bfChunked, 0},
      {{"Transfer-Encoding: gzip, chunked"}, fvNotImplemented, bfBad, 0},
      {{"Transfer-Encoding: gzip", "Transfer-Encoding: chunked"}, fvNotImplemented, bfBad, 0},
      {{"Transfer-Encoding: chunked, chunked"}, fvNotImplemented, bfBad, 0},
      {{"Transfer-Encoding: chunked;x=1"}, fvNotImplemented, bfBad, 0},
      {{"Transfer-Encoding: chunked ; x = \"a,\\\"b\""}, fvNotImplemented, bfBad, 0},
      {{"Transfer-Encoding: chunk@d"}, fvBad, bfBad, 0},
      {{"Transfer-Encoding: chunked;x"}, fvBad, bfBad, 0},
      {{"Transfer-Encoding: chunked;x=\"open"}, fvBad, bfBad, 0},
      {{"Transfer-Encoding: chunked x"}, fvBad, bfBad, 0},
      {{"Transfer-Encoding:"}, fvBad, bfBad, 0},
      {{"Transfer-Encoding: ,"}, fvBad, bfBad, 0},
      // A transfer coding decides; the length's size then does not matter, its form does.
      {{"Transfer-Encoding: chunked", "Content-Length: 26"}, fvGood, bfChunked, 0},
      {{"Content-Length: 99999999999", "Transfer-Encoding: chunked"}, fvGood, bfChunked, 0},
      {{"Content-Length: 99999999999", "Transfer-Encoding: gzip"}, fvNotImplemented, bfBad, 0},
      {{"Content-Length: 2 6", "Transfer-Encoding: chunked"}, fvBad, bfBad, 0},
      // Lines that other parties could read otherwise.
      {{"Host: a", " folded"}, fvBad, bfBad, 0},
      {{"Transfer-Encoding: gzip", " chunked"}, fvBad, bfBad, 0},
      {{"Transfer-Encoding: chunked", "\tx"}, fvBad, bfBad, 0},
      {{nul}, fvBad, bfBad, 0},
      {{"X-Value: a\rb"}, fvBad, bfBad, 0},
      {{"X-Value: a\x01"
        "b\x7f"},
       fvGood,
       bfNone,
       0},
      {{"X-Value: caf\xc3\xa9"}, fvGood, bfNone, 0},
      {{"Content-Length : 26"}, fvBad, bfBad, 0},
      {{"Transfer-Encoding\t: chunked"}, fvBad, bfBad, 0},
      {{": 26"}, fvBad, bfBad, 0},
      {{"X-Caf\xc3\xa9: 1"}, fvBad, bfBad, 0},
      {{"X\x7f: 1"}, fvBad, bfBad, 0},
      {{"No colon at all"}, fvBad, bfBad, 0},
      {{""}, fvBad, bfBad, 0},
      // Several faults: bad over not implemented over too large.
      {{"Transfer-Encoding: gzip", "Bad Name: 1"}, fvBad, bfBad, 0},
      {{"Content-Length: 1", "Content-Length: 2", "Transfer-Encoding: gzip"}, fvBad, bfBad, 0},
      {{"Content-Length: 99999999999", "X: 1", "Transfer-Encoding: gzip"},
       fvNotImplemented,
       bfBad,
       0},
      {{"Content-Length: 99999999999", " folded"}, fvBad, bfBad, 0},
  };
  for (const RequestCase& c : cases) {
    // The list is built afresh for each row because CheckRequestHead may edit it. The messages
    // print c.lines, the head as it was before the check.
    TNetHeaderList headers = Lines(c.lines);
    const TRequestFraming framing = CheckRequestHead(headers);
    EXPECT_EQ(framing.Verdict, c.verdict) << Printable(c.lines);
    EXPECT_EQ(framing.Framing, c.framing) << Printable(c.lines);
    EXPECT_EQ(framing.Length, c.length) << Printable(c.lines);
  }
}

TEST(CheckRequestHead, RepeatedLengthsOfOneValueLeaveTheFirstLine) {
  // Lengths are compared by value, not by spelling: "026" after two blanks equals "26". The two
  // later length lines go, and the first keeps its place and text, so whoever reads the list next
  // finds exactly one length.
  TNetHeaderList headers = Lines({"Host: a", "Content-Length: 26", "X: 1", "content-length:  026",
                                  "Content-Length: 26", "Y: 2"});
  const TRequestFraming framing = CheckRequestHead(headers);
  EXPECT_EQ(framing.Verdict, fvGood);
  EXPECT_EQ(framing.Framing, bfLength);
  EXPECT_EQ(framing.Length, 26);
  EXPECT_EQ(headers, Lines({"Host: a", "Content-Length: 26", "X: 1", "Y: 2"}));

  // Lengths that differ are refused rather than narrowed down to one.
  TNetHeaderList differing = Lines({"Content-Length: 26", "Content-Length: 27"});
  EXPECT_EQ(CheckRequestHead(differing).Verdict, fvBad);
}

// ---- Answer heads

TEST(CheckAnswerHead, LineRulesAndLength) {
  struct Case {
    std::vector<std::string> lines;
    bool good;
    // A length of -1 means that none is known, which keeps it apart from a stated length of 0.
    std::int64_t length;
  };
  const Case cases[] = {
      {{"HTTP/1.1 200 OK"}, true, -1},
      {{"HTTP/1.1 200 OK", "Content-Length: 26"}, true, 26},
      {{"HTTP/1.1 200 OK", "Content-Length: 0"}, true, 0},
      {{"HTTP/1.1 200  Very\tOK "}, true, -1},
      {{"HTTP/1.1 200 OK", "Content-Length: 9223372036854775807"}, true, 9223372036854775807},
      {{"HTTP/1.1 200 OK", "Content-Length: 9223372036854775808"}, false, -1},
      {{"HTTP/1.1 200 OK", "Content-Length: 99999999999999999999999"}, false, -1},
      {{"HTTP/1.1 200 OK", "Content-Length: 0x1A"}, false, -1},
      {{"HTTP/1.1 200 OK", "Content-Length: 1000,1000"}, false, -1},
      {{"HTTP/1.1 200 OK", "Content-Length:  26 "}, true, 26},
      {{"HTTP/1.1 200 OK", "Content-Length: 26", "Content-Length: 27"}, false, -1},
      {{"HTTP/1.1 200 OK", "Transfer-Encoding: chunked"}, true, -1},
      {{"HTTP/1.1 200 OK", "Transfer-Encoding: gzip, chunked"}, true, -1},
      {{"HTTP/1.1 200 OK", "Transfer-Encoding: chunk@d"}, false, -1},
      {{"HTTP/1.1 200 OK", "Transfer-Encoding:"}, false, -1},
      {{"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", "Content-Length: 26"}, false, -1},
      {{"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", " gzip"}, false, -1},
      {{"HTTP/1.1 200 OK", "Content-Length : 26"}, false, -1},
      {{"HTTP/1.1 200 OK", "X-Value: a\rb"}, false, -1},
      {{"HTTP/1.1 200 OK", "X\xff: 1"}, false, -1},
      {{"HTTP/1.1 200 OK\r"}, false, -1},
      {{"HTTP/1.1 200 \x01OK"}, false, -1},
      {{std::string("HTTP/1.1 200 \0OK", 16)}, false, -1},
      {{""}, false, -1},
      {{}, false, -1},
  };
  for (const Case& c : cases) {
    TNetHeaderList answer = Lines(c.lines);
    const TAnswerFraming framing = CheckAnswerHead(answer);
    EXPECT_EQ(framing.Good, c.good) << Printable(c.lines);
    EXPECT_EQ(framing.Length, c.length) << Printable(c.lines);
  }
}

TEST(CheckAnswerHead, RepeatedLengthsOfOneValueLeaveTheFirstLine) {
  // The status line sits at index 0 and has to survive the removal; only the second length line,
  // at index 3, disappears.
  TNetHeaderList answer =
      Lines({"HTTP/1.1 200 OK", "Content-Length: 5", "Date: x", "Content-Length: 5"});
  const TAnswerFraming framing = CheckAnswerHead(answer);
  EXPECT_TRUE(framing.Good);
  EXPECT_EQ(framing.Length, 5);
  EXPECT_EQ(answer, Lines({"HTTP/1.1 200 OK", "Content-Length: 5", "Date: x"}));
}

// ---- Reading over loopback

TBytes Bytes(std::string_view text) { return TBytes(text.begin(), text.end()); }

// A socket handler reading what a raw loopback socket (Far) sends it. More() waits for one
// receive, long enough that only a fault makes a test wait for it.
class Reading : public ::testing::Test {
 protected:
  // Opening comes before accepting on the same thread. This works because the system completes a
  // connection to a listening socket by itself, so the pending connection is already there when
  // Accept is called.
  void SetUp() override {
    io.SetHost("127.0.0.1");
    io.SetPort(listener.Port());
    io.OpenHandler();
    far = listener.Accept();
  }

  // Closing comes before joining. The flood thread may be blocked in a send that nobody reads, and
  // closing the reader's end makes that send fail and the thread finish. Joining first could wait
  // forever. Joining is required in any case, since destroying or assigning over a joinable
  // std::thread terminates the program.
  void TearDown() override {
    io.CloseHandler();
    if (flood.joinable()) flood.join();
  }

  // A fresh connection and handler state for the next case of a table.
  void Reconnect() {
    // The counters receives and largest are not reset here, so a test that measures inside a table
    // has to clear them itself. The listener stays open and is used again.
    TearDown();
    SetUp();
  }

  // Runs on the test's own thread, so nothing is read from the connection during the call. A
  // failed ASSERT leaves only this function, and the calling test goes on.
  void Send(std::string_view text) {
    const TBytes bytes = Bytes(text);
    ASSERT_EQ(far->SendChunk(bytes), static_cast<int>(bytes.size()));
  }

  // Sends text and then ends the far side's stream.
  void SendAndEnd(std::string_view text) {
    // Bytes sent before the shutdown still arrive, and the reader sees the end of the stream after
    // them.
    if (!text.empty()) Send(text);
    far->ShutdownSending();
  }

  // A peer that sends each piece only when the reader asks for more, so that every receive
  // brings exactly one piece.
  TReceiveMore OnePieceAtATime(std::vector<std::string> pieces) {
    // The position is kept inside the closure, so one receiver has to serve all the reads of a
    // message; a new one would begin again at the first piece. Once the pieces run out, a further
    // call is still counted and simply waits on the socket.
    return [this, pieces = std::move(pieces), next = std::size_t{0}]() mutable {
      ++receives;
      if (next < pieces.size()) Send(pieces[next++]);
      return io.ReceiveMore(10000);
    };
  }

  // Sends prefix, then repeats unit until about 20 MiB went out or the reader's side is
  // closed (TearDown closes it).
  void Flood(std::string prefix, std::string_view unit) {
    // The block is made of whole units, so a line never breaks where two blocks meet. With the
    // 6-byte unit "T: 1\r\n" it takes 10923 repeats, 65538 bytes, to reach 64 KiB.
    std::string block;
    while (block.size() < 64 * 1024) block += unit;
    // Sending needs a thread of its own because it blocks once the reader stops taking bytes and
    // the socket buffers are full. The thread uses far through this, so far must not be replaced
    // while it runs; Reconnect keeps to that by joining before it accepts again.
    flood = std::thread([this, prefix = std::move(prefix), block = Bytes(block)] {
      // An exception that left the thread function would terminate the whole test program.
      try {
        if (!prefix.empty()) far->SendChunk(Bytes(prefix));
        for (std::size_t sent = 0; sent < 20u * 1024 * 1024; sent += block.size()) {
          far->SendChunk(block);
        }
      } catch (...) {  // the reader closed its side: the flood ends
      }
    });
  }

  // Counts what every receive brings and the most the input buffer ever held.
  TReceiveMore Watched() {
    return [this] {
      const TNetReadResult result = io.ReceiveMore(10000);
      // Measured after each receive, when the buffer is at its fullest, before the reader has
      // taken anything out.
      largest = std::max(largest, io.PendingInput()->Available());
      return result;
    };
  }

  std::string Pending() { return io.PendingInput()->TakeString(-1); }

  testing::TLoopbackListener listener;
  TNetIOHandlerStack io;
  std::unique_ptr<TNetSocketHandle> far;
  std::thread flood;
  // The ordinary receiver, for tests that do not care how the bytes are cut up.
  TReceiveMore more = [this] { return io.ReceiveMore(10000); };
  // Counted only by receivers from OnePieceAtATime.
  int receives = 0;
  std::int32_t largest = 0;
};

using HeadReading = Reading;

TEST_F(HeadReading, HeadSentOneByteAtATimeIsReadWhole) {
  // The head mixes CRLF with one bare LF, and both end a line. The CR inside "a\rb" is kept in the
  // value: reading only splits lines, and refusing such a value is left to CheckRequestHead. The
  // final BODY is there to show that reading stops in time.
  const std::string head =
      "GET http://a.test/ HTTP/1.1\r\nHost: a.test\r\nX-Bare-LF: 1\nX-Cr: a\rb\r\n\r\nBODY";
  std::vector<std::string> pieces;
  for (const char c : head) pieces.emplace_back(1, c);
  const TReceiveMore bytewise = OnePieceAtATime(pieces);

  THeadAllowance left;
  std::string line;
  ASSERT_EQ(ReadHeadLine(io, bytewise, left, line), hrDone);
  EXPECT_EQ(line, "GET http://a.test/ HTTP/1.1");
  TNetHeaderList headers;
  ASSERT_EQ(ReadHeaderLines(io, bytewise, left, headers), hrDone);
  EXPECT_EQ(headers, Lines({"Host: a.test", "X-Bare-LF: 1", "X-Cr: a\rb"}));
  // Only what the head needed was asked for, and nothing of the body was taken.
  EXPECT_EQ(receives, static_cast<int>(head.size()) - 4);
  // The line ends count towards the allowance. The head without BODY is 29 + 14 + 13 + 11 + 2 = 69
  // bytes, so 69 are spent, in as many receives, and 5 lines: the request line, three headers and
  // the empty line.
  EXPECT_EQ(left.Bytes, MaxHeadBytes - static_cast<std::int32_t>(head.size()) + 4);
  EXPECT_EQ(left.Lines, MaxHeadLines - 5);
  EXPECT_EQ(io.PendingInput()->Available(), 0);
}

TEST_F(HeadReading, AwaitLineLeavesTheLineBufferedAndCountsIt) {
  Send("GET / HTTP/1.1\r\nHost");
  THeadAllowance left;
  // The request line costs 14 bytes plus 2 for its line end. The partial "Host" that came with it
  // is not charged, since its line is not complete.
  ASSERT_EQ(AwaitLine(io, more, left), hrDone);
  EXPECT_EQ(left.Bytes, MaxHeadBytes - 16);
  EXPECT_EQ(left.Lines, MaxHeadLines - 1);
  // Position 0 means that the line is still at the front of the buffer, line end included, for a
  // later read.
  EXPECT_EQ(io.PendingInput()->SearchText("GET / HTTP/1.1\r\n"), 0);
}

// A head exactly as large as the allowance is read; one byte or one line more is refused.
TEST_F(HeadReading, AllowanceAtAndOverTheBound) {
  enum Spent { kNothing, kBytes, kLines };
  struct Case {
    const char* name;
    std::string head;
    THeadRead result;
    Spent spent = kNothing;  // the allowance a head at the bound uses up
  };
  const std::string requestLine = "GET / HTTP/1.1\r\n";
  // Request line, padded header lines of at most a line's length, empty line: MaxHeadBytes +
  // extra bytes in all.
  const auto bytes = [&](int extra) {
    // The 2 is the closing empty line. Each header spends 5 bytes on "X: " and CRLF, so its
    // padding is line - 5. What is left for the last header has to be at least 5 bytes, or that
    // unsigned subtraction wraps; keep this in mind when changing MaxHeadBytes or the 10000.
    std::size_t left = MaxHeadBytes + extra - requestLine.size() - 2;
    std::string head = requestLine;
    while (left > 0) {
      const std::size_t line = std::min<std::size_t>(left, 10000);
      head += "X: " + std::string(line - 5, 'a') + "\r\n";
      left -= line;
    }
    return head + "\r\n";
  };
  // Request line, header lines, empty line: MaxHeadLines + extra lines in all.
  const auto lines = [&](int extra) {
    std::string head = requestLine;
    // The 2 stands for the request line and the empty line, which count as lines too.
    for (int i = 0; i < MaxHeadLines + extra - 2; ++i) head += "X: 1\r\n";
    return head + "\r\n";
  };
  // The line end does not count towards MaxHeadLineLength, as a line of exactly that many
  // characters passes. Reading does not judge the form either, so a run of a's will do as a first
  // line.
  const Case cases[] = {
      {"bytes at the bound", bytes(0), hrDone, kBytes},
      {"one byte over", bytes(1), hrTooLarge},
      {"lines at the bound", lines(0), hrDone, kLines},
      {"one line over", lines(1), hrTooLarge},
      {"a line as long as a line may be", std::string(MaxHeadLineLength, 'a') + "\n\n", hrDone},
      {"a line one byte longer", std::string(MaxHeadLineLength + 1, 'a') + "\n\n", hrLineTooLong},
      {"a single line as long as the head", std::string(MaxHeadBytes, 'a') + "\n", hrLineTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reconnect();
    Send(c.head);
    THeadAllowance left;
    std::string line;
    TNetHeaderList headers;
    THeadRead result = ReadHeadLine(io, more, left, line);
    // The same allowance goes into both reads, so the request line and the headers share one
    // bound. The first failure is the one compared.
    if (result == hrDone) result = ReadHeaderLines(io, more, left, headers);
    EXPECT_EQ(result, c.result);
    if (c.result == hrDone) {
      if (c.spent == kBytes) {
        EXPECT_EQ(left.Bytes, 0);
      } else if (c.spent == kLines) {
        EXPECT_EQ(left.Lines, 0);
      }
      EXPECT_EQ(io.PendingInput()->Available(), 0);
    }
  }
}

// A line over both bounds fails by the one its bytes reach first, however they arrive: early
// in a head by its length (the connection closes without an answer), late in a head by the
// head's size (431). Buffered is what has arrived before the read starts; the rest comes with
// the first receive the reader asks for.
TEST_F(HeadReading, ALineOverBothBoundsFailsAlikeHoweverItArrives) {
  const std::string early = "GET / HTTP/1.1\r\n";
  // After about 56,000 bytes less room is left than a line may take.
  std::string late = early;
  while (late.size() < 56000) late += "X: " + std::string(245, 'a') + "\r\n";
  const std::string longLine = "Y: " + std::string(20000, 'b') + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::size_t buffered;
    THeadRead result;
  };
  // The names of the rows hold only while MaxHeadBytes lies between 57016 and 68016 (late plus
  // 1000 and plus 12000) and MaxHeadLineLength between 1000 and 17000. Outside those ranges a cut
  // would fall on the other side of its bound.
  const Case cases[] = {
      {"late, the whole line buffered", late + longLine, late.size() + longLine.size(), hrTooLarge},
      {"late, cut past the head's bound", late + longLine, late.size() + 12000, hrTooLarge},
      {"late, cut before the head's bound", late + longLine, late.size() + 1000, hrTooLarge},
      {"early, the whole line buffered", early + longLine, early.size() + longLine.size(),
       hrLineTooLong},
      {"early, cut past the line's bound", early + longLine, early.size() + 17000, hrLineTooLong},
      {"early, cut before the line's bound", early + longLine, early.size() + 1000, hrLineTooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reconnect();
    Send(c.head.substr(0, c.buffered));
    // One receive may bring only part of what was sent, so this repeats until the whole first part
    // is in the buffer. Without it the cut would depend on timing.
    while (io.PendingInput()->Available() < static_cast<std::int32_t>(c.buffered)) {
      ASSERT_EQ(io.ReceiveMore(10000), rrData);
    }
    // When the whole head is already buffered, substr starts at the very end and gives an empty
    // string, so the reader has to reach its verdict without asking for more.
    const TReceiveMore rest = OnePieceAtATime({c.head.substr(c.buffered)});
    THeadAllowance left;
    std::string line;
    TNetHeaderList headers;
    THeadRead result = ReadHeadLine(io, rest, left, line);
    if (result == hrDone) result = ReadHeaderLines(io, rest, left, headers);
    EXPECT_EQ(result, c.result);
  }
}

// A peer that sends without end is refused once the allowance is spent, and no more of what
// it sends is taken in.
TEST_F(HeadReading, EndlessHeadStopsAtTheAllowance) {
  struct Case {
    const char* name;
    std::string_view unit;
    THeadRead result;
  };
  // Short lines run into the allowance for the whole head. The endless line has no line end, so it
  // fails by its own length, well before the head's bound.
  for (const Case c :
       {Case{"short lines", "a\n", hrTooLarge}, Case{"one endless line", "a", hrLineTooLong}}) {
    SCOPED_TRACE(c.name);
    Reconnect();
    // Reconnect leaves this alone, and the first row's peak would carry over into the second.
    largest = 0;
    Flood("GET / HTTP/1.1\r\n", c.unit);
    const TReceiveMore watched = Watched();
    THeadAllowance left;
    std::string line;
    TNetHeaderList headers;
    ASSERT_EQ(ReadHeadLine(io, watched, left, line), hrDone);
    EXPECT_EQ(ReadHeaderLines(io, watched, left, headers), c.result);
    // One receive may overshoot the bound, hence the extra buffer size. The flood offers about 20
    // MiB, so a reader that kept taking bytes in would go far past this.
    EXPECT_LE(largest, MaxHeadBytes + io.RecvBufferSize());
    EXPECT_LE(io.PendingInput()->Available(), MaxHeadBytes + io.RecvBufferSize());
    EXPECT_LE(headers.Count(), MaxHeadLines);
  }
}

TEST_F(HeadReading, PeerCloseAndTimeoutEndTheRead) {
  THeadAllowance left;
  std::string line;
  // Nothing came within the caller's limit, also after part of a line.
  const TReceiveMore brief = [this] { return io.ReceiveMore(20); };
  EXPECT_EQ(ReadHeadLine(io, brief, left, line), hrTimedOut);
  Send("GET / HT");
  // The partial line stays buffered after a timeout, and the next call goes on from it. That is
  // why "TP/1.1" below completes the text, though still without a line end.
  EXPECT_EQ(ReadHeadLine(io, brief, left, line), hrTimedOut);
  // The peer ends its stream in the middle of a line.
  SendAndEnd("TP/1.1");
  EXPECT_EQ(ReadHeadLine(io, more, left, line), hrClosed);
  // Only complete lines are charged. Three reads failed on a partial line, and the allowance is
  // still whole.
  EXPECT_EQ(left.Bytes, MaxHeadBytes);
  EXPECT_EQ(left.Lines, MaxHeadLines);
}

TEST_F(HeadReading, PeerCloseInTheHeaderBlock) {
  SendAndEnd("Host: a\r\nX: 1\r\n");
  THeadAllowance left;
  TNetHeaderList headers;
  EXPECT_EQ(ReadHeaderLines(io, more, left, headers), hrClosed);
  // Lines read before the peer closed remain in the list, so a caller has to go by the result and
  // not by whether headers is empty.
  EXPECT_EQ(headers, Lines({"Host: a", "X: 1"}));
}

// ---- Bodies

using BodyReading = Reading;

TEST_F(BodyReading, LengthInPiecesTakesNothingPastIt) {
  std::string body;
  // Counting numbers make the text differ from place to place, so a piece that is lost, doubled or
  // out of order shows up in the comparison.
  for (int i = 0; body.size() < 200000; ++i) body += std::to_string(i) + ",";
  std::vector<std::string> pieces;
  pieces.push_back(body.substr(0, 100));
  for (std::size_t at = 100; at < body.size(); at += 7919) pieces.push_back(body.substr(at, 7919));
  // The end of the body and the start of the next message arrive in one receive, so the reader has
  // to split what it was given.
  pieces.back() += "NEXT REQUEST";
  // The first piece is already buffered when the read starts.
  Send(pieces.front());
  while (io.PendingInput()->Available() < 100) ASSERT_EQ(io.ReceiveMore(10000), rrData);
  // The first piece has already been sent by hand; leaving it in would send it twice.
  pieces.erase(pieces.begin());

  TMemoryStream stream;
  const TReceiveMore piecewise = OnePieceAtATime(pieces);
  // Watched() cannot be used here, because it receives straight from the socket and would never
  // send the next piece.
  const TReceiveMore watched = [&] {
    const TNetReadResult result = piecewise();
    largest = std::max(largest, io.PendingInput()->Available());
    return result;
  };
  ASSERT_EQ(ReadBodyOfLength(io, watched, static_cast<std::int64_t>(body.size()), stream), brDone);
  // EXPECT_TRUE keeps a failure from printing two strings of 200,000 characters.
  EXPECT_TRUE(stream.ToString() == body);
  EXPECT_EQ(Pending(), "NEXT REQUEST");
  // Every arrival went on into the stream before the next receive.
  EXPECT_LE(largest, io.RecvBufferSize());
}

TEST_F(BodyReading, LengthFromTheBufferAlone) {
  Send("hello world");
  while (io.PendingInput()->Available() < 11) ASSERT_EQ(io.ReceiveMore(10000), rrData);
  TMemoryStream stream;
  // The bracket shows that a body is appended to what the stream already holds.
  stream.WriteBuffer("[", 1);
  // A reader that asked for more here would be told that the stream has ended and could not return
  // brDone, so both results below prove that the buffer was enough. A length of 0 takes nothing.
  const TReceiveMore never = [] { return rrEndOfStream; };
  EXPECT_EQ(ReadBodyOfLength(io, never, 0, stream), brDone);
  EXPECT_EQ(ReadBodyOfLength(io, never, 5, stream), brDone);
  EXPECT_EQ(stream.ToString(), "[hello");
  EXPECT_EQ(Pending(), " world");
}

TEST_F(BodyReading, ShortLengthEndsClosedOrTimedOut) {
  TMemoryStream stream;
  Send("hel");
  // Buffered first, so that the short wait below can only be a wait for the rest.
  while (io.PendingInput()->Available() < 3) ASSERT_EQ(io.ReceiveMore(10000), rrData);
  // The three bytes that did come are moved into the stream before the wait runs out. The next
  // call therefore asks for the remaining 2, gets 1 and finds the stream closed, which leaves
  // "hell".
  EXPECT_EQ(ReadBodyOfLength(
                io, [this] { return io.ReceiveMore(20); }, 5, stream),
            brTimedOut);
  SendAndEnd("l");
  EXPECT_EQ(ReadBodyOfLength(io, more, 2, stream), brClosed);
  EXPECT_EQ(stream.ToString(), "hell");
}

TEST_F(BodyReading, Chunked) {
  struct Case {
    const char* name;
    std::string wire;
    TBodyRead result;
    std::string decoded;
  };
  // The size line comes to 16386 characters before its line end, though it is otherwise well
  // formed, so only its length can get it refused.
  const std::string longExtension = "1;" + std::string(16 * 1024, 'e') + "\r\nx\r\n0\r\n\r\n";
  std::string manyTrailers = "0\r\n";
  for (int i = 0; i < MaxHeadLines + 1; ++i) manyTrailers += "T: 1\r\n";
  // Sizes are hexadecimal: "A" announces ten bytes. 80000000 is 2^31, one past the limit, and 1 +
  // 7fffffff reaches the same sum across two chunks. 10000000000000001 is 2^64 + 1 and would wrap
  // to 1 in 64 bits. Data decoded before a fault stays in the stream, so "helloX" under size 5
  // still leaves "hello".
  const Case cases[] = {
      {"extensions and trailers",
       "5;name=value\r\nhello\r\n6 ; a=\"b;c\"\r\n world\r\nA\r\n0123456789\r\n0\r\nT: 1\r\nU: "
       "2\r\n\r\n",
       brDone, "hello world0123456789"},
      {"bare LF line ends and leading zeros", "0005\nhello\n0000\n\n", brDone, "hello"},
      {"empty", "0\r\n\r\n", brDone, ""},
      {"no size", "\r\nhello\r\n0\r\n\r\n", brBad, ""},
      {"not hexadecimal", "g\r\n", brBad, ""},
      {"a sign", "-5\r\nhello\r\n0\r\n\r\n", brBad, ""},
      {"a prefix", "0x5\r\nhello\r\n0\r\n\r\n", brBad, ""},
      {"a blank first", " 5\r\nhello\r\n0\r\n\r\n", brBad, ""},
      {"junk after the size", "5 x\r\nhello\r\n0\r\n\r\n", brBad, ""},
      {"a CR inside the size line", "5\r;\r\nhello\r\n0\r\n\r\n", brBad, ""},
      {"a CR inside an extension", "5;a\rb\r\nhello\r\n0\r\n\r\n", brBad, ""},
      {"a CR inside the last chunk's extension", "0;\rx\r\n\r\n", brBad, ""},
      {"extensions too long", longExtension, brBad, ""},
      {"data longer than its size", "5\r\nhelloX\r\n0\r\n\r\n", brBad, "hello"},
      {"a stray byte before a bare LF after the data", "5\r\nhelloX\n0\r\n\r\n", brBad, "hello"},
      {"no line end after the data", "5\r\nhello0\r\n\r\n", brBad, "hello"},
      {"a chunk too large", "80000000\r\n", brTooLarge, ""},
      {"a size that would overflow", "10000000000000001\r\n", brTooLarge, ""},
      {"sizes adding up too much", "1\r\nx\r\n7fffffff\r\n", brTooLarge, "x"},
      {"too many trailer lines", manyTrailers, brBad, ""},
      {"a trailer line that is not a header line", "0\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", brBad,
       ""},
      {"a folded trailer line", "0\r\nT: 1\r\n 2\r\n\r\n", brBad, ""},
      {"a trailer name that is not a token", "0\r\nT U: 1\r\n\r\n", brBad, ""},
      {"an endless trailer line", "0\r\n" + std::string(MaxHeadBytes, 't'), brBad, ""},
      {"closed in a size line", "5", brClosed, ""},
      {"closed in the data", "5\r\nhel", brClosed, "hel"},
      {"closed before the line end", "5\r\nhello", brClosed, "hello"},
      {"closed in the trailer", "0\r\nT: 1\r\n", brClosed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reconnect();
    // Rows that expect a close get nothing appended, as the extra bytes would be read as part of
    // the message: "hel" plus "NEXT" would fill the chunk with "helNE" and then fail for another
    // reason.
    SendAndEnd(c.result == brClosed ? c.wire : c.wire + "NEXT");
    TMemoryStream stream;
    EXPECT_EQ(ReadChunkedBody(io, more, stream), c.result);
    EXPECT_EQ(stream.ToString(), c.decoded);
    if (c.result == brDone) {
      // Only the body was taken; what follows stays for the next request.
      while (io.ReceiveMore(10000) == rrData) {
      }
      // The loop above ran until the stream ended, so nothing can still be on its way when the
      // rest is compared.
      EXPECT_EQ(Pending(), "NEXT");
    }
  }
}

TEST_F(BodyReading, ChunkedTimesOut) {
  // Two of the five announced bytes are missing and the far side stays open, so the wait ends by
  // its limit and not by a close.
  Send("5\r\nhel");
  TMemoryStream stream;
  EXPECT_EQ(ReadChunkedBody(
                io, [this] { return io.ReceiveMore(20); }, stream),
            brTimedOut);
}

// The trailer section has a receiver of its own, made when the last chunk's line has come:
// its time limit holds however the chunks before it were paced.
TEST_F(BodyReading, TheTrailerIsReadThroughItsOwnReceiver) {
  Send("5\r\nhello\r\n0\r\nT: slo");
  TMemoryStream stream;
  // Either receiver would end in a timeout here, so the result alone cannot tell which one was
  // used. The count shows that the trailer's receiver was made, and made just once.
  int made = 0;
  const TTrailerReceiver trailer = [this, &made] {
    ++made;
    return TReceiveMore([this] { return io.ReceiveMore(20); });
  };
  EXPECT_EQ(ReadChunkedBody(io, more, stream, trailer), brTimedOut);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(stream.ToString(), "hello");
}

TEST_F(BodyReading, EndlessChunkedTrailerIsRefusedAndNotTakenIn) {
  // The trailer lines are well formed, so the refusal can only come from their amount. The one
  // chunk before them is delivered all the same.
  Flood("1\r\nx\r\n0\r\n", "T: 1\r\n");
  TMemoryStream stream;
  EXPECT_EQ(ReadChunkedBody(io, Watched(), stream), brBad);
  EXPECT_EQ(stream.ToString(), "x");
  EXPECT_LE(largest, MaxHeadBytes + io.RecvBufferSize());
}

TEST_F(BodyReading, EndlessChunkExtensionIsRefusedAndNotTakenIn) {
  Flood("1;", "e");
  TMemoryStream stream;
  EXPECT_EQ(ReadChunkedBody(io, Watched(), stream), brBad);
  // A chunk's size line has a much smaller bound than a head. The reader must give up after about
  // 8 KiB without a line end, give or take one receive.
  EXPECT_LE(largest, 8 * 1024 + io.RecvBufferSize());
}

}  // namespace
}  // namespace quenstral
