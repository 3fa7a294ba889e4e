/*
 * Drives the toolkit's forms and controls through the real Qt widgets behind them. Most tests have
 * the application create a form, act on it by clicks, timers, queued calls or tips, and then
 * compare the toolkit's state with the widget's. Errors that leave a handler end up in boxes_,
 * which the tests read in place of a visible message box. The small form and component classes
 * here build themselves inside ReadDescription, so that the loading phase can be observed from
 * within.
 */
#include "toolkit/Forms.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/Exception.h"
#include "tests/support/RecordingApplication.h"
#include "tests/support/ShownTip.h"
#include "toolkit/ExtCtrls.h"
#include "toolkit/StdCtrls.h"

namespace quenstral {
namespace {

// An application on the offscreen platform whose message boxes are recorded, not shown.
class ToolkitTest : public testing::TRecordingApplicationTest {
 protected:
  ToolkitTest() : TRecordingApplicationTest("ToolkitTest") {}
};

// The last character decides, by its place relative to "." (0x2E): "!" (0x21), the space (0x20)
// and "-" (0x2D) lie below it, "/" (0x2F) above. In UTF-8 the Japanese case ends in the byte 0x86,
// which is negative where char is signed, so a plain signed comparison would wrongly leave the
// stop off.
TEST(ErrorBoxTextTest, AddsAFullStopOnlyAfterACharacterAboveIt) {
  struct Case {
    const char* message;
    const char* shown;
  } cases[] = {
      {"Could not bind socket. Address and port are already in use.",
       "Could not bind socket. Address and port are already in use."},
      {"Connection Closed Gracefully", "Connection Closed Gracefully."},
      {"Port 8080", "Port 8080."},
      {"path/", "path/."},  // "/" follows "." in the code table
      {"Stop!", "Stop!"},
      {"trailing space ", "trailing space "},
      {"dash-", "dash-"},  // "-" precedes "."
      {"", ""},
      {"終了", "終了."},  // a non-ASCII last character is above "."
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorBoxText(c.message), c.shown) << c.message;
}

// A form with a single button. It throws nothing itself: a test that wants an error assigns a
// throwing handler after creation.
class TThrowingForm : public TForm {
 public:
  explicit TThrowingForm(TComponent* owner) : TForm(owner) {
    ReadDescription([this] {
      Button = MakeStored<TButton>("Button");
      Button->SetParent(this);
      Button->SetBounds(0, 0, 75, 25);
      Button->SetCaption("Go");
    });
  }
  // The null is set before the constructor's body runs, so it does not wipe the pointer stored
  // there by ReadDescription.
  TButton* Button = nullptr;
};

TEST_F(ToolkitTest, AnErrorLeavingAClickHandlerIsShownAndTheProgramGoesOn) {
  application_->SetTitle("Quenstral");
  TThrowingForm* form = nullptr;
  application_->CreateForm(form);
  auto* widget = static_cast<QPushButton*>(form->Button->Widget());

  int clicks = 0;
  form->Button->OnClick = [&](TComponent*) {
    ++clicks;
    // Each click leaves the handler another way: a toolkit exception, a silent abort, a standard
    // exception, and a plain return that shows the handler is still called after three errors.
    switch (clicks) {
      case 1:
        throw Exception("Socket Error # 10061");
      case 2:
        throw EAbort("Operation aborted");
      case 3:
        throw std::runtime_error("outside the hierarchy");
      default:
        break;
    }
  };
  // click() runs the handler before it returns, so the counts are final after the loop without any
  // message loop.
  for (int i = 0; i < 4; ++i) widget->click();

  EXPECT_EQ(clicks, 4);
  ASSERT_EQ(boxes_.size(), 2u);  // the silent abort shows nothing
  // The text has passed the full stop rule tested above: "1" lies above ".", so the stop is added.
  EXPECT_EQ(boxes_[0].Text, "Socket Error # 10061.");
  EXPECT_EQ(boxes_[0].Caption, "Quenstral");
  EXPECT_EQ(boxes_[0].Kind, mbkError);
  EXPECT_EQ(boxes_[1].Text, "outside the hierarchy.");
  EXPECT_EQ(boxes_[1].Caption, "Quenstral");
}

// Notes whether it was still loading when its property was set, which can't be asked afterwards,
// and counts the calls of Loaded().
class TLoadingProbe : public TComponent {
 public:
  using TComponent::TComponent;
  void SetValue(int value) {
    value_ = value;
    loading_when_set_ = Loading();
  }
  void Loaded() override {
    // The override replaces the base's method, so the base's own work has to be called explicitly.
    TComponent::Loaded();
    ++loaded_calls_;
  }
  int value_ = 0;
  bool loading_when_set_ = false;
  int loaded_calls_ = 0;
};

class TProbeForm : public TForm {
 public:
  explicit TProbeForm(TComponent* owner) : TForm(owner) {
    ReadDescription([this] {
      // Sampled inside the description, as the flag is already down again when CreateForm returns.
      form_loading_ = Loading();
      First = MakeStored<TLoadingProbe>("First");
      First->SetValue(1);
      Second = MakeStored<TLoadingProbe>("Second");
      Second->SetValue(2);
    });
  }
  TLoadingProbe* First = nullptr;
  TLoadingProbe* Second = nullptr;
  bool form_loading_ = false;
};

TEST_F(ToolkitTest, AStoredDescriptionIsAppliedWhileLoadingThenEachComponentFinishesLoading) {
  TProbeForm* form = nullptr;
  application_->CreateForm(form);
  EXPECT_TRUE(form->form_loading_);
  EXPECT_FALSE(form->Loading());
  for (TLoadingProbe* probe : {form->First, form->Second}) {
    EXPECT_TRUE(probe->loading_when_set_);
    EXPECT_FALSE(probe->Loading());
    EXPECT_EQ(probe->loaded_calls_, 1);
    EXPECT_EQ(probe->Owner(), form);
  }
  // The component is stored as "Second": the look-up by name ignores case.
  EXPECT_EQ(form->FindComponent("second"), form->Second);
  EXPECT_EQ(application_->MainForm(), form);
}

TEST_F(ToolkitTest, ClosingTheMainFormEndsTheMessageLoopAndTheApplicationFreesItsForms) {
  TProbeForm* form = nullptr;
  application_->CreateForm(form);
  TProbeForm* other = nullptr;
  application_->CreateForm(other);
  EXPECT_EQ(application_->MainForm(), form);

  bool shown_while_running = false;
  // The timer can fire only once Run() processes events. Nothing here calls Show(), so a visible
  // form means that Run() showed it.
  QTimer::singleShot(0, [&] {
    shown_while_running = form->Widget()->isVisible();
    other->Close();  // not the main form: the loop goes on
    QTimer::singleShot(0, [&] { form->Close(); });
  });
  application_->Run();  // returns only because the main form closed
  EXPECT_TRUE(shown_while_running);
  EXPECT_TRUE(application_->Terminated());
  // Closing does not free a form: both still belong to the application, which frees them when it
  // goes.
  EXPECT_EQ(application_->ComponentCount(), 2);

  // Neither form nor other may be used after this.
  application_.reset();
  EXPECT_EQ(Application, nullptr);
}

// Queued calls come from the message loop, in their order, once the main form shows; an error
// leaving one goes to the error box and the loop goes on.
TEST_F(ToolkitTest, QueuedCallsRunFromTheLoopOnceTheMainFormShowsAndAnErrorGoesToTheBox) {
  application_->SetTitle("Quenstral");
  TProbeForm* form = nullptr;
  application_->CreateForm(form);
  std::vector<std::string> calls;
  application_->QueueCall([&] {
    calls.push_back(form->Widget()->isVisible() ? "first, shown" : "first, hidden");
    throw Exception("Could not bind socket");
  });
  application_->QueueCall([&] {
    calls.push_back("second");
    // Only this call closes the main form. Were the queue dropped after the first call's error,
    // Run() would not return.
    form->Close();
  });
  EXPECT_TRUE(calls.empty());  // nothing before the loop runs
  application_->Run();
  EXPECT_EQ(calls, (std::vector<std::string>{"first, shown", "second"}));
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].Text, "Could not bind socket.");
  EXPECT_EQ(boxes_[0].Caption, "Quenstral");
}

TEST_F(ToolkitTest, ALabelledEditKeepsItsLabelWholeBesideIt) {
  TForm* form = nullptr;
  application_->CreateForm(form);
  TFont font{{"DejaVu Sans"}, 11, 8};
  form->SetFont(font);
  auto* edit = new TLabeledEdit(form);
  edit->SetParent(form);
  edit->SetBounds(100, 40, 61, 21);
  edit->EditLabel()->SetCaption("A much longer caption than before:");
  for (TLabelPosition position : {lpLeft, lpAbove, lpRight, lpBelow}) {
    edit->SetLabelPosition(position);
    auto* label = static_cast<QLabel*>(edit->EditLabel()->Widget());
    int needed = label->fontMetrics().horizontalAdvance(label->text());
    // The needed width comes from Qt's own metrics for the label's font, so the check holds
    // whichever font the machine really supplies.
    EXPECT_GE(edit->EditLabel()->Width(), needed);
    EXPECT_EQ(label->geometry().width(), edit->EditLabel()->Width());
    if (position == lpLeft) {
      // The label's right edge plus the spacing meets the edit's left edge at 100. A long caption
      // therefore moves the label's left edge, below zero if need be: 200 wide with a spacing of
      // 3, it would start at -103.
      EXPECT_EQ(edit->EditLabel()->Left() + edit->EditLabel()->Width() + edit->LabelSpacing(), 100);
    }
    if (position == lpAbove) {
      EXPECT_EQ(edit->EditLabel()->Top() + edit->EditLabel()->Height() + edit->LabelSpacing(), 40);
    }
  }
  // A larger font makes the label grow with it.
  int before = edit->EditLabel()->Width();
  // Only the form's font is changed; the label has to take it over and measure its caption again.
  form->SetFont(TFont{{"DejaVu Sans"}, 16, 12});
  EXPECT_GT(edit->EditLabel()->Width(), before);

  delete edit;  // leaves the form's controls
  // Zero covers the label too: it must not stay behind as a control of the form.
  EXPECT_EQ(form->ControlCount(), 0);
}

// A control's tip is asked for each time it shows; a control that shows none leaves the tip to
// its parent, and an empty text or a failing handler shows no tip at all.
TEST_F(ToolkitTest, TipsAreMadeAsTheyShowAndControlsWithoutOneShowTheirParents) {
  TThrowingForm* form = nullptr;
  application_->CreateForm(form);
  auto* edit = new TLabeledEdit(form);
  edit->SetParent(form);
  edit->SetBounds(100, 40, 61, 21);
  edit->EditLabel()->SetCaption("Port:");
  edit->SetHint("the edit's own\nin two lines");
  edit->SetShowHint(true);
  int asked = 0;
  form->SetShowHint(true);
  form->OnShowHint = [&](TComponent* sender, std::string& hint) {
    EXPECT_EQ(sender, form);
    // The number makes each request visible: a tip kept from an earlier showing would repeat its
    // number.
    hint = "asked " + std::to_string(++asked);
  };
  form->Show();

  EXPECT_EQ(testing::TipOver(edit->Widget()), "the edit's own\nin two lines");
  EXPECT_EQ(testing::TipOver(form->Button->Widget()), "asked 1");
  // The edit's label does not take the edit's tip, though the edit has one; it falls through to
  // the form.
  EXPECT_EQ(testing::TipOver(edit->EditLabel()->Widget()), "asked 2");
  EXPECT_EQ(testing::TipOver(form->Widget()), "asked 3");

  // A handler that leaves the text empty shows no tip, and not its parent's either.
  edit->OnShowHint = [](TComponent*, std::string& hint) { hint.clear(); };
  EXPECT_EQ(testing::TipOver(edit->Widget()), "");
  edit->SetShowHint(false);
  // Number 4, not 5, proves that the empty tip before it never asked the form. With its own tip
  // switched off, the edit's handler and stored text no longer count.
  EXPECT_EQ(testing::TipOver(edit->Widget()), "asked 4");

  form->OnShowHint = [](TComponent*, std::string&) { throw Exception("No tip today"); };
  EXPECT_EQ(testing::TipOver(form->Button->Widget()), "");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].Text, "No tip today.");

  form->SetShowHint(false);
  EXPECT_EQ(testing::TipOver(form->Button->Widget()), "");
  // Still one box: with tips switched off, the throwing handler was not called again.
  EXPECT_EQ(boxes_.size(), 1u);
}

}  // namespace
}  // namespace quenstral
