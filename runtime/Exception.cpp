/*
 * Turns a failed check into an exception locating it by bare file name.
 */
#include "runtime/Exception.h"

namespace quenstral {

void AssertThat(bool condition, const char* unit, int line) {
  if (condition) return;
  std::string name(unit ? unit : "");
  // "a/b.cpp" becomes "b.cpp"; without a '/' it stays whole.
  if (auto slash = name.find_last_of('/'); slash != std::string::npos) name.erase(0, slash + 1);
  throw EAssertionFailed("Assertion failure (" + name + ", line " + std::to_string(line) + ")");
}

}  // namespace quenstral
