// Parses arbitrary text as a URI and checks what the parser guarantees: for an absolute URI,
// Directory + FileName + Query give back what follows the authority, with a leading "/",
// except the fragment and the "#" characters that cut it off.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "proxy/NetURI.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenstral;
  const std::string text(reinterpret_cast<const char*>(data), size);
  TNetURI uri(text);

  const std::string& source = uri.Source();
  Check(source.size() == text.size());
  Check(source.find('\\') == std::string::npos);
  Check(!uri.User().empty() || uri.UserPass().empty());

  const std::string& d = uri.Directory();
  const std::string& f = uri.FileName();
  const std::string& q = uri.Query();
  const std::string& g = uri.Fragment();

  std::string path;
  const std::size_t schemeEnd = source.find("://");
  if (schemeEnd != std::string::npos) {
    Check(uri.Scheme() == source.substr(0, schemeEnd));
    Check(!d.empty() && d[0] == '/');
    const std::size_t slash = source.find('/', schemeEnd + 3);
    path = "/" + (slash == std::string::npos ? std::string() : source.substr(slash + 1));
    Check(path == d + f + q || path == d + f + q + "#" + g || path == d + f + "#" + g + q ||
          path == d + f + "#" + q || path == d + f + "#" + q + "#" + g);
  } else {
    Check(uri.Scheme().empty() && uri.HostName().empty() && uri.PortText().empty());
    Check(uri.Family() == Net_IPv4);
    Check(source == d + f + q || source == d + f + q + "#" + g);
  }
  Check(f.find('/') == std::string::npos);

  const std::size_t last = source.rfind('/');
  Check(LastPosition("/", source, -1) == (last == std::string::npos ? 0 : int(last) + 1));
  return 0;
}
