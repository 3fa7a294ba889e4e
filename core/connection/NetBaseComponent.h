#pragma once

// The root of the networking components, giving each class a construction step of its own
// that runs in class order.

#include "runtime/Component.h"

namespace quenstral {

// Root of the networking framework's components.
//
// Each class of the tree has a construction step that sets its defaults and makes its owned
// objects after the platform component is built. C++ does not dispatch virtual calls to a
// derived class while its base is being built, so each class runs its own step in its own
// constructor, after its base's step has run: the order of the steps is that of the classes.
class TNetInitializerComponent : public TComponent {
 public:
  explicit TNetInitializerComponent(TComponent* owner = nullptr);
  ~TNetInitializerComponent() override;
};

class TNetBaseComponent : public TNetInitializerComponent {
 public:
  explicit TNetBaseComponent(TComponent* owner = nullptr);
  ~TNetBaseComponent() override;
};

}  // namespace quenstral
