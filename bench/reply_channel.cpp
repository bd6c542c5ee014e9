// The reply path of one back-end request: a fresh reply channel per request, answered from another
// thread, beside a std::promise/std::future pair doing the same as the baseline; then the cost of
// parking a task on the blocking pool (spawn_blocking) beside a plain task run through block_on.
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <variant>

#include "base/reply_channel.h"
#include "base/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double nanoseconds_per_call(int rounds, F&& f) {
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) f();
  std::chrono::duration<double, std::nano> took = Clock::now() - start;
  return took.count() / rounds;
}

using Request = std::variant<morvex::ReplySender<int>, std::promise<int>>;

morvex::rt::Task<int> plain_task() {
  co_return 1;
}

morvex::rt::Task<int> blocking_task() {
  co_return co_await morvex::rt::spawn_blocking([] { return 1; });
}

}  // namespace

int main() {
  constexpr int kRounds = 20000;
  auto [requests, inbox] = morvex::make_reply_channel<Request>();
  // The answering side, like the session thread: takes each request and answers it at once.
  std::thread answerer([inbox = std::move(inbox)]() mutable {
    for (;;) {
      auto next = inbox.recv_until(Clock::time_point::max());
      if (!next.has_value()) return;
      if (auto* sender = std::get_if<morvex::ReplySender<int>>(&*next.value)) {
        sender->send(1);
      } else {
        std::get<std::promise<int>>(*next.value).set_value(1);
      }
    }
  });

  long sink = 0;
  double promise = nanoseconds_per_call(kRounds, [&] {
    std::promise<int> reply;
    auto future = reply.get_future();
    requests.send(std::move(reply));
    sink += future.get();
  });
  double channel = nanoseconds_per_call(kRounds, [&] {
    auto [sender, receiver] = morvex::make_reply_channel<int>();
    requests.send(std::move(sender));
    auto outcome = receiver.recv_until(Clock::now() + std::chrono::seconds(90));
    sink += outcome.has_value() ? *outcome.value : 0;
  });
  { auto done = std::move(requests); }
  answerer.join();

  double task = nanoseconds_per_call(kRounds, [&] { sink += morvex::rt::block_on(plain_task()); });
  double blocking =
      nanoseconds_per_call(kRounds, [&] { sink += morvex::rt::block_on(blocking_task()); });

  std::printf("baseline  promise/future reply across threads  %8.1f ns\n", promise);
  std::printf("reply channel reply across threads            %8.1f ns  ratio %.1fx\n", channel,
              channel / promise);
  std::printf("baseline  block_on of a plain task            %8.1f ns\n", task);
  std::printf("block_on of a task awaiting spawn_blocking    %8.1f ns  ratio %.1fx\n", blocking,
              blocking / task);
  return sink == 0 ? 1 : 0;
}
