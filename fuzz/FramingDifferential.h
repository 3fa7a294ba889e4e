#pragma once

// A second reading of the proxy's message framing: the same bytes go through the proxy's head
// and body readers, as the relay of a GET or POST (and of an origin's answer to it) uses them,
// and through an independent HTTP/1.x parser; the two readings must agree, or the input must
// belong to one of the known classes listed in FramingDifferential.cpp, each with its reason.
// Used by the differential test and the differential fuzz target; Linux only (the reference
// parser is a system library of the test machine, never part of the program).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenstral::differential {

// How one side read the first message of some bytes.
struct TMessageRead {
  // Read whole and, for the proxy, passed on; false for every refusal (an answer of its own, a
  // close, a head or body cut short).
  bool Accepted = false;
  // Requests: the method and the target as written.
  std::string Method;
  std::string Target;
  // Answers: the final answer's status code (interim answers are dropped).
  int Status = 0;
  // Header lines in order: name as written, value without blanks at either end.
  std::vector<std::pair<std::string, std::string>> Fields;
  // How the body was framed, and its data: one piece per chunk, or one piece in all.
  enum class TBody { bNone, bLength, bChunked, bUntilClose, bByCoding };
  TBody Body = TBody::bNone;
  std::vector<std::string> Pieces;
  // Bytes of the input the message took, the body included.
  std::size_t End = 0;
};

TMessageRead OurRequest(std::string_view bytes);
TMessageRead ReferenceRequest(std::string_view bytes);
TMessageRead OurAnswer(std::string_view bytes);
TMessageRead ReferenceAnswer(std::string_view bytes);

// An answer is bytes that begin as a status line does; anything else is read as a request.
bool LooksLikeAnswer(std::string_view bytes);

// A disagreement the proxy knowingly keeps: the proxy is stricter, the reference laxer than the
// protocol, or both read a message alike in what reaches the next party.
struct TKnownClass {
  const char* Name;
  const char* Reason;
};
const std::vector<const TKnownClass*>& KnownClasses();

struct TVerdict {
  // Both refused, or both accepted and read the message alike.
  bool Agree = false;
  // Otherwise the known class that covers the input (nullptr: a fault), ...
  const TKnownClass* Class = nullptr;
  // ... and what differed, for a report.
  std::string Difference;
};
TVerdict Compare(std::string_view bytes);

// The bytes with control characters and bytes beyond ASCII escaped, for messages.
std::string Printable(std::string_view bytes);

}  // namespace quenstral::differential
