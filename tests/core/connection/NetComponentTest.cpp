/*
 * Checks how a TNetComponent reports to its handlers and how long the shared socket stack lives.
 * Status tests compare the texts handed to OnStatus. Work tests open brackets with StartWork,
 * count with AddWork, close with FinishWork, and compare the events a WorkLog collected. The last
 * test follows the process-wide stack from the first object that holds it to the last.
 */
#include "core/connection/NetComponent.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/connection/NetBuffer.h"
#include "system/NetStack.h"

#include <string>
#include <vector>

namespace quenstral {
namespace {

// Records the work events of a component as readable lines.
struct WorkLog {
  std::vector<std::string> events;
  // The handlers capture this log by pointer, so the component must report no work after the log
  // is gone.
  void Attach(TNetComponent& c) {
    c.OnWorkBegin = [this](TNetComponent*, TWorkMode m, std::int32_t max) {
      events.push_back("begin " + std::to_string(int(m)) + " " + std::to_string(max));
    };
    c.OnWork = [this](TNetComponent*, TWorkMode m, std::int32_t n) {
      events.push_back("work " + std::to_string(int(m)) + " " + std::to_string(n));
    };
    c.OnWorkEnd = [this](TNetComponent*, TWorkMode m) {
      events.push_back("end " + std::to_string(int(m)));
    };
  }
};

TEST(NetComponent, StatusTextsAreFormattedOnlyForAHandler) {
  TNetComponent component;
  component.ReportStatus(hsDisconnected);  // no handler: nothing happens
  std::vector<std::pair<TNetStatus, std::string>> seen;
  TNetComponent* sender = nullptr;
  component.OnStatus = [&](TNetComponent* s, TNetStatus status, const std::string& text) {
    sender = s;
    seen.emplace_back(status, text);
  };
  component.ReportStatus(hsDisconnected);
  component.ReportStatus(hsStatusText);
  component.ReportStatus(hsResolving, "example.test");
  component.ReportStatus(hsConnecting, "127.0.0.1");
  component.ReportStatus(hsConnected, "ignored");
  component.ReportStatus(hsDisconnecting);
  component.ReportStatus(ftpReady, "50% done %s");
  // A status with a fixed text drops its argument, so "ignored" must not show up. hsStatusText has
  // no wording of its own and comes out empty without an argument.
  const std::vector<std::pair<TNetStatus, std::string>> expected = {
      {hsDisconnected, "Disconnected."},
      {hsStatusText, ""},
      {hsResolving, "Resolving hostname example.test."},
      {hsConnecting, "Connecting to 127.0.0.1."},
      {hsConnected, "Connected."},
      {hsDisconnecting, "Disconnecting."},
      {ftpReady, "50% done %s"},  // the argument is text, never a format
  };
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(sender, &component);
}

TEST(NetComponent, NestedWorkBracketsReportOnlyTheOutermost) {
  TNetComponent component;
  WorkLog log;
  log.Attach(component);
  component.AddWork(wmRead, 5);  // outside a bracket: not counted
  component.StartWork(wmRead, 100);
  component.StartWork(wmRead, 7);
  component.AddWork(wmRead, 10);
  component.AddWork(wmWrite, 3);  // the write direction has no bracket open
  component.FinishWork(wmRead);
  component.AddWork(wmRead, 1);
  component.FinishWork(wmRead);
  component.AddWork(wmRead, 1);
  // The inner StartWork and FinishWork only move the level, so the maximum stays 100, not 7. The
  // count runs 10, then 10 + 1 = 11, across both levels.
  EXPECT_EQ(log.events,
            (std::vector<std::string>{"begin 0 100", "work 0 10", "work 0 11", "end 0"}));
  EXPECT_EQ(component.WorkLevel(wmRead), 0);
  // Count and maximum outlast the bracket, and the AddWork after it leaves 11 unchanged.
  EXPECT_EQ(component.WorkCount(wmRead), 11);
  EXPECT_EQ(component.WorkMaximum(wmRead), 100);
}

TEST(NetComponent, WorkRelayReceivesAllReportsAndCountsBeyond32BitsAreCapped) {
  TNetComponent connection;
  TNetComponent handler;
  WorkLog relayed;
  WorkLog own;
  relayed.Attach(connection);
  own.Attach(handler);
  handler.SetWorkRelay(&connection);
  handler.StartWork(wmWrite, 5'000'000'000);
  handler.AddWork(wmWrite, 4'000'000'000);
  handler.FinishWork(wmWrite);
  EXPECT_TRUE(own.events.empty());
  // Events carry 32-bit numbers, so 5,000,000,000 and 4,000,000,000 both arrive as 2147483647;
  // WorkCount below keeps the full 64-bit value.
  EXPECT_EQ(relayed.events,
            (std::vector<std::string>{"begin 1 2147483647", "work 1 2147483647", "end 1"}));
  EXPECT_EQ(connection.WorkCount(wmWrite), 4'000'000'000);
}

TEST(NetComponent, StrayFinishWorkDoesNotDisableLaterBrackets) {
  TNetComponent component;
  WorkLog log;
  log.Attach(component);
  // If this took the level to -1, the next StartWork would only reach 0 and its begin would go
  // unreported.
  component.FinishWork(wmRead);
  component.StartWork(wmRead, 1);
  component.FinishWork(wmRead);
  EXPECT_EQ(log.events, (std::vector<std::string>{"begin 0 1", "end 0"}));
}

TEST(NetComponent, ComponentsAndBuffersKeepTheSocketStackAlive) {
  // Holds only while no other component or buffer is alive in the process, so a leftover from
  // another test stops this one here.
  ASSERT_EQ(GlobalStack(), nullptr);
  auto component = std::make_unique<TNetComponent>();
  EXPECT_NE(GlobalStack(), nullptr);
  auto buffer = std::make_unique<TNetBuffer>();
  component.reset();
  EXPECT_NE(GlobalStack(), nullptr);  // the buffer still holds it
  buffer.reset();
  EXPECT_EQ(GlobalStack(), nullptr);
  EXPECT_EQ(StackUsageCount(), 0);
}

}  // namespace
}  // namespace quenstral
