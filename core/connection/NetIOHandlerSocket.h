#pragma once

// The I/O handler part that owns and prepares a TCP socket: binding, options and the
// "host:port" destination, before the transport takes over.

#include <cstdint>
#include <memory>
#include <string>

#include "core/connection/NetIOHandler.h"
#include "system/NetGlobal.h"

namespace quenstral {

class TNetSocketHandle;

// An I/O handler over one TCP socket. Owns the socket handle (made by the first OpenHandler
// and reused by later ones, which close any socket it still holds), binds and configures the
// socket before a connect, and reads and writes its destination as "host:port". The transport
// operations themselves are TNetIOHandlerStack's.
//
// Thread safety: worked by the thread that serves the connection; CloseHandler may come from
// another thread and closes the socket under a blocked reader.
class TNetIOHandlerSocket : public TNetIOHandler {
 public:
  explicit TNetIOHandlerSocket(TComponent* owner = nullptr);
  ~TNetIOHandlerSocket() override;

  void OpenHandler() override;
  void CloseHandler() override;
  bool IsConnected() override;

  // Host alone, or "host:port" when Port is set and differs from DefaultPort.
  std::string Destination() const override;
  // Splits at the last ":" (so an IPv6 address keeps its colons); a port text that is not a
  // number gives DefaultPort. A text without ":" changes nothing.
  void SetDestination(const std::string& destination) override;

  // The socket handle exists and holds an open socket.
  bool HasSocket() const;
  TNetSocketHandle* SocketHandle() const noexcept { return socket_handle_.get(); }

  TNotifyEvent OnSocketCreated;
  TNotifyEvent OnBeforeBind;
  TNotifyEvent OnAfterBind;

  const std::string& BoundIP() const noexcept { return bound_ip_; }
  void SetBoundIP(const std::string& value) { bound_ip_ = value; }
  std::int32_t BoundPort() const noexcept { return bound_port_; }
  void SetBoundPort(std::int32_t value) noexcept { bound_port_ = value; }
  std::int32_t BoundPortFirst() const noexcept { return bound_port_first_; }
  void SetBoundPortFirst(std::int32_t value) noexcept { bound_port_first_ = value; }
  std::int32_t BoundPortLast() const noexcept { return bound_port_last_; }
  void SetBoundPortLast(std::int32_t value) noexcept { bound_port_last_ = value; }
  std::int32_t DefaultPort() const noexcept { return default_port_; }
  void SetDefaultPort(std::int32_t value) noexcept { default_port_ = value; }
  TNetIPVersion IPVersion() const noexcept { return ip_version_; }
  void SetIPVersion(TNetIPVersion value) noexcept { ip_version_ = value; }
  bool UseNagle() const noexcept { return use_nagle_; }
  // Applied at once to an open socket.
  void SetUseNagle(bool value);

 protected:
  // Creates, binds and configures the socket; run by OpenHandler when Host and Port are set.
  virtual void ConnectSocket();
  virtual void DoBeforeBind();
  virtual void DoAfterBind();
  virtual void DoSocketCreated();

 private:
  void ApplyNagle();

  std::unique_ptr<TNetSocketHandle> socket_handle_;
  std::string bound_ip_;
  std::int32_t bound_port_ = 0;
  std::int32_t bound_port_last_ = 0;
  std::int32_t bound_port_first_ = 0;
  std::int32_t default_port_ = 0;
  bool use_nagle_ = true;
  TNetIPVersion ip_version_ = Net_IPv4;
};

}  // namespace quenstral
