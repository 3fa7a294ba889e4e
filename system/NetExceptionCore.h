#pragma once

// The root of the networking errors and the means to declare and raise them; the classes
// themselves are in NetException.h.

#include <string>

#include "runtime/Exception.h"

namespace quenstral {

// Root of the networking errors. Each class can be made from a message alone; classes with a
// fixed message default to it.
class ENetException : public Exception {
 public:
  using Exception::Exception;
};

// Declares an error class deriving from a base, optionally with its fixed default message.
#define QUENSTRAL_NET_ERROR(Name, Base)                                   \
  class Name : public Base {                                              \
   public:                                                                \
    explicit Name(std::string message = {}) : Base(std::move(message)) {} \
  }
#define QUENSTRAL_NET_ERROR_TEXT(Name, Base, Text)                          \
  class Name : public Base {                                                \
   public:                                                                  \
    explicit Name(std::string message = Text) : Base(std::move(message)) {} \
  }

// Base of the orderly-end signal; handled like any other error.
QUENSTRAL_NET_ERROR(ENetSilentException, ENetException);
// The peer has closed the connection, or the socket is gone.
QUENSTRAL_NET_ERROR_TEXT(ENetConnClosedGracefully, ENetSilentException,
                         "Connection Closed Gracefully.");

// Raise helpers: each raises exactly the class it is given, with the message unchanged.
template <class E>
[[noreturn]] void RaiseNew(const std::string& message) {
  throw E(message);
}

// Raises the class with its own default message, so that a fixed text lives in its class only.
template <class E>
[[noreturn]] void RaiseNew() {
  throw E();
}

template <class E>
void RaiseIfTrue(bool condition, const std::string& message) {
  if (condition) RaiseNew<E>(message);
}

template <class E>
void RaiseIfFalse(bool condition, const std::string& message) {
  if (!condition) RaiseNew<E>(message);
}

template <class E, class P>
void RaiseIfSet(const P& reference, const std::string& message) {
  if (reference) RaiseNew<E>(message);
}

template <class E, class P>
void RaiseIfUnset(const P& reference, const std::string& message) {
  if (!reference) RaiseNew<E>(message);
}

template <class E, class V>
void RaiseIfOutOfRange(V value, V minimum, V maximum, const std::string& message) {
  if (value < minimum || value > maximum) RaiseNew<E>(message);
}

}  // namespace quenstral
