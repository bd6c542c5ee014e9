// The invoke path: call origin, access check, the host's own commands, the dispatcher, reading
// arguments and answering once.
#include <thread>

#include <gtest/gtest.h>

#include "test_app.h"

namespace morvex::platform {
namespace {

using headless::Driver;
using test::open_window;
using test::start_app;

// The start page is served from the host's own scheme. The work-bench URL carries a port, a query
// and a fragment, and only its origin counts in the access check.
constexpr const char* kStartPage = "morvex://app.morvex.localhost/index.html";
constexpr const char* kWorkbench = "http://127.0.0.1:8765/desk/home?x=1#top";

// Registered with manage and read back through state<Managed>.
struct Managed {
  int value = 0;
};

// A dispatcher that handles "retry_backend" and "desktop_command" (resolving with the command
// name) and records every call it sees.
struct Recorder {
  std::vector<std::string> seen;  // UI thread only
  // Every command except task_window is resolved with its own name and counted as handled.
  InvokeDispatcher dispatcher() {
    return [this](const Invoke& invoke) {
      seen.push_back(invoke.command());
      // Returning false marks the command as not handled, which gives the "Command task_window not
      // found" answer.
      if (invoke.command() == "task_window") return false;
      invoke.resolve(invoke.command());
      return true;
    };
  }
};

TEST(InvokeTest, AccessCheckAndHostAnswers) {
  struct Case {
    std::string label;
    std::string page;
    std::string command;
    Result<Json> answer;
    bool dispatched;
  };
  const std::vector<Case> cases = {
      // Admitted and handled: the start page (local) and the work-bench (remote 127.0.0.1).
      {"main", kStartPage, "retry_backend", Json("retry_backend"), true},
      {"main", kWorkbench, "desktop_command", Json("desktop_command"), true},
      {"task-0123", "http://127.0.0.1/", "desktop_command", Json("desktop_command"), true},
      {"main", "http://app.morvex.localhost/index.html", "retry_backend", Json("retry_backend"),
       true},
      // Refused by the table: key, origin or window label.
      {"main", kStartPage, "plugin:window|set_title",
       fail("Command plugin:window|set_title not allowed by ACL"), false},
      {"main", kStartPage, "Desktop_Command", fail("Command Desktop_Command not allowed by ACL"),
       false},
      {"main", "https://127.0.0.1:8765/", "desktop_command",
       fail("Command desktop_command not allowed by ACL"), false},
      {"main", "http://localhost:8765/", "desktop_command",
       fail("Command desktop_command not allowed by ACL"), false},
      {"Main", kStartPage, "retry_backend", fail("Command retry_backend not allowed by ACL"),
       false},
      {"main", "not a url", "retry_backend", fail("Command retry_backend not allowed by ACL"),
       false},
      // Admitted, but nobody handles it.
      {"main", kWorkbench, "task_window", fail("Command task_window not found"), true},
      {"main", kWorkbench, "plugin:window|title", fail("Command plugin:window|title not found"),
       false},
      {"task-x", kStartPage, "plugin:path|resolve", fail("Command plugin:path|resolve not found"),
       false},
  };

  Driver driver;
  Recorder recorder;
  AppBuilder builder;
  builder.invoke_handler(recorder.dispatcher());
  App app = start_app(driver, std::move(builder));
  // "Main" is opened as a separate window, so its refusal comes from the label check and not from
  // a missing window.
  for (const auto& label : {"main", "task-0123", "Main", "task-x"}) open_window(app, label);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.page + " " + c.command);
    // The recorder is cleared on the UI thread, where the dispatcher writes to it.
    ASSERT_TRUE(driver.run_on_ui([&] { recorder.seen.clear(); }));
    auto pending = driver.invoke(c.label, c.page, c.command);
    EXPECT_EQ(pending.wait(), c.answer);
    // Every call gets exactly one answer, refusals included.
    EXPECT_EQ(pending.deliveries(), 1);
    auto seen = driver.on_ui([&] { return recorder.seen; });
    EXPECT_EQ(seen->size(), c.dispatched ? 1u : 0u);
  }
}

TEST(InvokeTest, AnsweredExactlyOnce) {
  Driver driver;
  std::vector<Invoke> kept;  // UI thread only
  AppBuilder builder;
  builder.invoke_handler([&](const Invoke& invoke) {
    if (invoke.command() == "retry_backend") {
      invoke.resolve("first");
      invoke.reject("second");
      invoke.resolve("third");
      // The first resolve wins, and returning false after an answer does not add a "not found"
      // answer.
      return false;  // not found: ignored as well, the call is answered
    }
    kept.push_back(invoke);
    return true;
  });
  App app = start_app(driver, std::move(builder));
  open_window(app, "main");

  auto sync = driver.invoke("main", kStartPage, "retry_backend");
  EXPECT_EQ(sync.wait(), Result<Json>(Json("first")));
  EXPECT_EQ(sync.deliveries(), 1);

  // Answered later from other threads, twice at once.
  auto later = driver.invoke("main", kWorkbench, "desktop_command");
  auto invoke = driver.on_ui([&] { return kept.at(0); });
  ASSERT_TRUE(invoke);
  EXPECT_FALSE(invoke->answered());
  // The two threads race; either answer is accepted, but only one may be delivered.
  std::thread a([&] { invoke->resolve(1); });
  std::thread b([&] { invoke->reject("two"); });
  a.join();
  b.join();
  auto outcome = later.wait();
  EXPECT_TRUE(outcome == Result<Json>(Json(1)) || outcome == Result<Json>(fail("two")));
  // The sync lets the UI thread finish, so a second delivery would already have been counted.
  ASSERT_TRUE(driver.sync());
  EXPECT_EQ(later.deliveries(), 1);
  EXPECT_TRUE(invoke->answered());
  ASSERT_TRUE(invoke->window());
  ASSERT_TRUE(driver.end_window("main"));
  // The invoke does not keep its window alive: once the window ends, window() is empty.
  EXPECT_FALSE(invoke->window());
  // The stored invokes are released on the UI thread, where they were kept.
  ASSERT_TRUE(driver.run_on_ui([&] { kept.clear(); }));
}

TEST(InvokeTest, ReadsArgumentsWindowAndState) {
  Driver driver;
  auto managed = std::make_shared<Managed>(Managed{42});
  std::vector<std::string> reads;  // UI thread only
  AppBuilder builder;
  builder.manage(managed);
  builder.invoke_handler([&](const Invoke& invoke) {
    auto token = invoke.string_arg("token");
    auto scope = invoke.optional_arg("scope");
    // A missing key, a number or a null all fail string_arg, each with its own message.
    reads.push_back(token ? "token:" + *token : "error:" + token.error());
    if (!scope) {
      reads.push_back("error:" + scope.error());
    } else {
      // optional_arg gives no value for an absent key or a null, and gives the JSON for any other
      // value.
      reads.push_back(*scope ? "scope:" + (*scope)->dump() : "scope:none");
    }
    auto state = invoke.state<Managed>();
    auto missing = invoke.state<std::string>();
    auto window = invoke.window();
    // A type that was never managed yields an error naming field `host` and the command, not an
    // empty value.
    invoke.resolve(Json::array({state ? (*state)->value : -1, missing ? "found" : missing.error(),
                                window ? window->label() : "?"}));
    return true;
  });
  App app = start_app(driver, std::move(builder));
  open_window(app, "main");

  auto answer =
      driver.invoke("main", kWorkbench, "take_drop", Json{{"token", "abc"}, {"scope", {{"a", 1}}}})
          .wait();
  EXPECT_EQ(answer,
            Result<Json>(Json::array(
                {42, "state not managed for field `host` on command `take_drop`", "main"})));
  driver.invoke("main", kWorkbench, "take_drop", Json{{"scope", nullptr}}).wait();
  driver.invoke("main", kWorkbench, "take_drop", Json{{"token", 7}}).wait();
  driver.invoke("main", kWorkbench, "take_drop", Json{{"token", nullptr}}).wait();

  auto seen = driver.on_ui([&] { return reads; });
  EXPECT_EQ(*seen,
            (std::vector<std::string>{
                "token:abc",
                R"(scope:{"a":1})",
                "error:invalid args `token` for command `take_drop`: command take_drop missing "
                "required key token",
                "scope:none",
                "error:invalid args `token` for command `take_drop`: invalid type: number, "
                "expected a string",
                "scope:none",
                "error:invalid args `token` for command `take_drop`: invalid type: null, "
                "expected a string",
                "scope:none",
            }));
  // app.state returns the same shared pointer that was managed.
  EXPECT_EQ(app.state<Managed>(), managed);
}

TEST(InvokeTest, ACallDroppedUnansweredOffTheUiThreadReleasesItsReplyOnTheUiThread) {
  Driver driver;
  // Filled on the UI thread by the handler and read here only after a sync.
  std::optional<Invoke> kept;
  AppBuilder builder;
  builder.invoke_handler([&kept](const Invoke& invoke) {
    kept = invoke;
    return true;
  });
  App app = start_app(driver, std::move(builder));
  open_window(app, "main");
  auto pending = driver.invoke("main", kStartPage, "retry_backend");
  // The sync makes sure the handler has stored its copy before it is dropped.
  ASSERT_TRUE(driver.sync());
  kept.reset();  // the call's last copy goes here, off the UI thread, unanswered
  // The second sync lets the UI thread finish handling the dropped call. The reply is then not
  // delivered, and it is released on the UI thread.
  ASSERT_TRUE(driver.sync());
  EXPECT_FALSE(pending.ready());
  EXPECT_FALSE(pending.released_off_ui_thread());
}

}  // namespace
}  // namespace morvex::platform
