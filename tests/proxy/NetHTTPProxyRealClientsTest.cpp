// Not on Windows: starts nginx and curl, Linux programs, as child processes of the suite.
// The proxy between real clients and a real origin server, all on loopback: nginx serves a
// page with a style sheet, a script and an image over HTTP and over HTTPS (a certificate
// authority and a server certificate made by openssl at run time), and curl, headless
// Chromium and headless Firefox fetch through the proxy started in this process. Everything
// the suite makes lives in a fresh folder under the build tree.

#include "proxy/NetHTTPProxyServer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system/NetSocketHandle.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Loopback.h"
#include "tests/support/ScriptedOrigin.h"
#include "tests/support/Signal.h"

namespace quenstral {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------- processes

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
        errors_(::open((output.string() + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)),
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
  testing::ChildProcess child_;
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
    testing::RawClient probe(port);
    return true;
  } catch (...) {
    return false;
  }
}

// ---------------------------------------------------------------- site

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
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = testing::PatternByte(static_cast<std::int64_t>(i));
    WriteFile(root_ / "www/big.bin", big);

    if (!MakeCertificates()) return;
    http_port_ = testing::UnusedLoopbackPort();
    https_port_ = testing::UnusedLoopbackPort();
    const std::string dir = root_.string();
    std::ostringstream conf;
    conf << "worker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/logs/error.log;\n"
         << "events { worker_connections 128; }\n"
         << "http {\n  access_log " << dir << "/logs/access.log;\n"
         << "  client_body_temp_path " << dir << "/tmp/body;\n  proxy_temp_path " << dir << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << dir << "/tmp/fastcgi;\n  uwsgi_temp_path " << dir << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << dir << "/tmp/scgi;\n"
         << "  types { text/html html; text/css css; application/javascript js; image/svg+xml svg;"
         << " application/octet-stream bin; }\n"
         << "  keepalive_timeout 60s;\n"
         << "  server {\n    listen 127.0.0.1:" << http_port_ << ";\n    root " << dir << "/www;\n"
         << "    location = /form { error_page 405 =200 /done.html; }\n  }\n"
         << "  server {\n    listen 127.0.0.1:" << https_port_ << " ssl;\n    root " << dir << "/www;\n"
         << "    ssl_certificate " << dir << "/server.pem;\n    ssl_certificate_key " << dir << "/server.key;\n  }\n"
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
        {openssl_, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=Quenstral Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
        {openssl_, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         dir + "/server.key", "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
        {openssl_, "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
         "-CAcreateserial", "-out", dir + "/server.pem", "-days", "2", "-extfile", dir + "/server.ext"},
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
    TNetSocketHandle* binding = testing::AddLoopbackBinding(*proxy_.Bindings());
    proxy_.SetActive(true);
    proxy_port_ = binding->Port();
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
    std::vector<std::string> args = {FindProgram("curl"), "-sS", "--max-time", "20", "-x", ProxyUrl()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  static std::string AccessLog() { return ReadFile(root_ / "logs/access.log"); }

  TNetHTTPProxyServer proxy_;
  int proxy_port_ = 0;

  static inline fs::path root_;
  static inline std::string nginx_;
  static inline std::string openssl_;
  static inline int http_port_ = 0;
  static inline int https_port_ = 0;
  static inline bool ready_ = false;
  static inline std::unique_ptr<Process> nginx_process_;
};

// ---------------------------------------------------------------- curl

TEST_F(RealClientsTest, CurlGetsPagesAndALargeFile) {
  ASSERT_EQ(RunClient(Curl({"-o", (root_ / "curl-page").string(), HttpUrl("/page.html")}), "curl.out"), 0)
      << ReadFile(root_ / "curl.out.err");
  EXPECT_EQ(ReadFile(root_ / "curl-page"), Page);
  ASSERT_EQ(RunClient(Curl({"-o", (root_ / "curl-big").string(), HttpUrl("/big.bin")}), "curl.out"), 0)
      << ReadFile(root_ / "curl.out.err");
  EXPECT_TRUE(ReadFile(root_ / "curl-big") == ReadFile(root_ / "www/big.bin"));
}

TEST_F(RealClientsTest, CurlPostsAFormThroughTheProxy) {
  ASSERT_EQ(RunClient(Curl({"--data-binary", "name=value&other=1", HttpUrl("/form")}), "curl-post.out"), 0)
      << ReadFile(root_ / "curl-post.out.err");
  EXPECT_EQ(ReadFile(root_ / "curl-post.out"), "form accepted\n");

  // The exact bytes curl's request leaves at the origin.
  testing::ScriptedOrigin origin;
  origin.SetScript({.answer = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nyes"});
  const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/submit?x=1";
  ASSERT_EQ(RunClient(Curl({"-H", "User-Agent: test", "--data-binary", "a=1&b=2", url}), "curl-post2.out"), 0)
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
    testing::ScriptedOrigin origin;
    origin.SetScript({.answer = "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nyes"});
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.Port()) + "/upload";
    std::vector<std::string> args = {"--expect100-timeout", "60", "--data-binary",
                                     "@" + (root_ / "www/big.bin").string(), url};
    if (chunked) args.insert(args.begin(), {"-H", "Transfer-Encoding: chunked"});
    ASSERT_EQ(RunClient(Curl(args), "curl-upload.out"), 0) << ReadFile(root_ / "curl-upload.out.err");
    EXPECT_EQ(ReadFile(root_ / "curl-upload.out"), "yes");
    ASSERT_TRUE(origin.WaitRequests(1));
    const std::string request = origin.Requests()[0];
    const std::string head = request.substr(0, request.find("\r\n\r\n") + 4);
    EXPECT_TRUE(head.starts_with("POST /upload HTTP/1.0\r\n")) << head;
    EXPECT_NE(head.find("\r\nExpect: 100-continue\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_TRUE(request.substr(head.size()) == body);
  }
}

TEST_F(RealClientsTest, CurlGetsAnHttpsPageThroughATunnel) {
  ASSERT_EQ(RunClient(Curl({"--proxytunnel", "--cacert", (root_ / "ca.pem").string(), HttpsUrl("/page.html")}),
                      "curl-https.out"),
            0)
      << ReadFile(root_ / "curl-https.out.err");
  EXPECT_EQ(ReadFile(root_ / "curl-https.out"), Page);
}

// nginx answers a revalidation with a 304 and keeps the connection open for a client that
// asked for keep-alive; the answer must still reach the client at once.
TEST_F(RealClientsTest, ARevalidationIsAnsweredAtOnce) {
  ASSERT_EQ(RunClient(Curl({"-D", "-", "-o", "/dev/null", HttpUrl("/style.css")}), "curl-head.out"), 0);
  const std::string head = ReadFile(root_ / "curl-head.out");
  const auto at = head.find("ETag: ");
  ASSERT_NE(at, std::string::npos) << head;
  const std::string etag = head.substr(at + 6, head.find('\r', at) - at - 6);
  ASSERT_EQ(RunClient(Curl({"-H", "If-None-Match: " + etag, "-H", "Connection: keep-alive", "-w", "%{http_code}",
                            "-o", "/dev/null", HttpUrl("/style.css")}),
                      "curl-304.out"),
            0)
      << ReadFile(root_ / "curl-304.out.err");
  EXPECT_EQ(ReadFile(root_ / "curl-304.out"), "304");
}

// ---------------------------------------------------------------- browsers

TEST_F(RealClientsTest, ChromiumLoadsAPageWithItsResourcesOverHttpAndHttps) {
  const std::string chromium = FindProgram("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  int run = 0;
  for (const std::string& url : {HttpUrl("/page.html?chromium-http"), HttpsUrl("/page.html?chromium-https")}) {
    SCOPED_TRACE(url);
    const fs::path profile = root_ / ("chromium-profile-" + std::to_string(run));
    const std::string output = "chromium-" + std::to_string(run++) + ".out";
    fs::create_directories(profile);
    const int code = RunClient({chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--user-data-dir=" + profile.string(),
                                "--proxy-server=" + ProxyUrl(), "--proxy-bypass-list=<-loopback>",
                                "--ignore-certificate-errors", "--dump-dom", url},
                               output, 90s);
    EXPECT_EQ(code, 0) << ReadFile(root_ / (output + ".err"));
    const std::string dom = ReadFile(root_ / output);
    // A page that did not load leaves no document; the browser's log then tells why.
    EXPECT_NE(dom.find("<title>Quenstral test page</title>"), std::string::npos)
        << dom << "\n" << ReadFile(root_ / (output + ".err"));
    EXPECT_NE(dom.find(std::string("<p id=\"result\">") + Checked + "</p>"), std::string::npos) << dom;
  }
}

TEST_F(RealClientsTest, FirefoxLoadsAPageWithItsResourcesOverHttpAndHttps) {
  const std::string firefox = FindProgram("firefox-esr");
  const std::string certutil = FindProgram("certutil");
  if (firefox.empty() || certutil.empty()) GTEST_SKIP() << "firefox-esr or certutil is not installed";
  const fs::path profile = root_ / "firefox-profile";
  fs::create_directories(profile);
  const std::string port = std::to_string(proxy_port_);
  WriteFile(profile / "user.js",
            "user_pref(\"network.proxy.type\", 1);\n"
            "user_pref(\"network.proxy.http\", \"127.0.0.1\");\n"
            "user_pref(\"network.proxy.http_port\", " + port + ");\n"
            "user_pref(\"network.proxy.ssl\", \"127.0.0.1\");\n"
            "user_pref(\"network.proxy.ssl_port\", " + port + ");\n"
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
  ASSERT_EQ(RunClient({certutil, "-N", "-d", "sql:" + profile.string(), "--empty-password"}, "certutil.out"), 0)
      << ReadFile(root_ / "certutil.out.err");
  ASSERT_EQ(RunClient({certutil, "-A", "-n", "quenstral-test-ca", "-t", "CT,,", "-i", (root_ / "ca.pem").string(),
                       "-d", "sql:" + profile.string()},
                      "certutil.out"),
            0)
      << ReadFile(root_ / "certutil.out.err");
  int run = 0;
  for (const std::string& url : {HttpUrl("/page.html?firefox-http"), HttpsUrl("/page.html?firefox-https")}) {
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
    EXPECT_TRUE(testing::WaitUntil([&] { return AccessLog().find(beacon) != std::string::npos; }, 10s))
        << AccessLog();
  }
}

}  // namespace
}  // namespace quenstral
