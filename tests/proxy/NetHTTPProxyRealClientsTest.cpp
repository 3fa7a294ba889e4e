// Not on Windows: starts nginx and curl, Linux programs, as child processes of the suite.
// The proxy between real clients and a real origin server, all on loopback: nginx serves a
// page with a style sheet, a script and an image over HTTP and over HTTPS (a certificate
// authority and a server certificate made by openssl at run time), and curl, headless
// Chromium and headless Firefox fetch through the proxy started in this process. Pages and
// clients that try to turn the proxy against this machine (requests inside an upload's body,
// requests aimed at the proxy's own port) reach no loopback service. Everything the suite
// makes lives in a fresh folder under the build tree.

#include "proxy/NetHTTPProxyServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "system/NetSocketHandle.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Loopback.h"
#include "tests/support/ProxyUnderTest.h"
#include "tests/support/RawSocket.h"
#include "tests/support/ScriptedOrigin.h"
#include "tests/support/Signal.h"

namespace quenstral {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- Processes

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// A program started in a process group of its own, its output and errors in files beside
// each other (output, output.err).
class Process {
 public:
  Process(const std::vector<std::string>& args, const fs::path& home, const fs::path& output)
      : output_(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)),
        errors_(::open((output.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                       0644)),
        child_(args, {.output = output_, .errors = errors_, .home = home.string()}) {}
  ~Process() {
    if (output_ >= 0) ::close(output_);
    if (errors_ >= 0) ::close(errors_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool Started() const { return child_.Started(); }
  // The exit code, or -1 when the process had to be killed at the end of the time.
  int Wait(std::chrono::milliseconds limit) { return child_.Wait(limit); }
  void Terminate() { child_.Terminate(); }

 private:
  int output_;
  int errors_;
  testing::TChildProcess child_;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

bool Accepts(int port) {
  try {
    testing::TRawClient probe(port);
    return true;
  } catch (...) {
    return false;
  }
}

// ---- Site

const char* Page =
    "<!DOCTYPE html>\n<html><head><title>Quenstral test page</title>\n"
    "<link rel=\"stylesheet\" href=\"style.css\"></head>\n"
    "<body><img id=\"pic\" src=\"pic.svg\" alt=\"pic\"><p id=\"result\">pending</p>\n"
    "<script src=\"app.js\"></script></body></html>\n";
const char* Style = "#result { color: rgb(1, 2, 3); }\n";
const char* Picture =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"40\" height=\"30\">"
    "<rect width=\"40\" height=\"30\" fill=\"#3a6\"/></svg>\n";
// Checks in the browser that every resource arrived and took effect, writes the outcome into
// the page and reports it to the origin with a synchronous request (seen in its access log).
// The report is made before the page's load event can fire: the script runs once the style
// sheet is in (style sheets hold scripts back), and the picture's own load event holds back
// the page's. A browser that takes its screenshot at the page's load and quits then never
// cuts the report short.
const char* Script =
    "function report() {\n"
    "  var css = getComputedStyle(document.getElementById('result')).color === 'rgb(1, 2, 3)';\n"
    "  var img = document.getElementById('pic').naturalWidth === 40;\n"
    "  var text = 'checked-css' + (css ? 1 : 0) + '-img' + (img ? 1 : 0) + '-js1';\n"
    "  document.getElementById('result').textContent = text;\n"
    "  var xhr = new XMLHttpRequest();\n"
    "  xhr.open('GET', 'beacon-' + text + '-' + location.search.slice(1), false);\n"
    "  try { xhr.send(); } catch (e) {}\n"
    "}\n"
    "var pic = document.getElementById('pic');\n"
    "if (pic.complete) { report(); }\n"
    "else { pic.addEventListener('load', report); pic.addEventListener('error', report); }\n";
const char* Checked = "checked-css1-img1-js1";

// A name only the proxy resolves (to the IPv4 loopback); the browsers resolve no name. A page
// a browser loads by it came through the proxy.
const std::string ProxyOnlyHost = "pac-origin.test";

// Whether a request line's target is on loopback (or has no host: a path alone, or the name
// only the proxy resolves); true for a line that is no request line ("<method> <target>
// HTTP/<version>").
bool TargetOnLoopback(const std::string& line) {
  const auto first = line.find(' ');
  const auto second = first == std::string::npos ? first : line.find(' ', first + 1);
  if (second == std::string::npos || line.compare(second + 1, 5, "HTTP/") != 0) return true;
  std::string target = line.substr(first + 1, second - first - 1);
  for (char& c : target) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* scheme : {"http://", "https://"}) {
    if (target.starts_with(scheme)) target.erase(0, std::string_view(scheme).size());
  }
  return target.starts_with('/') || target.starts_with("127.") || target.starts_with("[::1]") ||
         target.starts_with("0.0.0.0") || target.starts_with(ProxyOnlyHost + ":");
}

// Requests for a loopback service, as a hostile page or upload would hide them inside a body:
// a POST with its header lines and body, then a GET.
std::string SmuggledRequests(int servicePort) {
  const std::string authority = "127.0.0.1:" + std::to_string(servicePort);
  return "POST http://" + authority + "/steal HTTP/1.1\r\nHost: " + authority +
         "\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nsecret\r\n"
         "GET http://" +
         authority + "/x HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
}

// The text as a script's string literal.
std::string ScriptString(const std::string& text) {
  std::string literal = "\"";
  for (char c : text) {
    if (c == '\r') {
      literal += "\\r";
    } else if (c == '\n') {
      literal += "\\n";
    } else if (c == '"' || c == '\\') {
      literal += std::string("\\") + c;
    } else {
      literal += c;
    }
  }
  return literal + "\"";
}

// A page that runs the script, which calls report(outcome) when it is done (at the latest
// after 15 s): the outcome goes to the origin as a request for /beacon-<tag>-<outcome>, which
// its access log shows.
std::string ReportingPage(const std::string& tag, const std::string& script) {
  return "<!DOCTYPE html>\n<html><head><title>" + tag +
         "</title></head><body><script>\n"
         "var reported = false;\n"
         "function report(outcome) {\n"
         "  if (reported) return;\n"
         "  reported = true;\n"
         "  fetch('/beacon-" +
         tag +
         "-' + outcome, {cache: 'no-store'}).catch(function () {});\n"
         "}\n"
         "function bounded(promise) {\n"
         "  return Promise.race([promise, new Promise(function (done) {\n"
         "    setTimeout(function () { done('timeout'); }, 15000); })]);\n"
         "}\n" +
         script + "</script></body></html>\n";
}

class RealClientsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = fs::current_path() / ("proxy-real-clients-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "www");
    fs::create_directories(root_ / "logs");
    fs::create_directories(root_ / "tmp");
    fs::create_directories(root_ / "home");
    nginx_ = FindProgram("nginx");
    openssl_ = FindProgram("openssl");
    if (nginx_.empty() || openssl_.empty()) return;

    WriteFile(root_ / "www/page.html", Page);
    WriteFile(root_ / "www/style.css", Style);
    WriteFile(root_ / "www/pic.svg", Picture);
    WriteFile(root_ / "www/app.js", Script);
    WriteFile(root_ / "www/done.html", "form accepted\n");
    // Static files refuse POST (405); the server answers it with done.html instead.
    WriteFile(root_ / "www/form", "static\n");
    std::string big(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
      big[i] = testing::PatternByte(static_cast<std::int64_t>(i));
    WriteFile(root_ / "www/big.bin", big);

    if (!MakeCertificates()) return;
    http_port_ = testing::UnusedLoopbackPort();
    https_port_ = testing::UnusedLoopbackPort();
    const std::string dir = root_.string();
    std::ostringstream conf;
    conf << "worker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir
         << "/logs/error.log;\n"
         << "events { worker_connections 128; }\n"
         << "http {\n  access_log " << dir << "/logs/access.log;\n"
         << "  client_body_temp_path " << dir << "/tmp/body;\n  proxy_temp_path " << dir
         << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n  uwsgi_temp_path " << dir
         << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/tmp/scgi;\n"
         << "  types { text/html html; text/css css; application/javascript js; image/svg+xml svg;"
         << " application/octet-stream bin; }\n"
         << "  keepalive_timeout 60s;\n"
         << "  server {\n    listen 127.0.0.1:" << http_port_ << ";\n    root " << dir << "/www;\n"
         << "    location = /form { error_page 405 =200 /done.html; }\n  }\n"
         << "  server {\n    listen 127.0.0.1:" << https_port_ << " ssl;\n    root " << dir
         << "/www;\n"
         << "    ssl_certificate " << dir << "/server.pem;\n    ssl_certificate_key " << dir
         << "/server.key;\n  }\n"
         << "}\n";
    WriteFile(root_ / "nginx.conf", conf.str());
    nginx_process_ = std::make_unique<Process>(
        std::vector<std::string>{nginx_, "-p", dir, "-c", dir + "/nginx.conf", "-g", "daemon off;"},
        root_ / "home", root_ / "logs/nginx.out");
    for (int i = 0; i < 500 && !(Accepts(http_port_) && Accepts(https_port_)); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ready_ = Accepts(http_port_) && Accepts(https_port_);
  }

  static void TearDownTestSuite() {
    if (nginx_process_) {
      nginx_process_->Terminate();
      nginx_process_->Wait(10s);
      nginx_process_.reset();
    }
    if (!::testing::Test::HasFailure()) fs::remove_all(root_);
  }

  // A certificate authority and a server certificate for 127.0.0.1 and localhost signed by it.
  static bool MakeCertificates() {
    const std::string dir = root_.string();
    WriteFile(root_ / "server.ext",
              "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
              "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
    const std::vector<std::vector<std::string>> steps = {
        {openssl_,
         "req",
         "-x509",
         "-newkey",
         "ec",
         "-pkeyopt",
         "ec_paramgen_curve:prime256v1",
         "-nodes",
         "-keyout",
         dir + "/ca.key",
         "-out",
         dir + "/ca.pem",
         "-days",
         "2",
         "-subj",
         "/CN=Quenstral Test CA",
         "-addext",
         "basicConstraints=critical,CA:TRUE",
         "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"},
        {openssl_, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
        {openssl_, "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
         dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile",
         dir + "/server.ext"},
    };
    for (const auto& step : steps) {
      Process p(step, root_ / "home", root_ / "logs/openssl.out");
      if (p.Wait(60s) != 0) return false;
    }
    return true;
  }

  void SetUp() override {
    if (nginx_.empty() || openssl_.empty()) GTEST_SKIP() << "nginx or openssl is not installed";
    ASSERT_TRUE(ready_) << "nginx did not start; see " << (root_ / "logs").string();
    proxy_ = std::make_unique<testing::TProxyUnderTest>([this](TNetHTTPProxyServer& proxy) {
      // The browsers' own requests to the outside (updates, the time, accounts) stay on this
      // machine: each becomes a line of a method the proxy does not relay, so that it resolves
      // no name and connects nowhere.
      proxy.OnBeforeCommandHandler = [this](TNetCmdTCPServer&, std::string& line, TNetContext&) {
        dispatched_.Add(line);
        if (!TargetOnLoopback(line)) line = "OUTSIDE " + line;
      };
      proxy.SetNameResolver([](const std::string& host, TNetIPVersion ipVersion) {
        return host == ProxyOnlyHost ? std::string("127.0.0.1")
                                     : testing::ResolveWithoutTheNetwork(host, ipVersion);
      });
    });
    proxy_port_ = proxy_->Port();
  }

  std::string ProxyUrl() const { return "http://127.0.0.1:" + std::to_string(proxy_port_); }
  static std::string HttpUrl(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  static std::string HttpsUrl(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(https_port_) + path;
  }

  // Runs a client to its end; its standard output lands in the named file.
  int RunClient(std::vector<std::string> args, const std::string& outputName,
                std::chrono::milliseconds limit = 60s) {
    Process p(args, root_ / "home", root_ / outputName);
    if (!p.Started()) return -2;
    return p.Wait(limit);
  }

  std::vector<std::string> Curl(std::vector<std::string> extra) {
    std::vector<std::string> args = {FindProgram("curl"), "-sS", "--max-time", "20", "-x",
                                     ProxyUrl()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  static std::string AccessLog() { return ReadFile(root_ / "logs/access.log"); }

  // Headless Chromium with its proxy set to ours; bypass is its list of targets it reaches
  // without the proxy ("<-loopback>": none, loopback addresses included).
  std::vector<std::string> Chromium(const fs::path& profile, const std::string& bypass,
                                    std::vector<std::string> extra) {
    return ChromiumWithProxy(profile,
                             {"--proxy-server=" + ProxyUrl(), "--proxy-bypass-list=" + bypass},
                             std::move(extra));
  }
  // Headless Chromium with the proxy settings given.
  std::vector<std::string> ChromiumWithProxy(const fs::path& profile,
                                             const std::vector<std::string>& proxy,
                                             std::vector<std::string> extra) {
    std::vector<std::string> args = {
        FindProgram("chromium"), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
        "--no-first-run", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--user-data-dir=" + profile.string(),
        // A name the browser looks up itself is not found.
        "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"};
    args.insert(args.end(), proxy.begin(), proxy.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Runs Chromium on a page of ReportingPage until the page's report reaches the origin, then
  // ends the browser; answers the outcome reported, empty when none came in time.
  std::string ChromiumReport(const std::string& page, const std::string& tag,
                             const std::string& bypass) {
    const fs::path profile = root_ / ("chromium-profile-" + tag);
    fs::create_directories(profile);
    const std::string output = "chromium-" + tag + ".out";
    Process browser(Chromium(profile, bypass, {"--ignore-certificate-errors", HttpUrl("/" + page)}),
                    root_ / "home", root_ / output);
    if (!browser.Started()) return {};
    const std::string beacon = "GET /beacon-" + tag + "-";
    std::string outcome;
    testing::WaitUntil(
        [&] {
          const std::string log = AccessLog();
          const auto at = log.find(beacon);
          if (at == std::string::npos) return false;
          const auto end = log.find(' ', at + beacon.size());
          outcome = log.substr(at + beacon.size(), end - at - beacon.size());
          return true;
        },
        90s);
    browser.Terminate();
    browser.Wait(10s);
    if (outcome.empty())
      ADD_FAILURE() << "no report from the page; the browser's log:\n"
                    << ReadFile(root_ / (output + ".err"));
    return outcome;
  }

  // Every connection of the proxy has ended (a relay the proxy made ended with it).
  bool ProxyIdle() { return proxy_->WaitIdle(30s); }

  // Whether the proxy ran a line that begins with the text as a command.
  bool Dispatched(const std::string& begin) {
    for (const std::string& line : dispatched_.Events()) {
      if (line.starts_with(begin)) return true;
    }
    return false;
  }
  // The lines the proxy ran as commands, for failure messages.
  std::string DispatchedLines() {
    std::string text;
    for (const std::string& line : dispatched_.Events()) text += line + "\n";
    return text;
  }

  std::unique_ptr<testing::TProxyUnderTest> proxy_;
  int proxy_port_ = 0;
  testing::TEventLog dispatched_;

  static inline fs::path root_;
  static inline std::string nginx_;
  static inline std::string openssl_;
  static inline int http_port_ = 0;
  static inline int https_port_ = 0;
  static inline bool ready_ = false;
  static inline std::unique_ptr<Process> nginx_process_;
};

// ---- Command-line client

TEST_F(RealClientsTest, CurlGetsPagesAndALargeFile) {
  ASSERT_EQ(
      RunClient(Curl({"-o", (root_ / "curl-page").string(), HttpUrl("/page.html")}), "curl.out"), 0)
      << ReadFile(root_ / "curl.out.err");
  EXPECT_EQ(ReadFile(root_ / "curl-page"), Page);
  ASSERT_EQ(RunClient(Curl({"-o", (root_ / "curl-big").string(), HttpUrl("/big.bin")}), "curl.out"),
            0)
      << ReadFile(root_ / "curl.out.err");
  EXPECT_TRUE(ReadFile(root_ / "curl-big") == ReadFile(root_ / "www/big.bin"));
}

TEST_F(RealClientsTest, CurlPostsAFormThroughTheProxy) {
  ASSERT_EQ(
      RunClient(Curl({"--data-binary", "name=value&other=1", HttpUrl("/form")}), "curl-post.out"),
      0)
      << ReadFile(root_ / "curl-post.out.err");
  EXPECT_EQ(ReadFile(root_ / "curl-post.out"), "form accepted\n");

  // The exact bytes curl's request leaves at the origin.
  testing::TScriptedOrigin origin;
  origin.SetScript({.answer = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nyes"});
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/submit?x=1";
  ASSERT_EQ(RunClient(Curl({"-H", "User-Agent: test", "--data-binary", "a=1&b=2", url}),
                      "curl-post2.out"),
            0)
      << ReadFile(root_ / "curl-post2.out.err");
  EXPECT_EQ(ReadFile(root_ / "curl-post2.out"), "yes");
  ASSERT_TRUE(origin.WaitRequests(1));
  const std::string request = origin.Requests()[0];
  EXPECT_TRUE(request.starts_with("POST /submit?x=1 HTTP/1.0\r\n")) << request;
  EXPECT_NE(request.find("\r\nContent-Length: 7\r\n"), std::string::npos) << request;
  EXPECT_TRUE(request.ends_with("\r\n\r\na=1&b=2")) << request;
}

// curl holds back a large body until it gets leave to send it, here for longer than the whole
// transfer may take, and streams a body in chunks when told to: both arrive whole, with the
// length of what was sent.
TEST_F(RealClientsTest, CurlUploadsALargeBodyAfterWaitingForLeaveAndInChunks) {
  const std::string body = ReadFile(root_ / "www/big.bin");
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "by length");
    testing::TScriptedOrigin origin;
    origin.SetScript({.answer = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nyes"});
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/upload";
    std::vector<std::string> args = {"--expect100-timeout", "60", "--data-binary",
                                     "@" + (root_ / "www/big.bin").string(), url};
    if (chunked) args.insert(args.begin(), {"-H", "Transfer-Encoding: chunked"});
    ASSERT_EQ(RunClient(Curl(args), "curl-upload.out"), 0)
        << ReadFile(root_ / "curl-upload.out.err");
    EXPECT_EQ(ReadFile(root_ / "curl-upload.out"), "yes");
    ASSERT_TRUE(origin.WaitRequests(1));
    const std::string request = origin.Requests()[0];
    const std::string head = request.substr(0, request.find("\r\n\r\n") + 4);
    EXPECT_TRUE(head.starts_with("POST /upload HTTP/1.0\r\n")) << head;
    EXPECT_NE(head.find("\r\nExpect: 100-continue\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos)
        << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_TRUE(request.substr(head.size()) == body);
  }
}

TEST_F(RealClientsTest, CurlGetsAnHttpsPageThroughATunnel) {
  ASSERT_EQ(RunClient(Curl({"--proxytunnel", "--cacert", (root_ / "ca.pem").string(),
                            HttpsUrl("/page.html")}),
                      "curl-https.out"),
            0)
      << ReadFile(root_ / "curl-https.out.err");
  EXPECT_EQ(ReadFile(root_ / "curl-https.out"), Page);
}

// nginx answers a revalidation with a 304 and keeps the connection open for a client that
// asked for keep-alive; the answer must still reach the client at once.
TEST_F(RealClientsTest, ARevalidationIsAnsweredAtOnce) {
  ASSERT_EQ(RunClient(Curl({"-D", "-", "-o", "/dev/null", HttpUrl("/style.css")}), "curl-head.out"),
            0);
  const std::string head = ReadFile(root_ / "curl-head.out");
  const auto at = head.find("ETag: ");
  ASSERT_NE(at, std::string::npos) << head;
  const std::string etag = head.substr(at + 6, head.find('\r', at) - at - 6);
  ASSERT_EQ(RunClient(Curl({"-H", "If-None-Match: " + etag, "-H", "Connection: keep-alive", "-w",
                            "%{http_code}", "-o", "/dev/null", HttpUrl("/style.css")}),
                      "curl-304.out"),
            0)
      << ReadFile(root_ / "curl-304.out.err");
  EXPECT_EQ(ReadFile(root_ / "curl-304.out"), "304");
}

// An upload of a method the proxy does not relay is not read as lines: the requests inside
// its body never run, and the loopback service they name is never reached.
TEST_F(RealClientsTest, CurlPutOfABodyHoldingRequestsReachesNoLoopbackService) {
  testing::TScriptedOrigin service;
  service.SetScript({.answer = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nstolen"});
  const fs::path upload = root_ / "smuggled.txt";
  WriteFile(upload, SmuggledRequests(service.Port()));
  // The answer is a "400" line for each line of the head, no HTTP answer: taken as one of
  // HTTP/0.9, it is read until the proxy closes the connection, which then waits for the next
  // request (for no longer than the head's time).
  proxy_->Server().SetHeadTimeLimit(2000);
  const int code = RunClient(
      Curl({"--http0.9", "-X", "PUT", "--data-binary", "@" + upload.string(), HttpUrl("/upload")}),
      "curl-put.out");
  EXPECT_EQ(code, 0) << ReadFile(root_ / "curl-put.out.err");
  const std::string answer = ReadFile(root_ / "curl-put.out");
  std::istringstream lines(answer);
  int answered = 0;
  for (std::string line; std::getline(lines, line) && line.starts_with("400 ");) ++answered;
  EXPECT_GE(answered, 3) << answer;
  EXPECT_EQ(std::count(answer.begin(), answer.end(), '\n'), answered) << answer;
  EXPECT_TRUE(ProxyIdle());
  EXPECT_TRUE(Dispatched("PUT http://")) << "the upload did not reach the proxy";
  EXPECT_FALSE(Dispatched("POST http://127.0.0.1:" + std::to_string(service.Port())))
      << "a line of the body ran as a request:\n"
      << DispatchedLines();
  EXPECT_EQ(service.Accepted(), 0);
}

// ---- Browsers

TEST_F(RealClientsTest, ChromiumLoadsAPageWithItsResourcesOverHttpAndHttps) {
  const std::string chromium = FindProgram("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  int run = 0;
  for (const std::string& url :
       {HttpUrl("/page.html?chromium-http"), HttpsUrl("/page.html?chromium-https")}) {
    SCOPED_TRACE(url);
    const fs::path profile = root_ / ("chromium-profile-" + std::to_string(run));
    const std::string output = "chromium-" + std::to_string(run++) + ".out";
    fs::create_directories(profile);
    const int code = RunClient(
        Chromium(profile, "<-loopback>", {"--ignore-certificate-errors", "--dump-dom", url}),
        output, 90s);
    EXPECT_EQ(code, 0) << ReadFile(root_ / (output + ".err"));
    const std::string dom = ReadFile(root_ / output);
    // A page that did not load leaves no document; the browser's log then tells why.
    EXPECT_NE(dom.find("<title>Quenstral test page</title>"), std::string::npos)
        << dom << "\n"
        << ReadFile(root_ / (output + ".err"));
    EXPECT_NE(dom.find(std::string("<p id=\"result\">") + Checked + "</p>"), std::string::npos)
        << dom;
  }
}

// Chromium given nothing but the proxy's auto-config file, fetched from the proxy itself,
// loads a page with its resources from an origin named by a name that only the proxy
// resolves (the browser resolves none, and the script sends no dotted name direct): the page
// can only have come through the proxy the script named, and the origin saw the proxy's
// HTTP/1.0 requests.
TEST_F(RealClientsTest, ChromiumConfiguredByTheProxysAutoConfigFileLoadsAPageThroughIt) {
  if (FindProgram("chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  const fs::path profile = root_ / "chromium-profile-pac";
  fs::create_directories(profile);
  const std::string authority = ProxyOnlyHost + ":" + std::to_string(http_port_);
  const std::string url = "http://" + authority + "/page.html?chromium-pac";
  const int code =
      RunClient(ChromiumWithProxy(profile, {"--proxy-pac-url=" + ProxyUrl() + "/proxy.pac"},
                                  {"--dump-dom", url}),
                "chromium-pac.out", 90s);
  const std::string log = ReadFile(root_ / "chromium-pac.out.err");
  EXPECT_EQ(code, 0) << log;
  const std::string dom = ReadFile(root_ / "chromium-pac.out");
  EXPECT_NE(dom.find("<title>Quenstral test page</title>"), std::string::npos) << dom << "\n"
                                                                               << log;
  EXPECT_NE(dom.find(std::string("<p id=\"result\">") + Checked + "</p>"), std::string::npos)
      << dom;
  EXPECT_TRUE(Dispatched("GET /proxy.pac ")) << DispatchedLines();
  EXPECT_TRUE(Dispatched("GET " + url + " ")) << DispatchedLines();
  EXPECT_TRUE(Dispatched("GET http://" + authority + "/app.js ")) << DispatchedLines();
  // The origin logs a request once it has answered it.
  EXPECT_TRUE(testing::WaitUntil(
      [&] {
        return AccessLog().find("\"GET /page.html?chromium-pac HTTP/1.0\"") != std::string::npos;
      },
      10s))
      << AccessLog();
}

// A page sends uploads whose body holds requests for a loopback service, by the method the
// proxy does not relay: the body is dropped as data, never read as lines. The browser gives up
// on the answer (no HTTP answer) at once, which may end the connection before a proxy that
// read the body as lines got to them: several uploads, one after the other, leave that no
// chance.
TEST_F(RealClientsTest, ChromiumPageUploadingRequestsInABodyReachesNoLoopbackService) {
  if (FindProgram("chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  testing::TScriptedOrigin service;
  service.SetScript({.answer = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nstolen"});
  WriteFile(root_ / "www/upload.html",
            ReportingPage("upload",
                          "var body = " + ScriptString(SmuggledRequests(service.Port())) +
                              ";\n"
                              "function upload(left, outcomes) {\n"
                              "  if (left == 0) { report(outcomes); return; }\n"
                              "  bounded(fetch('/upload', {method: 'PUT', body: body}).then(\n"
                              "    function (r) { return 'status' + r.status; },\n"
                              "    function () { return 'failed'; })).then(function (outcome) {\n"
                              "      upload(left - 1, outcomes + outcome.charAt(0)); });\n"
                              "}\n"
                              "upload(8, '');\n"));
  const std::string outcome = ChromiumReport("upload.html", "upload", "<-loopback>");
  EXPECT_TRUE(ProxyIdle());
  EXPECT_TRUE(Dispatched("PUT http://127.0.0.1:" + std::to_string(http_port_) + "/upload "))
      << "the upload did not reach the proxy (outcome " << outcome << ")";
  EXPECT_FALSE(Dispatched("POST http://127.0.0.1:" + std::to_string(service.Port())))
      << "a line of the body ran as a request:\n"
      << DispatchedLines();
  EXPECT_EQ(service.Accepted(), 0) << "outcome " << outcome;
}

// A page fetches the proxy's own port, with the address of a loopback service inside the
// path: once through the proxy (which must not call itself), once straight to the port, as
// a browser goes to a loopback address by default (the proxy takes neither path nor query
// for a target). The service is never reached.
TEST_F(RealClientsTest, ChromiumPageFetchingTheProxysOwnPortReachesNoLoopbackService) {
  if (FindProgram("chromium").empty()) GTEST_SKIP() << "chromium is not installed";
  testing::TScriptedOrigin service;
  service.SetScript({.answer = "HTTP/1.0 200 OK\r\nContent-Length: 6\r\n\r\nstolen"});
  const std::string serviceUrl = "http://127.0.0.1:" + std::to_string(service.Port());
  const std::string admin = "/" + serviceUrl + "/admin";
  const std::string next = "/login?next=" + serviceUrl + "/x";
  const std::string script =
      "var targets = ['" + ProxyUrl() + admin + "', '" + ProxyUrl() + next +
      "'];\n"
      "Promise.all(targets.map(function (url) {\n"
      "  return bounded(fetch(url, {mode: 'no-cors', cache: 'no-store'}).then(\n"
      "    function () { return 'answered'; }, function () { return 'failed'; }));\n"
      "})).then(function (outcomes) { report(outcomes.join('-')); });\n";
  struct Route {
    std::string tag;
    std::string bypass;
    // The request line the proxy sees for the first target.
    std::string line;
  };
  const std::vector<Route> routes = {
      {"self-proxied", "<-loopback>", "GET " + ProxyUrl() + admin + " "},
      {"self-direct", "<-loopback>;127.0.0.1:" + std::to_string(proxy_port_), "GET " + admin + " "},
  };
  for (const Route& route : routes) {
    SCOPED_TRACE(route.tag);
    WriteFile(root_ / ("www/" + route.tag + ".html"), ReportingPage(route.tag, script));
    const std::string outcome = ChromiumReport(route.tag + ".html", route.tag, route.bypass);
    EXPECT_TRUE(ProxyIdle());
    EXPECT_TRUE(Dispatched(route.line))
        << "the fetch took another route (outcome " << outcome << ")";
    EXPECT_EQ(service.Accepted(), 0) << "outcome " << outcome;
  }
}

TEST_F(RealClientsTest, FirefoxLoadsAPageWithItsResourcesOverHttpAndHttps) {
  const std::string firefox = FindProgram("firefox-esr");
  const std::string certutil = FindProgram("certutil");
  if (firefox.empty() || certutil.empty())
    GTEST_SKIP() << "firefox-esr or certutil is not installed";
  const fs::path profile = root_ / "firefox-profile";
  fs::create_directories(profile);
  const std::string port = std::to_string(proxy_port_);
  WriteFile(profile / "user.js",
            "user_pref(\"network.proxy.type\", 1);\n"
            "user_pref(\"network.proxy.http\", \"127.0.0.1\");\n"
            "user_pref(\"network.proxy.http_port\", " +
                port +
                ");\n"
                "user_pref(\"network.proxy.ssl\", \"127.0.0.1\");\n"
                "user_pref(\"network.proxy.ssl_port\", " +
                port +
                ");\n"
                "user_pref(\"network.proxy.no_proxies_on\", \"\");\n"
                "user_pref(\"network.proxy.allow_hijacking_localhost\", true);\n"
                "user_pref(\"network.http.http3.enable\", false);\n"
                "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
                "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
                "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
                "user_pref(\"toolkit.telemetry.enabled\", false);\n"
                "user_pref(\"app.update.enabled\", false);\n"
                "user_pref(\"network.captive-portal-service.enabled\", false);\n"
                "user_pref(\"network.connectivity-service.enabled\", false);\n"
                "user_pref(\"browser.safebrowsing.malware.enabled\", false);\n"
                "user_pref(\"browser.safebrowsing.phishing.enabled\", false);\n"
                "user_pref(\"extensions.update.enabled\", false);\n");
  // The test authority is trusted in this profile only.
  ASSERT_EQ(RunClient({certutil, "-N", "-d", "sql:" + profile.string(), "--empty-password"},
                      "certutil.out"),
            0)
      << ReadFile(root_ / "certutil.out.err");
  ASSERT_EQ(RunClient({certutil, "-A", "-n", "quenstral-test-ca", "-t", "CT,,", "-i",
                       (root_ / "ca.pem").string(), "-d", "sql:" + profile.string()},
                      "certutil.out"),
            0)
      << ReadFile(root_ / "certutil.out.err");
  int run = 0;
  for (const std::string& url :
       {HttpUrl("/page.html?firefox-http"), HttpsUrl("/page.html?firefox-https")}) {
    SCOPED_TRACE(url);
    const std::string output = "firefox-" + std::to_string(run) + ".out";
    const fs::path shot = root_ / ("firefox-" + std::to_string(run++) + ".png");
    const int code = RunClient({firefox, "--headless", "--no-remote", "--profile", profile.string(),
                                "--screenshot", shot.string(), url},
                               output, 120s);
    EXPECT_EQ(code, 0) << ReadFile(root_ / (output + ".err"));
    EXPECT_TRUE(fs::exists(shot));
    // The page's script reported from inside the browser what it found in the page.
    const std::string query = url.substr(url.find('?') + 1);
    // The origin logs a request once it has answered it, which may be after the browser left.
    const std::string beacon = std::string("GET /beacon-") + Checked + "-" + query + " ";
    EXPECT_TRUE(
        testing::WaitUntil([&] { return AccessLog().find(beacon) != std::string::npos; }, 10s))
        << AccessLog();
  }
}

}  // namespace
}  // namespace quenstral
