/*
 * Supplies the do-nothing base of the accepting handlers and the test that tells a resource
 * shortage from other socket errors.
 */
#include "core/server/NetServerIOHandler.h"

#include "core/connection/NetIOHandler.h"
#include "system/NetSocketLibrary.h"

namespace quenstral {

TNetServerIOHandler::TNetServerIOHandler(TComponent* owner) : TNetComponent(owner) {}

TNetServerIOHandler::~TNetServerIOHandler() = default;

std::unique_ptr<TNetIOHandler> TNetServerIOHandler::AcceptConnection(TNetSocketHandle*, TNetThread*,
                                                                     TNetYarn*) {
  return nullptr;
}

std::unique_ptr<TNetIOHandler> TNetServerIOHandler::MakeClientHandler() { return nullptr; }

bool IsResourceShortageCode(int code) noexcept {
  // The socket accept loop raises on these two codes; after others it polls again.
  return code == NetErrorTooManyFiles || code == NetErrorNoBufferSpace;
}

}  // namespace quenstral
