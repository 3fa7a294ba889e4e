// Reads every input twice, as the proxy frames it and as an independent HTTP/1.x parser does:
// as a request, or as an origin's answer when it begins as a status line does. The readings
// must agree (both refuse, or both read the same method or status, target, header lines, body
// and end), or the input must belong to a known class (fuzz/FramingDifferential.cpp lists
// them with their reasons); anything else is a fault and aborts. At exit the run's figures go
// to stderr: "differential inputs N", "differential agree N", "differential class <name> N".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/FramingDifferential.h"

namespace {

using namespace quenstral::differential;

struct TFigures {
  ~TFigures() {
    std::fprintf(stderr, "differential inputs %llu\n", Inputs);
    std::fprintf(stderr, "differential agree %llu\n", Agreements);
    for (const TKnownClass* known : KnownClasses()) {
      std::fprintf(stderr, "differential class %s %llu\n", known->Name, Classes[known->Name]);
    }
  }
  unsigned long long Inputs = 0;
  unsigned long long Agreements = 0;
  std::map<std::string, unsigned long long> Classes;
};

TFigures figures;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const TVerdict verdict = Compare(bytes);
  ++figures.Inputs;
  if (verdict.Agree) {
    ++figures.Agreements;
  } else if (verdict.Class != nullptr) {
    ++figures.Classes[verdict.Class->Name];
  } else {
    std::fprintf(stderr, "FramingDifferentialFuzz: the readings differ (%s) for %s\n",
                 verdict.Difference.c_str(), Printable(bytes).c_str());
    std::abort();
  }
  return 0;
}
