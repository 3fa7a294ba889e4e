/*
 * Holds the settings of an outgoing connection and opens it through an I/O handler. The setters
 * below store the value and pass it to a handler that is already installed; SetIOHandler and
 * ConnectToHost push the stored values again, so settings made before a handler exists are not
 * lost. ConnectToHost makes a handler on demand, opens it, attaches its intercept and then
 * announces the connection; when one of these steps fails it closes the handler.
 */
#include "core/connection/NetTCPClient.h"

#include "core/connection/NetIOHandlerStack.h"
#include "core/connection/NetIntercept.h"
#include "system/NetException.h"

namespace quenstral {

TNetTCPClientCustom::TNetTCPClientCustom(TComponent* owner) : TNetTCPConnection(owner) {}

TNetTCPClientCustom::~TNetTCPClientCustom() = default;

void TNetTCPClientCustom::SetIOHandler(TNetIOHandler* handler) {
  TNetTCPConnection::SetIOHandler(handler);
  if (!handler) return;
  handler->SetPort(port_);
  handler->SetHost(host_);
  handler->SetConnectTimeout(connect_timeout_);
  handler->SetReadTimeout(read_timeout_);
  PushSocketSettings();
}

void TNetTCPClientCustom::PushSocketSettings() {
  TNetIOHandlerSocket* socket = SocketView();
  // Null when the handler is not a socket handler; such a handler gets none of these settings.
  if (!socket) return;
  socket->SetBoundIP(bound_ip_);
  socket->SetBoundPort(bound_port_);
  socket->SetBoundPortFirst(bound_port_first_);
  socket->SetBoundPortLast(bound_port_last_);
  socket->SetIPVersion(ip_version_);
  // The bind events are plain members and the port range setters only store, so a change to them
  // reaches the handler at the next push.
  socket->OnBeforeBind = OnBeforeBind;
  socket->OnAfterBind = OnAfterBind;
}

void TNetTCPClientCustom::SetHost(const std::string& host) {
  host_ = host;
  if (IOHandler()) IOHandler()->SetHost(host);
}

void TNetTCPClientCustom::SetPort(std::int32_t port) {
  port_ = port;
  if (IOHandler()) IOHandler()->SetPort(port);
}

void TNetTCPClientCustom::SetIPVersion(TNetIPVersion version) {
  ip_version_ = version;
  if (SocketView()) SocketView()->SetIPVersion(version);
}

void TNetTCPClientCustom::SetConnectTimeout(std::int32_t value) {
  connect_timeout_ = value;
  if (IOHandler()) IOHandler()->SetConnectTimeout(value);
}

std::int32_t TNetTCPClientCustom::ReadTimeout() const {
  return IOHandler() ? IOHandler()->ReadTimeout() : read_timeout_;
}

void TNetTCPClientCustom::SetReadTimeout(std::int32_t value) {
  read_timeout_ = value;
  if (IOHandler()) IOHandler()->SetReadTimeout(value);
}

void TNetTCPClientCustom::SetBoundIP(const std::string& value) {
  bound_ip_ = value;
  if (SocketView()) SocketView()->SetBoundIP(value);
}

void TNetTCPClientCustom::SetBoundPort(std::int32_t value) {
  bound_port_ = value;
  if (SocketView()) SocketView()->SetBoundPort(value);
}

TNetIOHandler* TNetTCPClientCustom::MakeDefaultHandler() {
  TNetIOHandlerFactory factory = DefaultHandlerClass();
  if (!factory) factory = &TNetIOHandlerStack::Make;
  return factory(this);
}

void TNetTCPClientCustom::ConnectToHost() {
  if (IsConnected()) RaiseNew<ENetAlreadyConnected>();
  if (host_.empty()) RaiseNew<ENetHostRequired>();
  if (port_ == 0) RaiseNew<ENetPortRequired>();
  if (!IOHandler()) {
    TNetIOHandler* handler = MakeDefaultHandler();
    SetIOHandler(handler);
    handler->OnStatus = OnStatus;
    // Has to follow SetIOHandler, which marks the handler it installs as not owned.
    SetIOHandlerOwned(true);
  }
  TNetIOHandler* handler = IOHandler();
  try {
    if (!destination_.empty()) handler->SetDestination(destination_);
    handler->SetPort(port_);
    handler->SetHost(host_);
    handler->SetConnectTimeout(connect_timeout_);
    handler->SetReadTimeout(read_timeout_);
    PushSocketSettings();
    handler->OpenHandler();
    if (handler->Intercept()) handler->Intercept()->AttachConnection(this);
    ReportStatus(hsConnected, host_);
    // Still inside the try: an exception from an OnConnected handler counts as a failed connect
    // and closes the handler.
    DoConnected();
  } catch (...) {
    try {
      handler->CloseHandler();
    } catch (...) {  // the connect's own failure is the one reported
    }
    // Frees an owned handler, so the next connect makes a new one; a handler that is not owned
    // stays installed for another try.
    if (IOHandlerOwned()) SetIOHandler(nullptr);
    throw;
  }
}

std::string TNetTCPClientCustom::ConnectAndReadAll() {
  // Stays outside the try because a failed connect has already done its own cleanup.
  ConnectToHost();
  std::string text;
  try {
    text = IOHandler()->ReadUntilClose();
  } catch (...) {
    CloseConnection(true);
    throw;
  }
  CloseConnection(true);
  return text;
}

void TNetTCPClientCustom::DoConnected() {
  if (OnConnected) OnConnected(this);
}

TNetTCPClient::TNetTCPClient(TComponent* owner) : TNetTCPClientCustom(owner) {}

TNetTCPClient::~TNetTCPClient() = default;

}  // namespace quenstral
