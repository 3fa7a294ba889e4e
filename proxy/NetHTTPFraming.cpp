#include "proxy/NetHTTPFraming.h"

#include <vector>

#include "core/connection/NetIOHandler.h"
#include "runtime/Stream.h"
#include "runtime/Text.h"

namespace quenstral {

std::string HeaderBlock(std::string head, const TStringList& lines) {
  std::size_t size = head.size() + 2;
  for (int i = 0; i < lines.Count(); ++i) size += lines[i].size() + 2;
  head.reserve(size);
  for (int i = 0; i < lines.Count(); ++i) {
    head += lines[i];
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

std::int32_t StatusCode(const TNetHeaderList& answer) {
  if (answer.Count() == 0) return 0;
  std::string rest = answer[0];
  TakeToken(rest, " ");
  return IntOrDefault(TakeToken(rest, " "), 0);
}

bool IsInterimAnswer(const TNetHeaderList& answer) {
  const std::int32_t code = StatusCode(answer);
  return code >= 100 && code < 200;
}

bool AnswerHasBody(const TNetHeaderList& answer) {
  const std::int32_t code = StatusCode(answer);
  return !(IsInterimAnswer(answer) || code == 204 || code == 304);
}

bool IsFramingHeader(std::string_view name) {
  return SameTextNoCase(name, "Transfer-Encoding") || SameTextNoCase(name, "Content-Length");
}

TAnnouncedBody AnnouncedBody(const TNetHeaderList& headers) {
  bool transferCoded = false;
  std::vector<std::string> codings;
  std::string length;
  bool hasLength = false;
  for (int i = 0; i < headers.Count(); ++i) {
    // Only names that start as the framing headers' do are cut out of their lines.
    const char first = headers[i].empty() ? '\0' : static_cast<char>(headers[i][0] | 0x20);
    if (first != 't' && first != 'c') continue;
    const std::string name = headers.NameOfLine(i);
    const std::string trimmed = Trim(name);
    if (!IsFramingHeader(trimmed)) continue;
    if (trimmed.size() != name.size()) return {bfBad};
    const std::string value = headers.ValueOfLine(i);
    if (SameTextNoCase(trimmed, "Content-Length")) {
      if (hasLength && value != length) return {bfBad};
      length = value;
      hasLength = true;
      continue;
    }
    transferCoded = true;
    TStringList parts;
    SplitAndTrim(value, &parts, ",");
    for (int j = 0; j < parts.Count(); ++j) {
      if (!parts[j].empty()) codings.push_back(parts[j]);
    }
  }
  if (transferCoded) {
    if (codings.size() == 1 && SameTextNoCase(codings[0], "chunked")) return {bfChunked};
    return {bfBad};
  }
  const std::int32_t size = IntOrDefault(length, 0);
  if (size > 0) return {bfLength, size};
  return {};
}

bool ParseChunkSize(const std::string& line, std::int64_t& size) {
  std::size_t i = 0;
  size = 0;
  for (; i < line.size(); ++i) {
    const char c = line[i];
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    size = size * 16 + digit;
    if (size > MaxRequestBody) return false;
  }
  if (i == 0) return false;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  return i == line.size() || line[i] == ';';
}

bool ReadChunkedBody(TNetIOHandler& io, TStream& body) {
  for (;;) {
    std::int64_t size = 0;
    if (!ParseChunkSize(io.ReadLine(), size)) return false;
    if (size == 0) break;
    if (body.Size() + size > MaxRequestBody) return false;
    io.ReadIntoStream(&body, size, false);
    if (!io.ReadLine().empty()) return false;
  }
  while (!io.ReadLine().empty()) {
  }
  return true;
}


TNetHeaderList WithDecodedLength(const TNetHeaderList& headers, std::int64_t length) {
  TNetHeaderList forwarded;
  bool replaced = false;
  bool dropping = false;
  for (int i = 0; i < headers.Count(); ++i) {
    if (TNetHeaderList::IsContinuationLine(headers[i])) {
      if (!dropping) forwarded.Add(headers[i]);
      continue;
    }
    dropping = IsFramingHeader(Trim(headers.NameOfLine(i)));
    if (!dropping) {
      forwarded.Add(headers[i]);
    } else if (!replaced) {
      forwarded.Add("Content-Length: " + std::to_string(length));
      replaced = true;
    }
  }
  return forwarded;
}

}  // namespace quenstral
