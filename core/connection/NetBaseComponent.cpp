/*
 * Defines the constructors and destructors of the two root component classes; each constructor
 * only passes the owner up.
 */
#include "core/connection/NetBaseComponent.h"

namespace quenstral {

TNetInitializerComponent::TNetInitializerComponent(TComponent* owner) : TComponent(owner) {}
TNetInitializerComponent::~TNetInitializerComponent() = default;

TNetBaseComponent::TNetBaseComponent(TComponent* owner) : TNetInitializerComponent(owner) {}
TNetBaseComponent::~TNetBaseComponent() = default;

}  // namespace quenstral
