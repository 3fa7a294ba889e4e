/*
 * Maintains the ownership tree and the two-way links between components. Construction enters a
 * component in its owner's list; destruction first tells the linked components, then frees the
 * owned ones, then leaves the owner. Notices travel down the tree through Notification, which
 * hands them to the owned components in turn.
 */
#include "runtime/Component.h"

#include <algorithm>

#include "runtime/Exception.h"
#include "runtime/Text.h"

namespace quenstral {

namespace {

void Forget(std::vector<TComponent*>& list, TComponent* component) {
  list.erase(std::remove(list.begin(), list.end(), component), list.end());
}

}  // namespace

TComponent::TComponent(TComponent* owner) {
  if (owner) owner->InsertComponent(this);
}

TComponent::~TComponent() {
  destroying_ = true;
  // Tell every linked component first, while everything this one owns still exists.
  std::vector<TComponent*> links;
  // Swapping empties the member, so RemoveFreeNotification, run from the base Notification below,
  // cannot change the list this loop walks.
  links.swap(free_notifies_);
  for (TComponent* link : links) {
    Forget(link->free_notifies_, this);
    link->Notification(this, opRemove);
  }
  // The one place where owned components are freed: last made, first freed.
  while (!components_.empty()) {
    TComponent* component = components_.back();
    components_.pop_back();
    // Off the list and without an owner, the child does not call RemoveComponent on this one from
    // its destructor.
    component->owner_ = nullptr;
    delete component;
  }
  if (owner_) owner_->RemoveComponent(this);
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount()) {
    throw ERangeError("List index out of bounds (" + std::to_string(index) + ")");
  }
  return components_[static_cast<std::size_t>(index)];
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  // Unnamed components have an empty name, so without this test the first of them would match.
  if (name.empty()) return nullptr;
  for (TComponent* component : components_) {
    if (CompareTextNoCase(component->Name(), name) == 0) return component;
  }
  return nullptr;
}

void TComponent::FreeNotification(TComponent* other) {
  if (!other || other == this) return;
  if (std::find(free_notifies_.begin(), free_notifies_.end(), other) == free_notifies_.end()) {
    free_notifies_.push_back(other);
  }
  auto& theirs = other->free_notifies_;
  if (std::find(theirs.begin(), theirs.end(), this) == theirs.end()) theirs.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* other) {
  if (!other) return;
  Forget(free_notifies_, other);
  Forget(other->free_notifies_, this);
}

void TComponent::SetDesigning(bool value) noexcept {
  designing_ = value;
  for (TComponent* component : components_) component->SetDesigning(value);
}

void TComponent::Notification(TComponent* component, TOperation operation) {
  if (operation == opRemove && component) RemoveFreeNotification(component);
  // A copy: a component told here may free or make components of this owner.
  std::vector<TComponent*> owned = components_;
  for (TComponent* child : owned) {
    // Tested against the live list, since an earlier child's reaction may have freed this one and
    // left the copied pointer dangling.
    if (std::find(components_.begin(), components_.end(), child) != components_.end()) {
      child->Notification(component, operation);
    }
  }
}

void TComponent::InsertComponent(TComponent* component) {
  components_.push_back(component);
  component->owner_ = this;
  // Runs inside the TComponent constructor, so the new component's subclass part does not exist
  // yet when the notice arrives.
  Notification(component, opInsert);
}

void TComponent::RemoveComponent(TComponent* component) {
  Notification(component, opRemove);
  Forget(components_, component);
  component->owner_ = nullptr;
}

}  // namespace quenstral
