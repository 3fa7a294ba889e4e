#include "core/server/NetServerIOHandler.h"

#include "core/connection/NetIOHandler.h"

namespace quenstral {

namespace {

constexpr int kNetErrorTooManyFiles = 10024;
constexpr int kNetErrorNoBufferSpace = 10055;

}  // namespace

TNetServerIOHandler::TNetServerIOHandler(TComponent* owner) : TNetComponent(owner) {}

TNetServerIOHandler::~TNetServerIOHandler() = default;

std::unique_ptr<TNetIOHandler> TNetServerIOHandler::AcceptConnection(TNetSocketHandle*, TNetThread*,
                                                                     TNetYarn*) {
  return nullptr;
}

std::unique_ptr<TNetIOHandler> TNetServerIOHandler::MakeClientHandler() { return nullptr; }

bool IsResourceShortageCode(int code) noexcept {
  return code == kNetErrorTooManyFiles || code == kNetErrorNoBufferSpace;
}

}  // namespace quenstral
