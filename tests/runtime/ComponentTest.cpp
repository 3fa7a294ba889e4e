/*
 * Checks how components own, name and notify one another, using two small subclasses that make the
 * base class's calls visible. One writes its destruction and the notices it receives into a log
 * shared by the test, so a single comparison covers both what happened and in which order. The
 * other keeps a wanted state apart from the effective one, to show the loading phase. Owned
 * components are made with plain new and left to their owner to free, unless a test deletes one
 * early.
 */
#include "runtime/Component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/Exception.h"

namespace quenstral {
namespace {

// Records its own destruction and every notice it receives in a shared log.
class Recorder : public TComponent {
 public:
  // The name is set only after the base constructor has run, so a notice sent from within that
  // constructor would carry an empty name.
  Recorder(TComponent* owner, std::string name, std::vector<std::string>& log)
      : TComponent(owner), log_(log) {
    SetName(name);
  }
  ~Recorder() override { log_.push_back("free " + Name()); }

  TComponent* linked = nullptr;  // a component made elsewhere

  void Link(TComponent* other) {
    linked = other;
    FreeNotification(other);
  }

 protected:
  void Notification(TComponent* component, TOperation operation) override {
    TComponent::Notification(component, operation);
    // During a deletion the Recorder destructor of component has already run, so only its
    // TComponent part may be used here, as Name() is.
    if (operation == opRemove && component == linked) {
      log_.push_back(Name() + " forgets " + component->Name());
      linked = nullptr;
    }
    if (operation == opInsert) log_.push_back(Name() + " got " + component->Name());
  }

 private:
  // Held by reference and written to by the destructor, so each test declares the log before its
  // components.
  std::vector<std::string>& log_;
};

// A component whose stored setting takes effect only when loading has finished.
class StoredActive : public TComponent {
 public:
  using TComponent::TComponent;
  void SetActive(bool value) {
    stored_ = value;
    if (!Loading()) active_ = value;
  }
  bool Active() const { return active_; }
  void Loaded() override {
    // The base call comes first because it ends the loading state; the stored value is applied
    // after that.
    TComponent::Loaded();
    if (stored_) active_ = true;
  }

 private:
  bool stored_ = false;
  bool active_ = false;
};

TEST(Component, OwnerFreesWhatItOwnsLastMadeFirst) {
  std::vector<std::string> log;
  auto* form = new Recorder(nullptr, "Form1", log);
  new Recorder(form, "Server1", log);
  auto* scheduler = new Recorder(form, "Scheduler1", log);
  auto* handler = new Recorder(form, "Handler1", log);
  EXPECT_EQ(form->ComponentCount(), 3);
  EXPECT_EQ(form->Components(1), scheduler);
  EXPECT_EQ(form->FindComponent("SCHEDULER1"), scheduler);
  EXPECT_EQ(form->FindComponent("Nothing"), nullptr);
  // With three components the valid indexes are 0 to 2, so 3 is the first one refused.
  EXPECT_THROW(form->Components(3), ERangeError);

  delete handler;  // freed early by its maker: it leaves its owner
  EXPECT_EQ(form->ComponentCount(), 2);
  EXPECT_EQ(form->FindComponent("Handler1"), nullptr);

  // Drops the insertion notices and Handler1's own entry, leaving only what deleting the form
  // adds.
  log.clear();
  delete form;
  // Form1 comes first because its destructor body logs before the base destructor frees the owned
  // components.
  EXPECT_EQ(log, (std::vector<std::string>{"free Form1", "free Scheduler1", "free Server1"}));
}

TEST(Component, OwnerHearsOfInsertion) {
  std::vector<std::string> log;
  Recorder form(nullptr, "Form1", log);
  new Recorder(&form, "", log);
  EXPECT_EQ(log, (std::vector<std::string>{"Form1 got "}));
}

TEST(Component, HolderOfALinkIsToldAndForgetsIt) {
  std::vector<std::string> log;
  Recorder form(nullptr, "Form1", log);
  auto* server = new Recorder(&form, "Server1", log);
  auto* outside = new Recorder(nullptr, "Outside", log);  // made elsewhere, other owner
  server->Link(outside);
  log.clear();
  delete outside;
  EXPECT_EQ(server->linked, nullptr);
  EXPECT_EQ(log, (std::vector<std::string>{"free Outside", "Server1 forgets Outside"}));
}

TEST(Component, LinkIsDroppedWhenTheHolderGoesFirst) {
  std::vector<std::string> log;
  auto* holder = new Recorder(nullptr, "Holder", log);
  Recorder target(nullptr, "Target", log);
  holder->Link(&target);
  delete holder;
  // Target must not tell the freed holder anything when it goes (AddressSanitizer would see).
  target.SetName("Target2");
}

TEST(Component, SiblingsHearOfRemovalThroughTheirOwner) {
  std::vector<std::string> log;
  Recorder form(nullptr, "Form1", log);
  auto* server = new Recorder(&form, "Server1", log);
  auto* scheduler = new Recorder(&form, "Scheduler1", log);
  // With no FreeNotification call, the common owner is the only tie between the two.
  server->linked = scheduler;  // a reference set without asking for notices
  delete scheduler;
  EXPECT_EQ(server->linked, nullptr);
}

TEST(Component, StoredSettingTakesEffectWhenLoadingHasFinished) {
  TComponent form;
  auto* server = new StoredActive(&form);
  server->BeginLoading();
  server->SetActive(true);
  EXPECT_TRUE(server->Loading());
  EXPECT_FALSE(server->Active());
  server->Loaded();
  EXPECT_FALSE(server->Loading());
  EXPECT_TRUE(server->Active());
}

TEST(Component, DesigningStateReachesOwnedComponents) {
  TComponent form;
  auto* child = new TComponent(&form);
  form.SetDesigning(true);
  EXPECT_TRUE(child->Designing());
  EXPECT_FALSE(form.Destroying());
}

}  // namespace
}  // namespace quenstral
