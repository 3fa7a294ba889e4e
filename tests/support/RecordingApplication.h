#pragma once

// The window suites' fixture: an application whose message boxes are recorded instead of
// shown.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/Forms.h"

namespace quenstral::testing {

// A message box the application was asked to show.
struct TShownBox {
  std::string Text;
  std::string Caption;
  TMessageBoxKind Kind;
};

// The window suites' fixture: an application (on Qt's offscreen platform unless one is asked
// for) whose message boxes are recorded in boxes_, not shown. A suite that builds more on it
// calls TRecordingApplicationTest::SetUp first. Used by the test's thread alone.
class TRecordingApplicationTest : public ::testing::Test {
 protected:
  explicit TRecordingApplicationTest(const char* programName) : name_(programName) {}

  void SetUp() override {
#ifndef _WIN32
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
    TApplication::SetMessageBoxHandler(
        [this](const std::string& text, const std::string& caption, TMessageBoxKind kind) {
          boxes_.push_back({text, caption, kind});
        });
    application_ = std::make_unique<TApplication>(argc_, argv_);
    application_->Initialize();
  }
  void TearDown() override {
    application_.reset();
    TApplication::SetMessageBoxHandler({});
  }

  std::string name_;
  int argc_ = 1;
  char* argv_[2] = {name_.data(), nullptr};
  std::unique_ptr<TApplication> application_;
  std::vector<TShownBox> boxes_;
};

}  // namespace quenstral::testing
