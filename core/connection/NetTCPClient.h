#pragma once

// The outgoing side of a TCP connection: where to connect, from where and within which
// times, and the connect itself.

#include <cstdint>
#include <string>

#include "core/connection/NetTCPConnection.h"
#include "system/NetGlobal.h"

namespace quenstral {

// The outgoing side of a TCP connection: host, port, local binding and timeouts, and
// ConnectToHost, which makes a default I/O handler (an owned TNetIOHandlerStack) when none is
// set. Settings are kept here and forwarded to the handler at once when one exists, and again
// when a handler is installed and at every connect.
//
// A failed connect leaves the client without a connection: its handler is closed, and a
// default handler is freed, so the client can be freed or connect again.
class TNetTCPClientCustom : public TNetTCPConnection {
 public:
  explicit TNetTCPClientCustom(TComponent* owner = nullptr);
  ~TNetTCPClientCustom() override;

  TNotifyEvent OnConnected;
  // Handed to the socket handler before each connect, which raises them around its bind.
  TNotifyEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;

  // ENetAlreadyConnected, ENetHostRequired or ENetPortRequired before anything else; then
  // the handler connects ("Resolving hostname ...", "Connecting to ..." from the handler,
  // "Connected." from the client) and OnConnected is raised.
  virtual void ConnectToHost();
  // Connects, reads everything until the peer closes, and always closes.
  virtual std::string ConnectAndReadAll();
  virtual TNetIOHandler* MakeDefaultHandler();

  // Installs the handler and pushes the client's settings into it.
  void SetIOHandler(TNetIOHandler* handler) override;

  const std::string& Host() const noexcept { return host_; }
  virtual void SetHost(const std::string& host);
  std::int32_t Port() const noexcept { return port_; }
  virtual void SetPort(std::int32_t port);
  TNetIPVersion IPVersion() const noexcept { return ip_version_; }
  virtual void SetIPVersion(TNetIPVersion version);
  // "host:port", handed to the handler before Host and Port at connect time.
  const std::string& Destination() const noexcept { return destination_; }
  void SetDestination(const std::string& destination) { destination_ = destination; }
  std::int32_t ConnectTimeout() const noexcept { return connect_timeout_; }
  void SetConnectTimeout(std::int32_t value);
  // The handler's value when there is a handler.
  std::int32_t ReadTimeout() const;
  void SetReadTimeout(std::int32_t value);
  const std::string& BoundIP() const noexcept { return bound_ip_; }
  void SetBoundIP(const std::string& value);
  std::int32_t BoundPort() const noexcept { return bound_port_; }
  void SetBoundPort(std::int32_t value);
  std::int32_t BoundPortFirst() const noexcept { return bound_port_first_; }
  void SetBoundPortFirst(std::int32_t value) noexcept { bound_port_first_ = value; }
  std::int32_t BoundPortLast() const noexcept { return bound_port_last_; }
  void SetBoundPortLast(std::int32_t value) noexcept { bound_port_last_ = value; }

 protected:
  virtual void DoConnected();

 private:
  void PushSocketSettings();

  std::string bound_ip_;
  std::int32_t bound_port_ = 0;
  std::int32_t bound_port_last_ = 0;
  std::int32_t bound_port_first_ = 0;
  std::int32_t connect_timeout_ = 0;
  std::string destination_;
  std::string host_;
  TNetIPVersion ip_version_ = Net_IPv4;
  std::int32_t port_ = 0;
  std::int32_t read_timeout_ = TimeoutDefault;
};

class TNetTCPClient : public TNetTCPClientCustom {
 public:
  explicit TNetTCPClient(TComponent* owner = nullptr);
  ~TNetTCPClient() override;
};

}  // namespace quenstral
