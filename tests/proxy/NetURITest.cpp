#include "proxy/NetURI.h"

#include <gtest/gtest.h>

#include <string>

namespace quenstral {
namespace {

struct UriCase {
  const char* input;
  const char* source;  // nullptr: the input unchanged
  const char* scheme;
  const char* user;
  const char* userPass;
  const char* host;
  const char* port;
  const char* directory;
  const char* fileName;
  const char* query;
  const char* fragment;
  TNetIPVersion family;
};

void ExpectParts(const UriCase& c) {
  SCOPED_TRACE(c.input);
  const TNetURI uri(c.input);
  EXPECT_EQ(uri.Source(), c.source ? c.source : c.input);
  EXPECT_EQ(uri.Scheme(), c.scheme);
  EXPECT_EQ(uri.User(), c.user);
  EXPECT_EQ(uri.UserPass(), c.userPass);
  EXPECT_EQ(uri.HostName(), c.host);
  EXPECT_EQ(uri.PortText(), c.port);
  EXPECT_EQ(uri.Directory(), c.directory);
  EXPECT_EQ(uri.FileName(), c.fileName);
  EXPECT_EQ(uri.Query(), c.query);
  EXPECT_EQ(uri.Fragment(), c.fragment);
  EXPECT_EQ(uri.Family(), c.family);
}

TEST(NetURI, WorkedExamples) {
  const UriCase cases[] = {
      {"proto://host:8081/dir/sub/page.html?x=1#top", nullptr, "proto", "", "", "host", "8081",
       "/dir/sub/", "page.html", "?x=1", "top", Net_IPv4},
      {"proto://host", nullptr, "proto", "", "", "host", "", "/", "", "", "", Net_IPv4},
      {"proto://host/", nullptr, "proto", "", "", "host", "", "/", "", "", "", Net_IPv4},
      {"proto://[::1]:8081/x", nullptr, "proto", "", "", "::1", "8081", "/", "x", "", "", Net_IPv6},
      {"proto://host/a=b/c", nullptr, "proto", "", "", "host", "", "/", "a", "=b/c", "", Net_IPv4},
      {"proto://host/p#top?x", nullptr, "proto", "", "", "host", "", "/", "p", "?x", "top",
       Net_IPv4},
      {"/dir/page?x", nullptr, "", "", "", "", "", "/dir/", "page", "?x", "", Net_IPv4},
      {"proto:\\\\host\\dir\\x", "proto://host/dir/x", "proto", "", "", "host", "", "/dir/", "x",
       "", "", Net_IPv4},
  };
  for (const auto& c : cases) ExpectParts(c);
}

TEST(NetURI, UserAndPasswordForms) {
  const UriCase cases[] = {
      {"proto://me:secret@host:21/f", nullptr, "proto", "me", "secret", "host", "21", "/", "f", "",
       "", Net_IPv4},
      {"proto://me@host/f", nullptr, "proto", "me", "", "host", "", "/", "f", "", "", Net_IPv4},
      {"proto://:secret@host/f", nullptr, "proto", "", "", "host", "", "/", "f", "", "", Net_IPv4},
      {"proto://me:secret@[::1]:8081/", nullptr, "proto", "me", "secret", "::1", "8081", "/", "",
       "", "", Net_IPv6},
  };
  for (const auto& c : cases) ExpectParts(c);
}

TEST(NetURI, EdgeCases) {
  const UriCase cases[] = {
      // The first "://" anywhere decides, even inside the query of a relative reference.
      {"/go?to=http://host/x", nullptr, "/go?to=http", "", "", "host", "", "/", "x", "", "",
       Net_IPv4},
      // A relative reference keeps "#" in its last segment; only a fragment in the query goes.
      {"/dir/a#b", nullptr, "", "", "", "", "", "/dir/", "a#b", "", "", Net_IPv4},
      {"/dir/a#b?q#f", nullptr, "", "", "", "", "", "/dir/", "a#b", "?q", "f", Net_IPv4},
      // "=" without "?" starts the query; the directory ends at the last "/" before it.
      {"/a/b=c/d", nullptr, "", "", "", "", "", "/a/", "b", "=c/d", "", Net_IPv4},
      // A bracket without its partner, or in the wrong order: a name up to the first ":".
      {"proto://[::1/x", nullptr, "proto", "", "", "[", ":1", "/", "x", "", "", Net_IPv4},
      {"proto://]h[:80/x", nullptr, "proto", "", "", "]h[", "80", "/", "x", "", "", Net_IPv4},
      // A port that is not a number is kept as it is.
      {"proto://host:web/", nullptr, "proto", "", "", "host", "web", "/", "", "", "", Net_IPv4},
      // The authority ends at the first "/": a query right after the host stays in the host.
      {"proto://host?x=1", nullptr, "proto", "", "", "host?x=1", "", "/", "", "", "", Net_IPv4},
      // A fragment in the file name leaves the "#" of the query in the query.
      {"proto://h/p#f?x#y", nullptr, "proto", "", "", "h", "", "/", "p", "?x#y", "f", Net_IPv4},
  };
  for (const auto& c : cases) ExpectParts(c);
}

TEST(NetURI, ParseAgainClearsEveryPart) {
  TNetURI uri("proto://me:pw@[::1]:81/d/f?q#g");
  uri.Parse("page");
  EXPECT_EQ(uri.Source(), "page");
  for (const std::string* part :
       {&uri.Scheme(), &uri.User(), &uri.UserPass(), &uri.HostName(), &uri.PortText(),
        &uri.Directory(), &uri.Query(), &uri.Fragment()}) {
    EXPECT_EQ(*part, "");
  }
  EXPECT_EQ(uri.FileName(), "page");
  EXPECT_EQ(uri.Family(), Net_IPv4);
}

TEST(NetURI, LastPosition) {
  EXPECT_EQ(LastPosition("/", "a/b/c", -1), 4);
  EXPECT_EQ(LastPosition("/", "a/b/c", 3), 2);
  EXPECT_EQ(LastPosition("/", "a/b/c", 1), 0);
  EXPECT_EQ(LastPosition("bc", "abcbc", 99), 4);  // lowered to the last place it fits
  EXPECT_EQ(LastPosition("BC", "abcbc", 3), 2);   // letter case is ignored
  EXPECT_EQ(LastPosition("/", "", -1), 0);
  EXPECT_EQ(LastPosition("", "abc", -1), 0);
}

}  // namespace
}  // namespace quenstral
