#pragma once

#include <cstdint>
#include <string>

namespace quenstral {

class TNetIOHandler;
class TNetTCPConnection;

// The byte pumps of the proxy: an answer body from the origin server to the client, the two
// directions of a tunnel, and the end of a client connection whose input may still be coming.

// Header blocks are written in one send; bodies and tunnel bytes must not wait for the peer's
// delayed acknowledgement of them.
void SendWithoutDelay(TNetTCPConnection& connection);

// Moves the body bytes source already holds, at most length of them (all when length is -1),
// onto the end of text; answers how many were moved, which counts against a known length only.
std::int64_t TakeBufferedBody(TNetIOHandler& source, std::string& text, std::int64_t length);

// Copies length bytes (all until the peer closes when length is -1) as they arrive, in pieces
// of at most the source's receive buffer size. A source silent for its ReadTimeout fails with
// ENetReadTimeout; one closing before length bytes came, with ENetConnClosedGracefully.
void StreamBody(TNetIOHandler& source, TNetIOHandler& destination, std::int64_t length);

// One worker serves both directions of a tunnel: it waits on both sockets at once (wait
// milliseconds at a time) and forwards whatever arrived, in arrival order per direction. Ends
// when a side closes, after the other side's bytes already there went out, or when a side is
// closed here (a server stop), which also ends a wait in progress.
void RunTunnel(TNetIOHandler& clientIO, TNetIOHandler& targetIO, std::int32_t wait);

// How long, and for how many bytes, a client's further input is read and dropped before its
// connection closes.
inline constexpr std::int32_t RefusalDrainTime = 2000;
inline constexpr std::int64_t RefusalDrainBytes = 1024 * 1024;

// An answer has to reach the client before the connection ends: closing with input still
// unread makes the system reset the connection, and a client that sees the reset may lose the
// answer it had not read yet. So the sending side ends first (the client sees the answer
// complete), and what the client still sends is read and dropped until it closes, for a bounded
// time and count: a client that goes on sending gets its reset after all.
void DropInputBeforeClose(TNetIOHandler& io);

}  // namespace quenstral
