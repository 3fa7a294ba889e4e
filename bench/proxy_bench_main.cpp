// The proxy server alone, for the benchmark: starts the same TNetHTTPProxyServer the window
// runs, with the window's replies, on 127.0.0.1 and the port given as the only argument, and
// serves until SIGINT or SIGTERM. Prints "ready <port>" once it accepts connections.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "proxy/NetHTTPProxyServer.h"
#include "runtime/Memory.h"
#include "system/NetSocketHandle.h"

int main(int argc, char** argv) {
  using namespace quenstral;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "bad port: %s\n", argv[1]);
    return 2;
  }

  // As the window program does.
  KeepLargeBlocksForReuse();

  // Blocked before any thread starts, so that every thread inherits the mask and the signal
  // is taken here by sigwait only.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    TNetHTTPProxyServer proxy;
    proxy.Greeting()->SetCodeAndText("200", "");
    proxy.ExceptionReply()->SetCodeAndText("500", "Unknown Internal Error");
    proxy.HelpReply()->SetCodeAndText("100", "Help follows");
    proxy.MaxConnectionReply()->SetCodeAndText("300", "Too many connections. Try again later.");
    proxy.ReplyUnknownCommand()->SetCodeAndText("400", "");
    TNetSocketHandle* binding = proxy.Bindings()->AddBinding();
    binding->SetIP("127.0.0.1");
    binding->SetPort(port);
    proxy.SetActive(true);
    std::printf("ready %d\n", port);
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    proxy.SetActive(false);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
