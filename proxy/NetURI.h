#pragma once

// Request targets split into their parts, so that the proxy can send on the path and query of
// a target it was given in full.

#include <string>
#include <string_view>

#include "system/NetGlobal.h"

namespace quenstral {

// A URI or relative reference split into its parts by plain text search. Parsing never fails:
// text that does not fit ends up in some part, possibly empty. The HTTP proxy parses each
// request URI with it and forwards Directory + FileName + Query.
//
// Thread safety: none; each relay owns its own object.
class TNetURI {
 public:
  TNetURI() = default;
  // Parses the text when it is not empty.
  explicit TNetURI(std::string_view text);

  void Parse(std::string_view text);

  // Turns every backslash into "/". Our code page has no lead bytes, so no byte is a trail
  // byte of a double-byte character that would have to be left alone.
  static void NormalizeSlashes(std::string& text);

  const std::string& Source() const noexcept { return source_; }
  const std::string& Scheme() const noexcept { return scheme_; }
  const std::string& User() const noexcept { return user_; }
  const std::string& UserPass() const noexcept { return user_pass_; }
  const std::string& HostName() const noexcept { return host_name_; }
  const std::string& PortText() const noexcept { return port_text_; }
  const std::string& Directory() const noexcept { return directory_; }
  const std::string& FileName() const noexcept { return file_name_; }
  const std::string& Query() const noexcept { return query_; }
  const std::string& Fragment() const noexcept { return fragment_; }
  TNetIPVersion Family() const noexcept { return family_; }

 private:
  void Clear();
  // Splits the path part into Directory, FileName and Query; the query starts at the first
  // "?", or at the first "=" when there is no "?".
  void SplitPath(const std::string& path, bool absolute);

  std::string source_;
  std::string scheme_;
  std::string user_;
  std::string user_pass_;
  std::string host_name_;
  std::string port_text_;
  std::string directory_;
  std::string file_name_;
  std::string query_;
  std::string fragment_;
  TNetIPVersion family_ = Net_IPv4;
};

// The 1-based position of the last occurrence of sub that begins at or before start, ignoring
// the case of ASCII letters; 0 when there is none. A start of -1 means the end of the text; a
// start beyond the last position where sub fits is lowered to it.
int LastPosition(std::string_view sub, std::string_view text, int start);

}  // namespace quenstral
