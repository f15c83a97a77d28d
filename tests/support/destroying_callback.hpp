#pragma once
// A client destroyed by the callback of one of its own requests: the case
// every transport's client must survive, run the same way for each.
#include <chrono>
#include <functional>
#include <vector>

#include "mbus/message.hpp"
#include "mbus/thin_runner.hpp"
#include "support/harness.hpp"

namespace testing_support {

// Sends command twice through client (an owning pointer), with a callback
// that keeps the answer and destroys the client; once both have left,
// answerBoth makes the answers (or a loss) come. Returns every answer the
// callbacks got, after the loop ran on a while for any that should not come.
template <typename ClientPtr>
std::vector<mbus::message> answersToADestroyingCallback(mbus::ThinRunner& loop, ClientPtr& client,
                                                        const mbus::message& command,
                                                        const std::function<void()>& answerBoth) {
  std::vector<mbus::message> answers;
  auto onReply = [&](mbus::message&& r) {
    answers.push_back(std::move(r));
    client.reset();
  };
  client->send(command, onReply);
  client->send(command, onReply);
  loop.runOnce(0);  // both leave
  answerBoth();
  if (runUntil(
          loop, [&] { return !answers.empty(); }, std::chrono::seconds(10)))
    runUntil(
        loop, [] { return false; }, std::chrono::milliseconds(100));
  return answers;
}

}  // namespace testing_support
