#include "runtime/Stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace quenstral {
namespace {

// A position before the start is outside the stream for reads as for writes: nothing moves
// and the position stays where it was put.
TEST(MemoryStream, ReadsAndWritesBeforeTheStartMoveNothing) {
  TMemoryStream stream;
  stream.WriteBuffer("abcdefgh", 8);
  for (const std::int64_t position : {-1, -4, -8, -100}) {
    stream.SetPosition(position);
    char buffer[8] = {};
    EXPECT_EQ(stream.Read(buffer, 4), 0) << position;
    EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0')) << position;
    EXPECT_THROW(stream.ReadBuffer(buffer, 4), EReadError) << position;
    EXPECT_EQ(stream.Write("zz", 2), 0) << position;
    EXPECT_EQ(stream.Position(), position);
  }
  EXPECT_EQ(stream.ToString(), "abcdefgh");
  stream.Seek(-2, TSeekOrigin::soEnd);
  char tail[4] = {};
  EXPECT_EQ(stream.Read(tail, 4), 2);
  EXPECT_EQ(std::string(tail, 2), "gh");
}

}  // namespace
}  // namespace quenstral
