/*
 * Declares the tree of networking errors below ENetException, largely as one-line classes made by
 * the macros of NetExceptionCore.h. A class declared with a text uses it when it is made without
 * an argument, as RaiseNew<E>() does; a message passed in replaces that text completely. Classes
 * declared without a text have an empty message by default. The hand-written classes also carry a
 * code that a handler can read back without parsing the message. The base given to a class decides
 * which handlers catch it, so moving a class in the tree changes error handling elsewhere.
 */
#pragma once

// Every networking error class with its fixed message, in one place, so that call sites raise a
// class and never spell out its text.

#include <cstdint>
#include <string>

#include "system/NetExceptionCore.h"

namespace quenstral {

// BytesToText raises this with its default text when the start index lies outside the array.
QUENSTRAL_NET_ERROR_TEXT(ENetRangeException, ENetException, "Index out of bounds.");

// Base of the binding, sending and IP version errors below. It carries no error code and is a
// separate branch from ENetSocketError, so a handler for one does not catch the other.
QUENSTRAL_NET_ERROR(ENetSocketHandleError, ENetException);
QUENSTRAL_NET_ERROR_TEXT(ENetPackageSizeTooBig, ENetSocketHandleError, "Package Size Too Big.");
QUENSTRAL_NET_ERROR_TEXT(ENetNotAllBytesSent, ENetSocketHandleError, "Not all bytes sent.");
QUENSTRAL_NET_ERROR_TEXT(ENetCouldNotBindSocket, ENetSocketHandleError,
                         "Could not bind socket. Address and port are already in use.");
// The message contains the two port numbers, so there is no default text and the raising code
// passes the finished message.
QUENSTRAL_NET_ERROR(ENetCanNotBindPortInRange,
                    ENetSocketHandleError);  // "Can not bind in port range (%d - %d)"
QUENSTRAL_NET_ERROR(ENetInvalidPortRange, ENetSocketHandleError);  // "Invalid Port Range (%d - %d)"
QUENSTRAL_NET_ERROR_TEXT(ENetCannotSetIPVersionWhenConnected, ENetSocketHandleError,
                         "Cannot change IPVersion when connected");

// IPv6TextToWords raises this with the refused text at the front of the message.
QUENSTRAL_NET_ERROR(ENetInvalidIPv6Address, ENetException);  // "%s is not a valid IPv6 address"

// The socket library could not be started, or one of its functions could not be called.
class ENetWinsockStubError : public ENetException {
 public:
  // Made from a message alone, the error keeps code 0, and both the system text and the failure
  // title stay empty.
  explicit ENetWinsockStubError(std::string message = {}) : ENetException(std::move(message)) {}
  // Message: the title, then ": " and the system's text for the code when the code is not 0.
  ENetWinsockStubError(const std::string& title, std::uint32_t systemErrorCode);

  // 0 means that no system code was given; the message then has no system text appended.
  std::uint32_t SystemErrorCode() const noexcept { return system_error_code_; }
  // Empty when the code is 0, because the text is looked up only for other codes.
  const std::string& SystemErrorText() const noexcept { return system_error_text_; }
  // The title as it was passed in, without the system's text that the message may have after it.
  const std::string& FailureTitle() const noexcept { return failure_title_; }

 private:
  std::uint32_t system_error_code_ = 0;
  std::string system_error_text_;
  std::string failure_title_;
};

// A failed socket call, with the socket library's error code. Message "Socket Error # %d\r\n%s".
class ENetSocketError : public ENetException {
 public:
  // Leaves ErrorCode() at 0, so a handler that decides by code sees no particular failure.
  explicit ENetSocketError(std::string message = {}) : ENetException(std::move(message)) {}
  // The code is stored beside the message and not written into it; a message that shows the number
  // must already contain it.
  ENetSocketError(std::int32_t errorCode, std::string message)
      : ENetException(std::move(message)), error_code_(errorCode) {}
  std::int32_t ErrorCode() const noexcept { return error_code_; }

 private:
  std::int32_t error_code_ = 0;
};

// Inherits both constructors and so keeps the error code. Handlers for ENetSocketError catch it
// too, so a handler for this class must stand before theirs.
class ENetNotASocket : public ENetSocketError {
 public:
  using ENetSocketError::ENetSocketError;
};

// Base of the errors about the socket library as a whole: its start, its set size and the address
// families it supports.
QUENSTRAL_NET_ERROR(ENetStackError, ENetException);
QUENSTRAL_NET_ERROR_TEXT(ENetStackInitializationFailed, ENetStackError,
                         "Winsock Initialization Error.");
QUENSTRAL_NET_ERROR_TEXT(ENetStackSetSizeExceeded, ENetStackError, "Set Size Exceeded.");
QUENSTRAL_NET_ERROR_TEXT(ENetIPVersionUnsupported, ENetStackError,
                         "The requested IPVersion / Address family is not supported.");

QUENSTRAL_NET_ERROR(ENetInvalidServiceName, ENetException);  // "%s is not a valid service."
QUENSTRAL_NET_ERROR_TEXT(ENetIPv6Unavailable, ENetException, "IPv6 unavailable");

// Base of the thread errors. It is unrelated to EThreadError, which derives from Exception
// directly and is not caught as an ENetException.
QUENSTRAL_NET_ERROR(ENetThreadException, ENetException);
QUENSTRAL_NET_ERROR_TEXT(ENetThreadTerminateAndWaitFor, ENetThreadException,
                         "Cannot call TerminateAndWaitFor on FreeAndTerminate threads");

QUENSTRAL_NET_ERROR(ENetReplyError, ENetException);

// An unwanted reply turned into an error: the reply's text, with its numeric code.
class ENetReplyRFCError : public ENetReplyError {
 public:
  // Leaves ReplyCode() at 0, which marks an error made without a numeric reply.
  explicit ENetReplyRFCError(std::string message = {}) : ENetReplyError(std::move(message)) {}
  // Only the text goes to the base class; the code is kept apart, so a handler can choose by
  // number whatever the wording of the reply.
  ENetReplyRFCError(std::int32_t replyCode, std::string message)
      : ENetReplyError(std::move(message)), reply_code_(replyCode) {}
  std::int32_t ReplyCode() const noexcept { return reply_code_; }

 private:
  std::int32_t reply_code_ = 0;
};

// "Not enough data in buffer." followed by " (requested/available)".
QUENSTRAL_NET_ERROR_TEXT(ENetNotEnoughDataInBuffer, ENetException, "Not enough data in buffer.");
QUENSTRAL_NET_ERROR_TEXT(ENetTooMuchDataInBuffer, ENetException, "Too much data in buffer.");
QUENSTRAL_NET_ERROR(ENetInterceptCircularLink, ENetException);
QUENSTRAL_NET_ERROR_TEXT(ENetAlreadyConnected, ENetException, "Already connected.");
// Derives from ENetException directly, not from ENetSilentException, so a handler for the orderly
// end of a connection does not catch it.
QUENSTRAL_NET_ERROR_TEXT(ENetClosedSocket, ENetException, "Disconnected.");
// Has no base in common with ENetConnectTimeout below ENetException; code that treats both
// timeouts alike must name both.
QUENSTRAL_NET_ERROR_TEXT(ENetReadTimeout, ENetException, "Read Timeout");
QUENSTRAL_NET_ERROR_TEXT(ENetReadLnMaxLineLengthExceeded, ENetException,
                         "Max line length exceeded.");
QUENSTRAL_NET_ERROR(ENetPortRequired, ENetException);
QUENSTRAL_NET_ERROR(ENetHostRequired, ENetException);

// Base of the three errors that follow. ENetNotConnected and ENetAlreadyConnected are not among
// them.
QUENSTRAL_NET_ERROR(ENetTCPConnectionError, ENetException);
QUENSTRAL_NET_ERROR_TEXT(ENetObjectTypeNotSupported, ENetTCPConnectionError,
                         "Object type not supported.");
QUENSTRAL_NET_ERROR_TEXT(ENetNoDataToRead, ENetTCPConnectionError, "No data to read.");
QUENSTRAL_NET_ERROR(ENetFileNotFound, ENetTCPConnectionError);  // "File \"%s\" not found"

QUENSTRAL_NET_ERROR_TEXT(ENetNotConnected, ENetException, "Not connected.");
QUENSTRAL_NET_ERROR_TEXT(ENetConnectTimeout, ENetException, "Connect timed out.");
// Not the base of ENetConnectTimeout, in spite of the similar name: a handler for this class
// misses a timeout.
QUENSTRAL_NET_ERROR(ENetConnectException, ENetException);

QUENSTRAL_NET_ERROR(ENetSchedulerException, ENetException);
QUENSTRAL_NET_ERROR_TEXT(ENetSchedulerMaxThreadsExceeded, ENetSchedulerException,
                         "The maximum number of threads for this scheduler is exceeded.");

QUENSTRAL_NET_ERROR_TEXT(ENetMaxCaptureLineExceeded, ENetException,
                         "Maximum number of line allowed exceeded");

// Base of the I/O handler errors; both this class and the one below need a message from the
// raising code.
QUENSTRAL_NET_ERROR(ENetIoHandler, ENetException);
QUENSTRAL_NET_ERROR(ENetIoHandlerRequiresLargeStream, ENetIoHandler);

QUENSTRAL_NET_ERROR(ENetTCPServerError, ENetException);
QUENSTRAL_NET_ERROR_TEXT(ENetTCPNoOnExecute, ENetTCPServerError,
                         "You must have an OnExecute event.");

// Errors of the SOCKS client and transparent proxy, which the proxy itself never raises.
QUENSTRAL_NET_ERROR_TEXT(ENetTransparentProxyCantBind, ENetException,
                         "Transparent proxy cannot bind.");
QUENSTRAL_NET_ERROR(ENetTransparentProxyCircularLink, ENetException);
QUENSTRAL_NET_ERROR_TEXT(ENetTransparentProxyUDPNotSupported, ENetException,
                         "UDP Not supported by this proxy.");
// Stands outside the ENetSocksError branch, so a handler for SOCKS errors does not catch it.
QUENSTRAL_NET_ERROR_TEXT(ENetSocksUDPNotSupportedBySOCKSVersion, ENetException,
                         "UDP is not support in this SOCKS version.");
// Base of the SOCKS errors below, which give each kind of refusal its own class so that handlers
// need not compare texts.
QUENSTRAL_NET_ERROR(ENetSocksError, ENetException);
QUENSTRAL_NET_ERROR_TEXT(ENetSocksRequestFailed, ENetSocksError, "Request rejected or failed.");
QUENSTRAL_NET_ERROR_TEXT(ENetSocksRequestServerFailed, ENetSocksError,
                         "Request rejected because SOCKS server cannot connect.");
QUENSTRAL_NET_ERROR_TEXT(
    ENetSocksRequestIdentFailed, ENetSocksError,
    "Request rejected because the client program and identd report different user-ids.");
QUENSTRAL_NET_ERROR_TEXT(ENetSocksUnknownError, ENetSocksError, "Unknown socks error.");
QUENSTRAL_NET_ERROR_TEXT(ENetSocksServerRespondError, ENetSocksError,
                         "Socks server did not respond.");
QUENSTRAL_NET_ERROR_TEXT(ENetSocksAuthMethodError, ENetSocksError,
                         "Invalid socks authentication method.");
QUENSTRAL_NET_ERROR_TEXT(ENetSocksAuthError, ENetSocksError,
                         "Authentication error to socks server.");
QUENSTRAL_NET_ERROR_TEXT(ENetSocksServerGeneralError, ENetSocksError,
                         "General SOCKS server failure.");
QUENSTRAL_NET_ERROR_TEXT(ENetSocksServerPermissionError, ENetSocksError,
                         "Connection not allowed by ruleset.");
QUENSTRAL_NET_ERROR_TEXT(ENetSocksServerNetUnreachableError, ENetSocksError,
                         "Network unreachable.");
QUENSTRAL_NET_ERROR_TEXT(ENetSocksServerHostUnreachableError, ENetSocksError, "Host unreachable.");
QUENSTRAL_NET_ERROR_TEXT(ENetSocksServerConnectionRefusedError, ENetSocksError,
                         "Connection refused.");
QUENSTRAL_NET_ERROR_TEXT(ENetSocksServerTTLExpiredError, ENetSocksError, "TTL expired.");
QUENSTRAL_NET_ERROR_TEXT(ENetSocksServerCommandError, ENetSocksError, "Command not supported.");
QUENSTRAL_NET_ERROR_TEXT(ENetSocksServerAddressError, ENetSocksError,
                         "Address type not supported.");

}  // namespace quenstral
