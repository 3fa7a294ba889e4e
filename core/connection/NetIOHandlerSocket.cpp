#include "core/connection/NetIOHandlerSocket.h"

#include "system/NetSocketHandle.h"
#include "system/NetStack.h"

namespace quenstral {

TNetIOHandlerSocket::TNetIOHandlerSocket(TComponent* owner) : TNetIOHandler(owner) {}

TNetIOHandlerSocket::~TNetIOHandlerSocket() {
  // The socket is closed here; the base destructor ends the rest of the connection state once.
  try {
    if (socket_handle_) socket_handle_->ReleaseSocket();
  } catch (...) {  // a destructor never throws
  }
}

bool TNetIOHandlerSocket::HasSocket() const {
  return socket_handle_ && socket_handle_->SocketAllocated();
}

void TNetIOHandlerSocket::OpenHandler() {
  TNetIOHandler::OpenHandler();
  if (socket_handle_) {
    // A socket still held (a connect that failed without a close, say) is closed before the
    // binding is forgotten: forgetting alone would leak its descriptor.
    socket_handle_->ReleaseSocket();
    socket_handle_->ResetBinding(true);
  } else {
    socket_handle_ = std::make_unique<TNetSocketHandle>(nullptr);
  }
  socket_handle_->SetClientPortMin(bound_port_first_);
  socket_handle_->SetClientPortMax(bound_port_last_);
  if (!Host().empty() && Port() > 0) ConnectSocket();
}

void TNetIOHandlerSocket::CloseHandler() {
  if (socket_handle_) socket_handle_->ReleaseSocket();
  TNetIOHandler::CloseHandler();
}

bool TNetIOHandlerSocket::IsConnected() {
  if (HasSocket() && TNetIOHandler::IsConnected()) return true;
  return PendingInput() && PendingInput()->Available() > 0;
}

std::string TNetIOHandlerSocket::Destination() const {
  if (Port() > 0 && Port() != default_port_) return Host() + ":" + std::to_string(Port());
  return Host();
}

void TNetIOHandlerSocket::SetDestination(const std::string& destination) {
  // The last colon, so that an IPv6 address without brackets splits at its port.
  const TNetHostAndPort hostAndPort = SplitHostAndPort(destination, true);
  if (!hostAndPort.HasColon && !hostAndPort.Bracketed) return;
  SetHost(hostAndPort.Host);
  SetPort(IntOrDefault(Trim(std::string_view(hostAndPort.Port).substr(0, 255)), default_port_));
}

void TNetIOHandlerSocket::SetUseNagle(bool value) {
  if (value == use_nagle_) return;
  use_nagle_ = value;
  if (HasSocket()) ApplyNagle();
}

void TNetIOHandlerSocket::ApplyNagle() {
  socket_handle_->SetOption(NetProtocolTCP, NetOptionTCPNoDelay, use_nagle_ ? 0 : 1);
}

void TNetIOHandlerSocket::ConnectSocket() {
  DoBeforeBind();
  socket_handle_->SetIPVersion(ip_version_);
  socket_handle_->OpenSocket(NetSockStream, NetProtocolIP);
  DoSocketCreated();
  if (!bound_ip_.empty()) socket_handle_->SetIP(bound_ip_);
  socket_handle_->SetPort(bound_port_);
  socket_handle_->SetClientPortMin(bound_port_first_);
  socket_handle_->SetClientPortMax(bound_port_last_);
  // Nothing to bind to (any address, any port, no range): the connect picks the local address
  // and port itself. A bind to port 0 first would cost two system calls per connection and take
  // a port no other connection may share, whatever its destination, so that a busy proxy's
  // outbound connections (and those left closing) would run out of ports sooner.
  const bool portRange = bound_port_first_ != 0 && bound_port_last_ != 0;
  if (!bound_ip_.empty() || bound_port_ != 0 || portRange) socket_handle_->BindLocal();
  // A new socket starts with Nagle's algorithm on; only a socket-created handler may have
  // changed that.
  if (!use_nagle_ || OnSocketCreated) ApplyNagle();
  DoAfterBind();
}

void TNetIOHandlerSocket::DoBeforeBind() {
  if (OnBeforeBind) OnBeforeBind(this);
}

void TNetIOHandlerSocket::DoAfterBind() {
  if (OnAfterBind) OnAfterBind(this);
}

void TNetIOHandlerSocket::DoSocketCreated() {
  if (OnSocketCreated) OnSocketCreated(this);
}

}  // namespace quenstral
