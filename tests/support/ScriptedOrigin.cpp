/*
 * Plays a scripted server for tests on one background thread. The constructor listens and starts
 * the thread; Run accepts a connection, counts it and hands it to Serve, which reads the request,
 * records it and answers before the next connection is accepted. The test sets the script and
 * waits for results through mutex_ and changed_, which it shares with that thread.
 */
#include "tests/support/ScriptedOrigin.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "tests/support/Signal.h"

namespace quenstral::testing {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  return std::chrono::milliseconds(RemainingMs(deadline));
}

// The value of Content-Length in a request head, or 0.
int ContentLength(const std::string& head) {
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  // The leading newline ties the match to the start of a line, and 16 is the length of the search
  // text, so the number starts at at + 16. For "Content-Length: 12" stoi skips the space and gives
  // 12; a missing or overflowing number throws and counts as 0.
  const auto at = lower.find("\ncontent-length:");
  if (at == std::string::npos) return 0;
  try {
    return std::max(0, std::stoi(lower.substr(at + 16)));
  } catch (...) {
    return 0;
  }
}

}  // namespace

TScriptedOrigin::TScriptedOrigin(bool ipv6) : listener_(ipv6) {
  if (!listener_.Listening()) throw std::runtime_error("the scripted origin could not listen");
  thread_ = std::thread([this] { Run(); });
}

TScriptedOrigin::TScriptedOrigin(const TListenAddress& where) : listener_(where) {
  if (!listener_.Listening())
    throw std::runtime_error("the scripted origin could not listen on " + where.ip);
  thread_ = std::thread([this] { Run(); });
}

TScriptedOrigin::~TScriptedOrigin() {
  // Run looks at stop_ between accepts of 50 ms each, so the join also waits for a connection
  // still being served. The thread must end before the members it uses are destroyed.
  stop_ = true;
  thread_.join();
}

void TScriptedOrigin::SetScript(Script script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<std::string> TScriptedOrigin::Requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool TScriptedOrigin::WaitAccepted(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return accepted_.load() >= count; });
}

bool TScriptedOrigin::WaitRequests(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit,
                           [&] { return static_cast<int>(requests_.size()) >= count; });
}

void TScriptedOrigin::Run() {
  while (!stop_) {
    std::unique_ptr<TRawClient> peer = listener_.Accept(std::chrono::milliseconds(50));
    if (!peer) continue;
    {
      std::lock_guard lock(mutex_);
      // Counted under the mutex although it is atomic, so that a waiter cannot miss the change
      // between testing its condition and going to sleep.
      ++accepted_;
      changed_.notify_all();
    }
    Serve(std::move(peer));
  }
}

void TScriptedOrigin::Serve(std::unique_ptr<TRawClient> peer) {
  Script script;
  {
    std::lock_guard lock(mutex_);
    // The copy fixes the script for this connection; a later SetScript applies from the next one
    // served.
    script = script_;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string received = peer->ReadHead(Remaining(deadline));
  if ((received.ends_with("\r\n\r\n") || received.ends_with("\n\n")) && !stop_) {
    const int body =
        script.requestBodyBytes >= 0 ? script.requestBodyBytes : ContentLength(received);
    received += peer->Read(static_cast<std::size_t>(body), Remaining(deadline));
    // Whatever came with the last of it is recorded too, unasked for as it is.
    received += peer->Read(std::string::npos, std::chrono::milliseconds(0));
  }
  {
    std::lock_guard lock(mutex_);
    // Recorded before the answer goes out, so a client that has the answer finds its request in
    // Requests().
    requests_.push_back(received);
    changed_.notify_all();
  }
  if (script.silent) {
    std::lock_guard lock(mutex_);
    kept_.push_back(std::move(peer));
    return;
  }
  if (script.pauseMs > 0 && script.answer.size() > 1) {
    const std::size_t half = script.answer.size() / 2;
    peer->Send(std::string_view(script.answer).substr(0, half));
    std::this_thread::sleep_for(std::chrono::milliseconds(script.pauseMs));
    peer->Send(std::string_view(script.answer).substr(half));
  } else {
    peer->Send(script.answer);
  }
  if (script.generatedBody > 0) {
    // At most 1 MiB goes out at a time. PatternByte takes the position in the whole body, not in
    // the piece: the second piece starts at 1048576, which is 6 modulo 23, so with 'g'.
    std::string piece(1 << 20, '\0');
    std::int64_t sent = 0;
    bool ok = true;
    while (ok && sent < script.generatedBody && !stop_) {
      const auto n = static_cast<std::size_t>(
          std::min<std::int64_t>(piece.size(), script.generatedBody - sent));
      for (std::size_t i = 0; i < n; ++i)
        piece[i] = PatternByte(sent + static_cast<std::int64_t>(i));
      ok = peer->Send(std::string_view(piece).substr(0, n));
      sent += static_cast<std::int64_t>(n);
    }
  }
  if (script.keepOpen) {
    std::lock_guard lock(mutex_);
    kept_.push_back(std::move(peer));
  }
}

}  // namespace quenstral::testing
