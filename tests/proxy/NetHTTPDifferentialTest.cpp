// Not on Windows: the reference parser is a library of the Linux test machine.
#include "fuzz/FramingDifferential.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace quenstral::differential {
namespace {

// The head is left open: a case adds its framing fields, the empty line and the body. With
// "Content-Length: 5" and "hello" followed by a second request, the body is five bytes and the
// rest stays unread; with length 6 the input ends one byte short and is refused. A chunk of size 3
// before "hello" takes "hel" and then meets "lo" where the line end belongs. The table using these
// strings is a local static, built on the first call of Cases(), when both already exist.
const std::string Post = "POST http://o.test/p HTTP/1.1\r\nHost: o.test\r\n";
// Also left open, for cases about how an answer's body ends. With length 5, "helloextra" gives
// "hello" and leaves "extra"; with length 9, "hello" is too short and refused; with neither length
// nor coding, the body runs to the close. A 204 has no body whatever its fields say, so its length
// is not used to read one, but 18446744073709551616, which is 2^64, is still refused.
const std::string Answer = "HTTP/1.1 200 OK\r\n";

// A request's head (or the head of another first line) with this many header lines.
std::string HeadOfLines(int lines, std::string head = "GET http://o.test/ HTTP/1.1\r\n") {
  // A line is 6 bytes with its CRLF, so 300 of them come to 1800. With the 29 bytes of the default
  // first line and the 2 of the empty line, the head is 1831 bytes. The answer case starts with a
  // 17-byte line and makes 1819, after an interim answer that comes before it.
  for (int i = 0; i < lines; ++i) head += "X: 1\r\n";
  return head + "\r\n";
}

// An origin's interim answers, this many.
std::string InterimAnswers(int count) {
  std::string heads;
  // An interim answer has no body, so its empty line ends it and the next head follows directly.
  // The cases use 16, which is accepted, and 17, which falls in a known class, to hold the limit
  // from both sides.
  for (int i = 0; i < count; ++i) heads += "HTTP/1.1 103 Early Hints\r\n\r\n";
  return heads;
}

// Several numbers sit where a narrow integer would wrap to a harmless value. Length
// 18446744073709551617 is 2^64 + 1 and would become 1; chunk size 10000000000000005 in hex is 2^64
// + 5 and would become 5, just the size of "hello". Length 4294967296 and hex size 100000000 are
// both 2^32 and would become 0 in 32 bits. Where size 6 stands before "hello", the CR is the sixth
// data byte, so a bare LF is left to end the chunk.
struct Case {
  // Put at the start of the failure message, as the loop over the table sets no trace of its own.
  const char* name;
  // A std::string, so that a NUL can be part of the input. A literal with a NUL needs its length
  // given, or it would be cut there: the chunk size case counts 30 bytes of header and empty line,
  // 4 of size line, 7 of data and 5 of last chunk, which is 46. Change such a literal and its
  // length together. Control bytes are written as three octal digits because a hex escape has no
  // fixed length: before "chunked" it would take in the "c" as well.
  std::string bytes;
  // "accept": both read the message alike; "refuse": both refuse it; else the known class.
  const char* expected;
};

// Request smuggling and framing cases (the seeds of the differential fuzz target, one file per
// case under the same name in fuzz/corpus/FramingDifferentialFuzz).
const std::vector<Case>& Cases() {
  // clang-format off
  static const std::vector<Case> cases = {
      {"get", "GET http://o.test/a?b=1 HTTP/1.1\r\nHost: o.test\r\nAccept: */*\r\n\r\n", "accept"},
      {"get-bare-lf", "GET http://o.test/ HTTP/1.0\nHost: o.test\nX-Blanks:  a b \t\n\n", "accept"},
      {"post-length", Post + "Content-Length: 5\r\n\r\nhelloGET http://o.test/next HTTP/1.1\r\n\r\n", "accept"},
      {"post-length-leading-zeros", Post + "Content-Length: 005\r\n\r\nhello", "accept"},
      {"post-length-short", Post + "Content-Length: 6\r\n\r\nhello", "refuse"},
      {"post-length-list", Post + "Content-Length: 5, 5\r\n\r\nhello", "refuse"},
      {"post-length-sign", Post + "Content-Length: +5\r\n\r\nhello", "refuse"},
      {"post-length-hex", Post + "Content-Length: 0x5\r\n\r\nhello", "refuse"},
      {"post-length-two-values", Post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", "refuse"},
      {"post-length-repeated", Post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "repeated-length"},
      {"post-length-overflow", Post + "Content-Length: 18446744073709551617\r\n\r\nhello", "refuse"},
      {"post-length-beyond-32-bits", Post + "Content-Length: 4294967296\r\n\r\nhello", "refuse"},
      {"post-length-blank-before-colon", Post + "Content-Length : 5\r\n\r\nhello", "blank-before-colon"},
      {"post-chunked",
       Post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\nGET http://o.test/next HTTP/1.1\r\n\r\n",
       "accept"},
      {"post-chunked-extensions",
       Post + "Transfer-Encoding: chunked\r\n\r\n5;a=b;c=\"d;e\"\r\nhello\r\n0;x\r\n\r\n",
       "accept"},
      {"post-chunked-blank-before-extension",
       Post + "Transfer-Encoding: chunked\r\n\r\n5 ;a=b\r\nhello\r\n0\r\n\r\n",
       "accept"},
      {"post-chunked-tab-before-extension",
       Post + "Transfer-Encoding: chunked\r\n\r\n5\t;a=b\r\nhello\r\n0\r\n\r\n",
       "tab-in-chunk-line"},
      {"post-chunked-leading-zeros",
       Post + "Transfer-Encoding: chunked\r\n\r\n0005\r\nhello\r\n000\r\n\r\n",
       "accept"},
      {"post-chunked-upper-hex", Post + "Transfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", "accept"},
      {"post-chunked-trailer",
       Post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n",
       "accept"},
      {"post-chunked-trailer-length",
       Post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nContent-Length: 5\r\n\r\n",
       "accept"},
      {"post-chunked-trailer-length-empty",
       Post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nContent-Length:\r\n\r\n",
       "length-in-trailer"},
      {"post-chunked-trailer-length-twice",
       Post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
       "length-in-trailer"},
      {"post-chunked-case", Post + "transfer-encoding: ChUnKeD\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "accept"},
      {"post-chunked-size-overflow",
       Post + "Transfer-Encoding: chunked\r\n\r\n10000000000000005\r\nhello\r\n0\r\n\r\n",
       "refuse"},
      {"post-chunked-size-beyond-32-bits",
       Post + "Transfer-Encoding: chunked\r\n\r\n100000000\r\nhello\r\n0\r\n\r\n",
       "refuse"},
      {"post-chunked-size-sign", Post + "Transfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n", "refuse"},
      {"post-chunked-size-prefix", Post + "Transfer-Encoding: chunked\r\n\r\n0x5\r\nhello\r\n0\r\n\r\n", "refuse"},
      {"post-chunked-no-size", Post + "Transfer-Encoding: chunked\r\n\r\n;a\r\nhello\r\n0\r\n\r\n", "refuse"},
      {"post-chunked-data-longer", Post + "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n", "refuse"},
      {"post-chunked-no-last-chunk", Post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "refuse"},
      {"post-chunked-bare-lf", Post + "Transfer-Encoding: chunked\r\n\r\n5\nhello\n0\n\n", "bare-lf-in-chunk-line"},
      {"post-chunked-bare-lf-after-crlf-head",
       "POST http://o.test/p HTTP/1.1\nHost: o.test\nTransfer-Encoding: chunked\n\r\n5\nhello\n0\n\n",
       "bare-lf-in-chunk-line"},
      {"post-chunked-cr-in-extension", Post + "Transfer-Encoding: chunked\r\n\r\n5;a\rb\r\nhello\r\n0\r\n\r\n", "refuse"},
      {"post-chunked-bare-cr", Post + "Transfer-Encoding: chunked\r\n\r\n5\rhello\r\n0\r\n\r\n", "refuse"},
      {"post-chunked-nul-in-size",
       Post + std::string("Transfer-Encoding: chunked\r\n\r\n5\000\r\nhello\r\n0\r\n\r\n", 46),
       "refuse"},
      {"post-chunked-beside-length",
       Post + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "length-beside-coding"},
      {"post-length-beside-chunked",
       Post + "Transfer-Encoding: chunked\r\nContent-Length: 20\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "length-beside-coding"},
      {"post-gzip-chunked",
       Post + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "coding-not-relayed"},
      {"post-chunked-twice",
       Post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "coding-not-relayed"},
      {"post-chunked-then-identity",
       Post + "Transfer-Encoding: chunked, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "refuse"},
      {"post-coding-empty-elements",
       Post + "Transfer-Encoding: , chunked,\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "empty-coding-element"},
      {"post-coding-misspelt", Post + "Transfer-Encoding: chunk\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "refuse"},
      {"post-coding-with-parameter",
       Post + "Transfer-Encoding: chunked;q=1\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "refuse"},
      {"post-coding-vertical-tab", Post + "Transfer-Encoding:\013chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "refuse"},
      {"post-coding-blank-before-colon",
       Post + "Transfer-Encoding : chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "blank-before-colon"},
      {"post-coding-folded",
       Post + "Transfer-Encoding: gzip,\r\n chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "obsolete-folding"},
      {"post-coding-in-another-name",
       Post + "X-Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello",
       "accept"},
      {"post-http10-chunked",
       "POST http://o.test/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "accept"},
      {"get-folded", "GET http://o.test/ HTTP/1.1\r\nX-A: 1\r\n\tX-B: 2\r\n\r\n", "obsolete-folding"},
      {"get-bare-cr-line-end", "GET http://o.test/ HTTP/1.1\rHost: o.test\r\n\r\n", "refuse"},
      {"get-bare-cr-in-value", "GET http://o.test/ HTTP/1.1\r\nX-A: 1\rX-B: 2\r\n\r\n", "refuse"},
      {"get-head-ends-cr", "GET http://o.test/ HTTP/1.1\r\nHost: o.test\r\n\rX", "bare-cr"},
      {"get-nul-in-value", std::string("GET http://o.test/ HTTP/1.1\r\nX-A: a\000b\r\n\r\n", 41), "refuse"},
      {"get-nul-starts-value", std::string("GET http://o.test/ HTTP/1.1\r\nX-A:\000b\r\n\r\n", 39), "nul-in-line"},
      {"get-control-in-value", "GET http://o.test/ HTTP/1.1\r\nX-A: a\001b\177\r\n\r\n", "control-in-value"},
      {"get-name-with-blank", "GET http://o.test/ HTTP/1.1\r\nX A: 1\r\n\r\n", "name-not-token"},
      {"get-no-colon", "GET http://o.test/ HTTP/1.1\r\nX-A\r\n\r\n", "refuse"},
      {"get-dot-led-line", "GET http://o.test/ HTTP/1.1\r\n..X-A: 1\r\n\r\n", "dot-led-line"},
      {"get-no-version", "GET http://o.test/\r\nHost: o.test\r\n\r\n", "request-line-form"},
      {"get-bad-version", "GET http://o.test/ HTTP/1.1z\r\nHost: o.test\r\n\r\n", "refuse"},
      {"get-two-blanks", "GET  http://o.test/ HTTP/1.1\r\n\r\n", "request-line-form"},
      {"get-lower-case", "get http://o.test/ HTTP/1.1\r\n\r\n", "method-letter-case"},
      {"get-leading-empty-line", "\r\nGET http://o.test/ HTTP/1.1\r\n\r\n", "leading-empty-line"},
      {"get-path-only", "GET /a HTTP/1.1\r\nHost: o.test\r\n\r\n", "target-not-relayed"},
      {"get-https", "GET https://o.test/ HTTP/1.1\r\n\r\n", "target-not-relayed"},
      {"get-host-bar", "GET http://o.test|x/ HTTP/1.1\r\n\r\n", "refuse"},
      {"get-host-quote", "GET http://o\"test/ HTTP/1.1\r\n\r\n", "refuse"},
      {"get-host-brackets-not-an-address", "GET http://[o\xbc] HTTP/1.1\r\n\r\n", "refuse"},
      {"get-host-ipv6", "GET http://[::1]:8080/ HTTP/1.1\r\n\r\n", "accept"},
      {"get-user-information", "GET http://a\"b@o.test/ HTTP/1.1\r\n\r\n", "user-information"},
      {"get-fragment-after-host", "GET http://o.test#f HTTP/1.1\r\n\r\n", "fragment-after-authority"},
      {"get-target-utf8", "GET http://o.test/caf\303\251 HTTP/1.1\r\n\r\n", "accept"},
      {"get-target-delete", "GET http://o.test/\177 HTTP/1.1\r\n\r\n", "refuse"},
      {"put-with-body", "PUT http://o.test/ HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "method-not-relayed"},
      {"head-over-allowance", HeadOfLines(300), "head-over-allowance"},
      {"answer-over-allowance-after-interim", "HTTP/1.1 100 Continue\r\n\r\n" + HeadOfLines(300, Answer),
       "head-over-allowance"},
      {"answer-length", Answer + "Content-Length: 5\r\n\r\nhelloextra", "accept"},
      {"answer-until-close", Answer + "X-A: 1\r\n\r\nhello", "accept"},
      {"answer-interim",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "accept"},
      {"answer-no-content", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\nhello", "accept"},
      {"answer-no-content-chunked",
       "HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "accept"},
      {"answer-no-content-length-beyond-63-bits",
       "HTTP/1.1 204 No Content\r\nContent-Length: 18446704743709551617\r\n\r\n",
       "length-beyond-63-bits"},
      {"answer-no-content-length-beyond-64-bits",
       "HTTP/1.1 204 No Content\r\nContent-Length: 18446744073709551616\r\n\r\n",
       "refuse"},
      {"answer-not-modified", "HTTP/1.1 304 Not Modified\r\nX-A: 1\r\n\r\n", "accept"},
      {"answer-chunked", Answer + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "accept"},
      {"answer-chunked-bad",
       Answer + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       "answer-coding-as-sent"},
      {"answer-gzip", Answer + "Transfer-Encoding: gzip\r\n\r\nhello", "accept"},
      {"answer-chunked-beside-length",
       Answer + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "refuse"},
      {"answer-length-repeated", Answer + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", "repeated-length"},
      {"answer-length-differs", Answer + "Content-Length: 5\r\nContent-Length: 4\r\n\r\nhello", "refuse"},
      {"answer-length-short", Answer + "Content-Length: 9\r\n\r\nhello", "refuse"},
      {"answer-folded", Answer + "X-A: 1\r\n 2\r\nContent-Length: 0\r\n\r\n", "obsolete-folding"},
      {"answer-interim-over-limit", InterimAnswers(17) + Answer + "Content-Length: 2\r\n\r\nok",
       "interim-answers-over-limit"},
      {"answer-interim-at-limit", InterimAnswers(16) + Answer + "Content-Length: 2\r\n\r\nok", "accept"},
      {"answer-status-four-digits", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", "status-line-form"},
      {"answer-switching",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "accept"},
      {"answer-control-in-reason", "HTTP/1.1 200 O\001K\r\nContent-Length: 0\r\n\r\n", "control-in-status-line"},
      {"answer-coding-control", Answer + "Transfer-Encoding: \002hunked\r\n\r\nhello", "malformed-coding"},
      {"post-chunked-trailer-not-a-field",
       Post + "Transfer-Encoding: chunked\r\n\r\n0\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "refuse"},
      {"get-name-extends-coding",
       "GET http://o.test/ HTTP/1.1\r\nTransfer-Encodings: x\r\n\r\n",
       "name-extends-transfer-encoding"},
      {"post-chunked-data-ends-cr",
       Post + "Transfer-Encoding: chunked\r\n\r\n6\r\nhello\r\n0\r\n\r\n",
       "bare-lf-in-chunk-line"},
      {"post-chunked-stray-byte",
       Post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhelloX\n0\r\n\r\n",
       "stray-byte-after-chunk"},
      {"post-chunked-trailer-request-line",
       Post + "Transfer-Encoding: chunked\r\n\r\n0\r\nGET http://o.test/ HTTP/1.1\r\n\r\n",
       "name-not-token"},
      {"answer-length-tab", Answer + "Content-Length: 5\t\r\n\r\nhello", "tab-around-length"},
      {"answer-no-content-coding-open-quote",
       "HTTP/1.1 204 No Content\r\nTransfer-Encoding: gzip;a=\"b\r\n\r\n",
       "malformed-coding"},
      {"answer-no-content-coding-nameless-parameter",
       "HTTP/1.1 204 No Content\r\nTransfer-Encoding: gzip;=\"b\"\r\n\r\n",
       "malformed-coding"},
      {"answer-coding-quoted-parameter", Answer + "Transfer-Encoding: gzip;a=\"b,c\"\r\n\r\nhello", "accept"},
      {"answer-coding-empty", Answer + "Transfer-Encoding: \r\n\r\nhello", "malformed-coding"},
      {"post-chunked-data-ends-lf-then-size",
       Post + "Transfer-Encoding: chunked\r\n\r\n6\r\nhello\r\n10\r\n\r\n",
       "bare-lf-in-chunk-line"},
  };
  // clang-format on
  return cases;
}

// A case passes in one of two ways. Either both parsers agree and ours gives the expected answer,
// or they differ and the difference falls in the class the case names. A change that makes the two
// agree on a listed difference therefore fails here too, and the table has to follow it.
TEST(FramingDifferential, TheProxyAndTheReferenceAgreeOrTheInputIsOfAKnownClass) {
  std::set<std::string> seen;
  for (const Case& c : Cases()) {
    // One comparison yields the agreement, the class of a difference if it has one, and a text
    // describing the difference.
    const TVerdict verdict = Compare(c.bytes);
    const std::string expected = c.expected;
    // Printable makes control bytes and NULs in the input fit for a message, and the difference
    // found is put on a line of its own.
    const std::string context =
        std::string(c.name) + ": " + Printable(c.bytes) + "\n" + verdict.Difference;
    if (expected == "accept" || expected == "refuse") {
      EXPECT_TRUE(verdict.Agree) << context;
      // Agreement does not say which way the two agreed, so our own reading is taken again.
      // Requests and answers share one table, and the bytes themselves decide which reader is
      // used.
      const TMessageRead ours = LooksLikeAnswer(c.bytes) ? OurAnswer(c.bytes) : OurRequest(c.bytes);
      // For "refuse" the right side is false, so Accepted must be false as well. Without this
      // check, two parsers that both took a length of "+5" would pass as agreeing.
      EXPECT_EQ(ours.Accepted, expected == "accept") << context;
    } else {
      EXPECT_FALSE(verdict.Agree) << context;
      // A difference outside the known classes has a null Class. The text put in its place matches
      // no expected name in the table, so such a difference fails the case and shows up plainly in
      // the message.
      EXPECT_EQ(verdict.Class ? verdict.Class->Name : "(a fault)", expected) << context;
      // Gathers the class names for the check after the loop, which fails for a known class
      // without a case. The expected name is stored, not the one found; a mismatch between them
      // has already failed the test above.
      seen.insert(expected);
    }
  }
  // Every class the proxy keeps has a case that shows it.
  for (const TKnownClass* known : KnownClasses())
    EXPECT_TRUE(seen.contains(known->Name)) << known->Name;
}

// The two readings of one request, field by field: what the comparison looks at.
TEST(FramingDifferential, BothReadAChunkedPostChunkByChunkAndStopAtItsEnd) {
  // A second request placed right behind the first, so that a reader going past the last chunk
  // would show it in End or in the pieces.
  const std::string next = "GET http://o.test/next HTTP/1.1\r\n\r\n";
  const std::string bytes =
      Post + "Transfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" + next;
  // Both readings are held to the same literal values, not just to each other, so an error shared
  // by the two would still be caught.
  for (const TMessageRead& read : {OurRequest(bytes), ReferenceRequest(bytes)}) {
    // A refused message has no fields worth comparing, so the test stops here.
    ASSERT_TRUE(read.Accepted);
    EXPECT_EQ(read.Method, "POST");
    EXPECT_EQ(read.Target, "http://o.test/p");
    // Fields keep their order and the spelling of their names, and the blank after the colon is
    // not part of the value.
    EXPECT_EQ(read.Fields, (std::vector<std::pair<std::string, std::string>>{
                               {"Host", "o.test"}, {"Transfer-Encoding", "chunked"}}));
    EXPECT_EQ(read.Body, TMessageRead::TBody::bChunked);
    // The pieces keep the chunk borders: 5 bytes, then 6 with the leading blank. The extension
    // ";x=1" is dropped, and the last chunk of size 0 adds no empty piece.
    EXPECT_EQ(read.Pieces, (std::vector<std::string>{"hello", " world"}));
    // End is the offset just past the message. The first head takes 75 bytes and the chunked body
    // 30, so it is 105 of 140, and the 35 bytes of the next request begin there.
    EXPECT_EQ(read.End, bytes.size() - next.size());
  }
}

TEST(FramingDifferential, BothReadTheFinalAnswerAfterInterimOnes) {
  // The interim answer is 25 bytes, the final head 38 and the body 2, so the message ends at 65 of
  // 70 and the 5 bytes of "extra" are left over.
  const std::string bytes =
      "HTTP/1.1 100 Continue\r\n\r\n" + Answer + "Content-Length: 2\r\n\r\nokextra";
  for (const TMessageRead& read : {OurAnswer(bytes), ReferenceAnswer(bytes)}) {
    ASSERT_TRUE(read.Accepted);
    // The status is that of the final answer; the 100 before it is passed over and leaves no trace
    // in the reading.
    EXPECT_EQ(read.Status, 200);
    EXPECT_EQ(read.Body, TMessageRead::TBody::bLength);
    // A body framed by length comes as one piece here, cut at the 2 bytes it declares.
    EXPECT_EQ(read.Pieces, std::vector<std::string>{"ok"});
    EXPECT_EQ(read.End, bytes.size() - 5);
  }
}

}  // namespace
}  // namespace quenstral::differential
