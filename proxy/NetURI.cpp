/*
 * Cuts a request target into its parts by searching for separators. Parse stores the text, clears
 * the old parts, then takes scheme and authority off the front and leaves the remainder to
 * SplitPath. Positions are 1-based with 0 for not found, hence the minus ones before substr.
 */
#include "proxy/NetURI.h"

namespace quenstral {

int LastPosition(std::string_view sub, std::string_view text, int start) {
  if (sub.empty() || sub.size() > text.size()) return 0;
  const int last = static_cast<int>(text.size() - sub.size()) + 1;
  // For "/" in "a/b/c" the scan starts at 5 and returns 4; a start of 0 finds nothing.
  if (start == -1 || start > last) start = last;
  for (int p = start; p >= 1; --p) {
    if (SameTextNoCase(text.substr(static_cast<std::size_t>(p) - 1, sub.size()), sub)) return p;
  }
  return 0;
}

TNetURI::TNetURI(std::string_view text) {
  if (!text.empty()) Parse(text);
}

void TNetURI::NormalizeSlashes(std::string& text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
}

void TNetURI::Clear() {
  scheme_.clear();
  user_.clear();
  user_pass_.clear();
  host_name_.clear();
  port_text_.clear();
  directory_.clear();
  file_name_.clear();
  query_.clear();
  fragment_.clear();
  family_ = Net_IPv4;
}

void TNetURI::SplitPath(const std::string& path, bool absolute) {
  int q = FindText("?", path);
  if (q == 0) q = FindText("=", path);
  // Slashes after the query's start are not path: "a/b.html?x=/y" has q = 9 and s = 2, giving
  // directory "/a/" when absolute, file name "b.html" and query "?x=/y", its mark kept for joining
  // the parts again.
  const int s = LastPosition("/", path, q > 0 ? q : -1);
  directory_ = (absolute ? "/" : "") + path.substr(0, static_cast<std::size_t>(s));
  if (q > 0) {
    file_name_ = path.substr(0, static_cast<std::size_t>(q) - 1);
    query_ = path.substr(static_cast<std::size_t>(q) - 1);
  } else {
    file_name_ = path;
  }
  file_name_.erase(0, static_cast<std::size_t>(s));
}

void TNetURI::Parse(std::string_view text) {
  source_ = std::string(text);
  NormalizeSlashes(source_);
  Clear();
  std::string rest = source_;

  const int p = FindText("://", rest);
  if (p > 0) {
    scheme_ = rest.substr(0, static_cast<std::size_t>(p) - 1);
    rest.erase(0, static_cast<std::size_t>(p) - 1 + 3);

    std::string authority = TakeToken(rest, "/");

    const int at = FindText("@", authority);
    if (at > 0) {
      user_pass_ = authority.substr(0, static_cast<std::size_t>(at) - 1);
      authority.erase(0, static_cast<std::size_t>(at));
    }
    user_ = TakeToken(user_pass_, ":");
    if (user_.empty()) user_pass_.clear();

    TNetHostAndPort hostAndPort = SplitHostAndPort(authority);
    host_name_ = std::move(hostAndPort.Host);
    port_text_ = std::move(hostAndPort.Port);
    if (hostAndPort.Bracketed) family_ = Net_IPv6;

    // The slash that ended the authority was taken off with it, so absolute puts it back.
    SplitPath(rest, true);
    fragment_ = file_name_;
    file_name_ = TakeToken(fragment_, "#");
  } else {
    SplitPath(rest, false);
  }

  // A fragment behind a query is still inside query_: "?b#c" becomes query "?b" and fragment "c".
  if (fragment_.empty()) {
    fragment_ = query_;
    query_ = TakeToken(fragment_, "#");
  }
}

}  // namespace quenstral
