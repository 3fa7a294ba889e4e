#pragma once

// The root of every error the program raises itself, and the general errors that any layer
// may raise (abort, conversion, range, assertion, operating system).

#include <exception>
#include <string>

namespace quenstral {

// Root of the common error hierarchy: every error the system raises itself derives from it
// and carries a fixed message, given by what().
class Exception : public std::exception {
 public:
  explicit Exception(std::string message = {}) : message_(std::move(message)) {}
  ~Exception() override = default;

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  void SetMessage(std::string message) { message_ = std::move(message); }

 private:
  std::string message_;
};

// The silent abort: leaves a step early; never reported to the user.
class EAbort : public Exception {
 public:
  using Exception::Exception;
};

// A text that is not a number of the wanted form.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

// An index outside a list or array.
class ERangeError : public Exception {
 public:
  using Exception::Exception;
};

// An index outside a string list ("List index out of bounds (%d)").
class EStringListError : public Exception {
 public:
  using Exception::Exception;
};

// A wrong call that only a programming error can cause.
class EAssertionFailed : public Exception {
 public:
  using Exception::Exception;
};

// Raises EAssertionFailed "Assertion failure (unit, line n)" when the condition is false.
void AssertThat(bool condition, const char* unit, int line);

#define QUENSTRAL_ASSERT(condition) \
  ::quenstral::AssertThat(static_cast<bool>(condition), __FILE__, __LINE__)

// An operating-system failure outside the hierarchy (such as a refused thread) turned into an
// error of the hierarchy, keeping its message.
class EOSError : public Exception {
 public:
  EOSError(std::string message, int code) : Exception(std::move(message)), code_(code) {}
  int ErrorCode() const noexcept { return code_; }

 private:
  int code_;
};

}  // namespace quenstral
