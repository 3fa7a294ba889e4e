#pragma once

// The ownership tree of the program's parts: a component frees the components it owns and is
// told when a component it links to goes away.

#include <string>
#include <vector>

namespace quenstral {

class TComponent;

enum class TOperation { opInsert, opRemove };
using enum TOperation;

// A named part of an application that may own other components and link to components it
// does not own.
//
// Ownership: a component made with an owner is freed by that owner, when the owner is freed
// (last made, first freed). It may also be freed earlier by whoever made it; it then leaves
// its owner's list. Nothing else frees it.
// Links: a component that keeps a pointer to a component it does not own calls
// FreeNotification(other); when the other is destroyed, Notification(other, opRemove) is
// called on it, and it must forget the pointer there. The notice is also sent, through the
// owner, to every component with the same owner. A removal notice arrives while the removed
// component is being destroyed: compare its address, use nothing else of it.
// Loading: BeginLoading() puts the component into the loading state, in which stored
// properties are applied without their side effects; Loaded() ends it ("loading finished"),
// and subclasses override it to do what the stored properties ask for (calling the base
// first).
// Thread safety: none; components are made, linked and freed by one thread (the main one).
class TComponent {
 public:
  explicit TComponent(TComponent* owner = nullptr);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const noexcept { return owner_; }
  const std::string& Name() const noexcept { return name_; }
  virtual void SetName(const std::string& name) { name_ = name; }

  int ComponentCount() const noexcept { return static_cast<int>(components_.size()); }
  // Raises ERangeError for a bad index.
  TComponent* Components(int index) const;
  // The owned component with this name (ASCII case ignored), or nullptr.
  TComponent* FindComponent(const std::string& name) const;

  // Asks to be told (Notification(other, opRemove)) when other is destroyed. Both sides
  // remember the link, so it is forgotten whichever of the two goes first.
  void FreeNotification(TComponent* other);
  void RemoveFreeNotification(TComponent* other);

  bool Loading() const noexcept { return loading_; }
  bool Designing() const noexcept { return designing_; }
  bool Destroying() const noexcept { return destroying_; }
  void BeginLoading() noexcept { loading_ = true; }
  // Also for the components it owns.
  void SetDesigning(bool value) noexcept;
  // Loading finished. Base: leaves the loading state.
  virtual void Loaded() { loading_ = false; }

 protected:
  // A component was inserted into or is being removed from this one's list, or a linked
  // component is being destroyed. Base: forgets a destroyed link and passes the notice on to
  // every owned component.
  virtual void Notification(TComponent* component, TOperation operation);

 private:
  void InsertComponent(TComponent* component);
  void RemoveComponent(TComponent* component);

  TComponent* owner_ = nullptr;
  std::string name_;
  std::vector<TComponent*> components_;
  std::vector<TComponent*> free_notifies_;
  bool loading_ = false;
  bool designing_ = false;
  bool destroying_ = false;
};

}  // namespace quenstral
