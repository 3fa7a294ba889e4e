// Feeds arbitrary lines into a header list and asks it for every line's name and value and
// for the values of a few names.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzLines.h"
#include "proxy/NetHeaderList.h"
#include "system/NetGlobal.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The casts keep bytes from 0x80 up above the blank; as a signed char they would be negative and
// count as blanks.
bool IsTrimmed(const std::string& text) {
  return text.empty() || (static_cast<unsigned char>(text.front()) > ' ' &&
                          static_cast<unsigned char>(text.back()) > ' ');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quenstral;
  const std::string text(reinterpret_cast<const char*>(data), size);

  TNetHeaderList list = fuzzing::LinesOf(text);

  // Runs one index past either end on purpose: -1 and Count() must give an empty value, and must
  // not reach list[i].
  for (int i = -1; i <= list.Count(); ++i) {
    const std::string value = list.ValueOfLine(i);
    Check(IsTrimmed(value));
    if (i < 0 || i >= list.Count()) {
      Check(value.empty());
      continue;
    }
    const std::string name = list.NameOfLine(i);
    Check(name.size() <= list[i].size());
    const int found = list.FindName(name);
    // An earlier line may carry the same name, so with two Host lines the second (i = 1) may find
    // 0, but no later line.
    Check(found >= 0 && found <= i);
    Check(SameTextNoCase(list.NameOfLine(found), name));
  }
  for (const char* name : {"Content-Length", "Host", "", " ", ":"}) {
    const int found = list.FindName(name);
    Check(found >= -1 && found < list.Count());
    // An absent name gives -1, whose value the loop above found empty, so ValueOf must be empty
    // too.
    Check(list.ValueOf(name) == list.ValueOfLine(found));
  }
  return 0;
}
