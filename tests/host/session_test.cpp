// The back-end session over real pipes with the scripted test back-end: events, replies, the end
// of the stream, relaunches, verify mode and retry_backend.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <regex>

#include "host/launch.h"
#include "host/origin.h"
#include "host/requests.h"
#include "host/session.h"
#include "support/backend_fixture.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;
using test::LinkApp;

// The tooltip of the count-999 marker that run_steps appends; seeing it means every earlier line
// has been handled.
const std::string kMarkerTooltip = "Morvex Agent · 正在运行 999 个任务";

// The bytes of `text` in hexadecimal, for the back-end's "send_hex" step.
std::string hex_of(std::string_view text) {
  // Each byte becomes two lowercase digits, high nibble first; taking bytes as unsigned char keeps
  // bytes above 0x7f from giving a negative index.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char byte : text) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

Json send(Json value) {
  return {{"send_json", std::move(value)}};
}

Json ready(std::string origin) {
  return {{"event", "ready"}, {"origin", std::move(origin)}};
}

// Launches the back-end with `steps`, then an "activity" marker; returns once the shell has
// handled every line before the marker.
void run_steps(LinkApp& link, Json steps, std::string then = "wait") {
  // The marker goes last so the wait below cannot end before the steps do; `then` tells the
  // back-end what to do after its steps.
  steps.push_back(send({{"event", "activity"}, {"count", 999}}));
  test::write_script(link.data_dir, {{"steps", steps}, {"then", then}});
  ASSERT_TRUE(link.launch());
  // Polls the tray tooltip rather than sleeping, since the lines are handled on other threads.
  ASSERT_TRUE(test::eventually([&] {
    auto tray = link.driver.tray("main");
    return tray && tray->tooltip == kMarkerTooltip;
  }));
}

// Each message shown or hook called in the main window is one script, so this counts how many
// times a text was run.
std::size_t count_scripts(LinkApp& link, std::string_view needle) {
  auto scripts = link.main_state().scripts;
  return std::count_if(scripts.begin(), scripts.end(), [&](const std::string& script) {
    return script.find(needle) != std::string::npos;
  });
}

std::size_t count_of(const std::vector<std::string>& list, std::string_view value) {
  return std::count(list.begin(), list.end(), value);
}

std::size_t occurrences(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  // Searching again from `at + 1` also counts overlapping matches.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string log_text(LinkApp& link) {
  return test::read_text(link.data_dir / "logs/native-backend.log");
}

TEST(Session, ReadyStoresTheWorkbenchSetsTheCookieNavigatesShowsAndWritesStatus) {
  LinkApp link;
  // The path in the origin is dropped: only scheme, host and port are kept, as the href check
  // below shows.
  Json first = ready("http://127.0.0.1:8765/ignored/path");
  first["downloads"] = "/dl";
  first["cookie"] = {{"name", "sid"}, {"value", "abc"}};
  first["entry"] = "/desktop/home?x=1";
  first["pid"] = 4242;
  // The second ready replaces the work-bench URL with its own origin, and because it has no
  // downloads field the downloads directory is cleared.
  run_steps(link, {send(first), send(ready("http://127.0.0.1:8766"))});

  EXPECT_TRUE(link.host->workbench_ready.load());
  EXPECT_EQ(link.host->workbench_url.read()->value().href(), "http://127.0.0.1:8766/");
  EXPECT_FALSE(link.host->downloads_dir.read()->has_value());
  auto main = link.main_state();
  ASSERT_EQ(main.cookies_set.size(), 1u);
  EXPECT_EQ(main.cookies_set[0].name, "sid");
  EXPECT_EQ(main.cookies_set[0].value, "abc");
  // The cookie's domain comes from the work-bench host, and it is always set HTTP-only here.
  EXPECT_EQ(main.cookies_set[0].domain, "127.0.0.1");
  EXPECT_TRUE(main.cookies_set[0].http_only);
  // The first ready navigates to its entry joined onto its origin; the second, with no entry,
  // navigates to the origin's root.
  EXPECT_EQ(main.navigations, (std::vector<std::string>{"http://127.0.0.1:8765/desktop/home?x=1",
                                                        "http://127.0.0.1:8766/"}));
  // Each ready shows the window once.
  EXPECT_EQ(count_of(main.shown_hidden, "show"), 2u);

  // The second "ready" rewrote the status file; the startup line was written once.
  EXPECT_EQ(test::read_text(link.data_dir / "native-status.json"),
            R"({"backend_pid":null,"host_pid":)" + std::to_string(::getpid()) +
                R"(,"shell":"lathe","version":"1.6.37"})");
  const std::string log = log_text(link);
  EXPECT_EQ(occurrences(log, "[startup]"), 1u);
  // Two decimals after the seconds, then a line feed.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(\[startup\] backend_ready=\d+\.\d\ds\n)")));
}

TEST(Session, TheStartupLineBeginsALineOfItsOwnAfterTheBackendsUnfinishedOne) {
  LinkApp link;
  // The back-end writes "progress 40%" to stderr with no line feed; the startup line must start on
  // a line of its own after it.
  run_steps(link, {{{"stderr", "progress 40%"}}, send(ready("http://127.0.0.1:8765"))});
  EXPECT_TRUE(std::regex_search(
      log_text(link), std::regex(R"(progress 40%\n\[startup\] backend_ready=\d+\.\d\ds\n)")));
}

TEST(Session, ReadyWithABadOriginShowsTheMessageOrIsIgnored) {
  LinkApp link;
  Json steps = Json::array();
  // A ready with no origin is ignored but still triggers the single startup line checked at the
  // end.
  steps.push_back(send({{"event", "ready"}}));  // no origin: ignored, still the startup line
  steps.push_back(send({{"event", "ready"}, {"origin", 5}}));
  steps.push_back(send(ready("not a url")));
  // Rejected addresses: no port, the default port 80, https, a host name and another loopback
  // address. Only these five show the invalid-address message; the missing, non-string and
  // unparsable origins above show nothing.
  for (const char* origin : {"http://127.0.0.1", "http://127.0.0.1:80/", "https://127.0.0.1:8000",
                             "http://localhost:8000", "http://127.0.0.2:8000"}) {
    steps.push_back(send(ready(origin)));
  }
  run_steps(link, steps);
  // None of the rejections stores a URL, sets the ready flag or writes a status file.
  EXPECT_EQ(count_scripts(link, "本机工作台地址无效"), 5u);
  EXPECT_FALSE(link.host->workbench_url.read()->has_value());
  EXPECT_FALSE(link.host->workbench_ready.load());
  EXPECT_FALSE(fs::exists(link.data_dir / "native-status.json"));
  EXPECT_EQ(occurrences(log_text(link), "[startup]"), 1u);
}

TEST(Session, ReadyWithoutMainWindowStillStoresAndWritesStatus) {
  // With no main window, the ready still marks the link ready and writes the status file.
  LinkApp link({.main_window = false, .tray = true, .backend_args = {}});
  Json event = ready("http://127.0.0.1:8000/x");
  // An empty downloads string stores an empty path rather than nothing, and a string pid is copied
  // into the status as it is.
  event["downloads"] = "";
  event["pid"] = "p";
  run_steps(link, {send(event)});
  EXPECT_TRUE(link.host->workbench_ready.load());
  EXPECT_EQ(link.host->downloads_dir.read()->value(), fs::path());
  EXPECT_NE(test::read_text(link.data_dir / "native-status.json").find(R"("backend_pid":"p")"),
            std::string::npos);
}

// Only a JSON true background keeps the window hidden; the string "true" and the number 1 still
// show it.
TEST(Session, OnlyBackgroundTrueKeepsTheWindowHiddenAndEntriesStayOnTheWorkbench) {
  LinkApp link;
  Json hidden = ready("http://127.0.0.1:8000");
  hidden["background"] = true;
  // An entry off the work-bench (another host, a scheme-relative URL, another port) causes no
  // navigation at all, not even to the root.
  hidden["entry"] = "http://evil.example/";
  Json as_text = ready("http://127.0.0.1:8000");
  as_text["background"] = "true";
  as_text["entry"] = "//evil.example/x";
  Json as_number = ready("http://127.0.0.1:8000");
  as_number["background"] = 1;
  as_number["entry"] = "http://127.0.0.1:9999/";
  run_steps(link, {send(hidden), send(as_text), send(as_number)});
  auto main = link.main_state();
  EXPECT_EQ(count_of(main.shown_hidden, "show"), 2u);
  EXPECT_TRUE(main.navigations.empty());
}

// Where no tray shows the icon the shell minimises the main window in place of hiding it: the
// ready's show (no focus) brings such a window up in the normal state, as it would a hidden one.
TEST(Session, TheReadysShowBringsUpAMainWindowMinimisedInPlaceOfHidden) {
  // The window starts minimised, as on a system with no tray to hide it into.
  LinkApp link;
  ASSERT_TRUE(link.driver.minimize("main"));
  run_steps(link, {send(ready("http://127.0.0.1:8000"))});
  auto main = link.main_state();
  EXPECT_TRUE(main.visible);
  EXPECT_FALSE(main.minimized);
  // The show brings the window up without taking focus.
  EXPECT_FALSE(main.focused);
}

TEST(Session, EventsDriveTheMainWindowTrayAndDownloads) {
  LinkApp link;
  Json steps = Json::array();
  steps.push_back(send(ready("http://127.0.0.1:8000")));
  steps.push_back(send({{"event", "hide"}}));
  // Event names are case-sensitive, and a line with an id is a reply whose event field is ignored,
  // so only the first hide counts.
  steps.push_back(send({{"event", "Hide"}}));
  steps.push_back(send({{"id", 5}, {"event", "hide"}}));  // a reply: hides nothing
  // The target path is joined onto the work-bench origin with the quotes percent-encoded; a target
  // on another host runs no script.
  steps.push_back(send({{"event", "show"}, {"target", "/desktop/t/1?a=\"b\""}}));
  steps.push_back(send({{"event", "show"}, {"target", "http://evil.example/"}}));
  // Only a drop whose paths are all strings makes a token; mixed or missing paths are ignored.
  steps.push_back(send({{"event", "drop"}, {"paths", {"/a", "/b"}}}));
  steps.push_back(send({{"event", "drop"}, {"paths", {1, "/a"}}}));
  steps.push_back(send({{"event", "drop"}}));
  steps.push_back(send({{"event", "configure-drop"}}));
  // A non-string path is ignored; the later "/new" is stored.
  steps.push_back(send({{"event", "work-download-directory"}, {"path", 5}}));
  steps.push_back(send({{"event", "work-download-directory"}, {"path", "/new"}}));
  steps.push_back(send({{"event", "activity"}, {"count", 0}}));
  // The tooltip is set only when its text changes, so the list holds the waiting text once, then
  // the marker.
  steps.push_back(send({{"event", "activity"}, {"count", -1}}));  // the same text: not set again
  run_steps(link, steps);

  auto main = link.main_state();
  EXPECT_EQ(count_of(main.shown_hidden, "hide"), 1u);
  EXPECT_EQ(count_scripts(link, "window.morvexNativeShowTarget?.("), 1u);
  EXPECT_EQ(
      count_scripts(
          link,
          R"(window.morvexNativeShowTarget?.("http://127.0.0.1:8000/desktop/t/1?a=%22b%22"))"),
      1u);
  EXPECT_EQ(count_scripts(link, "window.morvexNativeDropToken?.("), 1u);
  EXPECT_EQ(link.host->drop_tokens.lock()->size(), 1u);
  EXPECT_EQ(count_scripts(link, "window.morvexConfigureDrop?.()"), 1u);
  EXPECT_EQ(link.host->downloads_dir.read()->value(), fs::path("/new"));
  auto tray = link.driver.tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltips_set,
            (std::vector<std::string>{"Morvex Agent · 后台等待任务", kMarkerTooltip}));
}

// The link alone, with no window work wired: the events change the link's own state and leave
// the windows to the layers above, and a lost link still resets the link.
TEST(Session, WithNoWindowWorkWiredTheLinkStillRuns) {
  LinkApp link;
  // An empty LinkWindows wires no window work, so window events reach no window.
  link.host->windows = LinkWindows{};
  Json steps = Json::array();
  steps.push_back(send(ready("http://127.0.0.1:8000")));
  steps.push_back(send({{"event", "hide"}}));
  steps.push_back(send({{"event", "show"}}));
  steps.push_back(send({{"event", "drop"}, {"paths", {"/a"}}}));
  steps.push_back(send({{"event", "configure-drop"}}));
  run_steps(link, steps);

  EXPECT_TRUE(link.host->workbench_ready.load());
  auto main = link.main_state();
  EXPECT_EQ(main.url, "http://127.0.0.1:8000/");
  // Only the ready's own show reaches the window: the events leave no placement file, the drop
  // makes no token, yet configure-drop still runs its script.
  EXPECT_EQ(main.shown_hidden, std::vector<std::string>{"show"});  // the "ready"'s own
  EXPECT_FALSE(fs::exists(link.data_dir / "desktop-window.json"));
  EXPECT_TRUE(link.host->drop_tokens.lock()->empty());
  EXPECT_EQ(count_scripts(link, "window.morvexConfigureDrop?.()"), 1u);

  // show_connection_lost runs on the UI thread and still clears the ready flag.
  ASSERT_TRUE(link.driver.on_ui([&] { show_connection_lost(*link.app, *link.host, "断了"); }));
  EXPECT_FALSE(link.host->workbench_ready.load());
}

TEST(Session, LinesAreSplitOnLineFeedsAndOddLinesAreSkipped) {
  LinkApp link;
  // A 100000-deep array, an unclosed object, a lone carriage return, an array and a bare number
  // are all skipped without ending the session. The final object's carriage return is dropped
  // before the line feed, so it parses and sets its tooltip once.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Json steps = Json::array();
  steps.push_back({{"send", deep}});
  steps.push_back({{"send", std::string(100000, '{')}});
  steps.push_back({{"send", "\r"}});
  steps.push_back({{"send", "[1,2]"}});
  steps.push_back({{"send", "42"}});
  steps.push_back({{"send", R"({"event":"activity","count":4})"
                            "\r"}});
  run_steps(link, steps);
  auto tray = link.driver.tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(count_of(tray->tooltips_set, "Morvex Agent · 正在运行 4 个任务"), 1u);
}

TEST(Session, FinalLineWithoutLineFeedIsHandledAndTheEndShowsConnectionLost) {
  LinkApp link;
  // The raw bytes carry no line feed, so the final line is handled only at end of stream; the
  // back-end then closes stdout to end the stream.
  test::write_script(
      link.data_dir,
      {{"steps",
        {{{"send_hex", hex_of(R"({"event":"activity","count":6})")}}, {{"close_stdout", true}}}},
       {"then", "wait"}});
  ASSERT_TRUE(link.launch());
  ASSERT_TRUE(test::eventually([&] {
    return count_scripts(link, "后台未能连接或已停止，请查看本机日志后重新打开。") == 1;
  }));
  auto tray = link.driver.tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Morvex Agent · 正在运行 6 个任务");
  // The end of the stream drops the writer, so later requests fail at once.
  EXPECT_FALSE(link.host->backend_writer.lock()->has_value());
}

TEST(Session, InvalidUtf8EndsTheSessionWhileTheBackendRuns) {
  LinkApp link;
  // The line after the invalid one comes in the same write: a back-end writing once the shell has
  // let go of its output would die of it, and the retry below would find it gone.
  test::write_script(link.data_dir,
                     {{"steps",
                       {{{"send_hex", "ff0a" + hex_of("{\"event\":\"activity\",\"count\":3}\n")}},
                        {{"await_file", "done"}}}},
                      {"then", "exit"}});
  ASSERT_TRUE(link.launch());
  ASSERT_TRUE(test::eventually([&] { return count_scripts(link, "后台未能连接或已停止") == 1; }));
  auto tray = link.driver.tray("main");
  ASSERT_TRUE(tray);
  // The valid line after the invalid one is never handled, so no tooltip is set at all.
  EXPECT_TRUE(tray->tooltips_set.empty());
  // The back-end still runs, so a retry is refused.
  auto answer = link.retry().wait();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "后台仍在准备，请稍候");
  // Lets the back-end exit so the test does not leave it waiting.
  test::write_text(link.data_dir / "done", "");
}

TEST(Requests, FramingIdsAndReplies) {
  LinkApp link;
  // With no steps and "echo" after them, the back-end answers each request by echoing it as the
  // result.
  test::write_script(link.data_dir, {{"steps", Json::array()}, {"then", "echo"}});
  ASSERT_TRUE(link.launch());
  // The caller's own id is replaced by the host's counter. The line is written with sorted keys
  // and raw UTF-8, and ends in a line feed.
  Json request = {{"method", "desktop"},
                  {"origin", "http://127.0.0.1:8000"},
                  {"command", "c"},
                  {"payload", {{"b", 1}, {"a", "工"}}},
                  {"cookies", Json::object()},
                  {"id", "caller's own"}};
  auto reply = rt::block_on(request_backend(link.host, request));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["id"], 1);
  EXPECT_TRUE(link.record_has([](const Json& entry) {
    return entry["kind"] == "request" &&
           entry["line"] ==
               "{\"command\":\"c\",\"cookies\":{},\"id\":1,\"method\":\"desktop\",\"origin\":"
               "\"http://127.0.0.1:8000\",\"payload\":{\"a\":\"工\",\"b\":1}}\n";
  }));
  // Ids go up by one per request, and each reply removes its entry from the pending map.
  auto second = rt::block_on(request_backend(link.host, {{"method", "tray"}}));
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["id"], 2);
  EXPECT_TRUE(link.host->pending_replies.lock()->empty());
}

TEST(Requests, FailureRepliesAndUnknownIds) {
  LinkApp link;
  // The unsolicited reply with the unknown id 999 is ignored. Then three requests get, in order,
  // ok false with an error, ok true with no result, and ok 1.
  test::write_script(link.data_dir, {{"steps",
                                      {send({{"id", 999}, {"ok", true}}),
                                       {{"await_request", true}},
                                       {{"reply", {{"ok", false}, {"error", "坏了"}}}},
                                       {{"await_request", true}},
                                       {{"reply", {{"ok", true}}}},
                                       {{"await_request", true}},
                                       {{"reply", {{"ok", 1}}}}}},
                                     {"then", "wait"}});
  ASSERT_TRUE(link.launch());
  // Each block_on waits for its reply before the next request is sent, so replies pair with
  // requests in order.
  EXPECT_EQ(rt::block_on(request_backend(link.host, {{"method", "desktop"}})), fail("坏了"));
  EXPECT_EQ(rt::block_on(request_backend(link.host, {{"method", "desktop"}})), Json(nullptr));
  EXPECT_EQ(rt::block_on(request_backend(link.host, {{"method", "desktop"}})),
            fail("桌面操作未完成"));
}

TEST(Requests, WithoutWriterOrWithAGoneReader) {
  auto shared = std::make_shared<Host>();
  Host& host = *shared;
  // With no writer the request fails at once and leaves nothing pending.
  auto none = send_backend_request(host, {{"method", "tray"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "工作台尚未连接");
  EXPECT_TRUE(host.pending_replies.lock()->empty());

  // A back-end that has ended: the write fails (never a signal), the writer stays.
  platform::SpawnSpec spec;
  // /bin/true exits at once, and waiting for it ensures its end of the pipe is gone before the
  // write.
  spec.program = "/bin/true";
  auto spawned = platform::spawn_process(spec);
  ASSERT_TRUE(spawned);
  ASSERT_TRUE(spawned->process.wait());
  *host.backend_writer.lock() = make_backend_writer(shared, std::move(spawned->stdin_writer));
  auto broken = send_backend_request(host, {{"method", "tray"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "工作台连接已中断");
  EXPECT_TRUE(host.pending_replies.lock()->empty());
  // A failed write keeps the writer, and both attempts, the one with no writer included, leave the
  // id counter at 3.
  EXPECT_TRUE(host.backend_writer.lock()->has_value());
  EXPECT_EQ(host.next_request_id.load(), 3u);
}

TEST(Requests, WaitEndsAtOnceWhenEverySenderIsGone) {
  // Dropping the only sender ends the wait at once with the timeout message, rather than running
  // out the desktop timeout.
  auto [sender, receiver] = make_reply_channel<ReplyOutcome>();
  { auto gone = std::move(sender); }
  EXPECT_EQ(wait_desktop_result(std::move(receiver)),
            fail("桌面操作等待超时，请检查任务状态后再操作"));
}

TEST(Requests, ConnectionLossFailsEveryWaitingRequest) {
  LinkApp link;
  test::write_script(
      link.data_dir,
      {{"steps", {{{"await_request", true}}, {{"await_request", true}}, {{"close_stdout", true}}}},
       {"then", "wait"}});
  ASSERT_TRUE(link.launch());
  std::vector<Result<Json>> outcomes(2);
  std::vector<std::thread> threads;
  // Two threads, so both requests are pending together when the stream ends.
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      outcomes[i] = rt::block_on(request_backend(link.host, {{"method", "desktop"}}));
    });
  }
  for (auto& thread : threads) thread.join();
  // Both requests fail with the connection-interrupted message, the ready flag is cleared and
  // nothing stays pending.
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome, fail("工作台连接已中断"));
  EXPECT_FALSE(link.host->workbench_ready.load());
  EXPECT_TRUE(link.host->pending_replies.lock()->empty());
}

TEST(ConnectionLost, WithoutMainWindowStillResetsTheLink) {
  LinkApp link({.main_window = false, .tray = true, .backend_args = {}});
  test::write_script(link.data_dir,
                     {{"steps", {send(ready("http://127.0.0.1:8000"))}}, {"then", "wait"}});
  ASSERT_TRUE(link.launch());
  ASSERT_TRUE(test::eventually([&] { return link.host->workbench_ready.load(); }));
  // The request is left pending; recv_until with the current time only checks, so the failure must
  // already have been delivered by show_connection_lost.
  auto waiting = send_backend_request(*link.host, {{"method", "tray"}});
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(link.driver.on_ui([&] { show_connection_lost(*link.app, *link.host, "断了"); }));
  EXPECT_EQ(waiting->recv_until(std::chrono::steady_clock::now()).value,
            std::optional<ReplyOutcome>(fail("工作台连接已中断")));
  EXPECT_FALSE(link.host->workbench_ready.load());
  EXPECT_FALSE(link.host->backend_writer.lock()->has_value());
  EXPECT_TRUE(link.host->pending_replies.lock()->empty());
  // The last work-bench address still answers.
  EXPECT_TRUE(is_workbench_origin(*link.host, *Url::parse("http://127.0.0.1:8000/x")));
}

TEST(Session, ClosedQuitsWithZeroAndTheEndShowsNothing) {
  LinkApp link;
  // The number of Host handles before launch, to tell when the session thread has let go of its
  // own.
  const long before = link.host.use_count();
  test::write_script(
      link.data_dir,
      {{"steps", {send({{"event", "closed"}}), {{"close_stdout", true}}}}, {"then", "wait"}});
  ASSERT_TRUE(link.launch());
  // The "closed" event quits with exit code 0, and the end of the stream that follows shows no
  // message while quitting.
  EXPECT_EQ(link.driver.join(), 0);
  EXPECT_TRUE(link.host->quitting.load());
  // The session thread has ended once it let go of its Host handle.
  ASSERT_TRUE(test::eventually([&] { return link.host.use_count() == before; }));
  EXPECT_EQ(count_scripts(link, "后台未能连接"), 0u);
}

TEST(Session, RelaunchMakesTheOldSessionsNextLineInert) {
  LinkApp link;
  const long before = link.host.use_count();
  // The first back-end floods the shell while its UI thread is busy, so that its session still
  // has lines to read when the back-end has ended and a new one is launched.
  test::write_script(link.data_dir,
                     {{"steps",
                       {{{"await_file", "go"}},
                        {{"send_many", {{"line", R"({"event":"hide"})"}, {"count", 200}}}},
                        send({{"id", 1}, {"ok", true}, {"result", "stale"}})}},
                      {"then", "exit"}});
  ASSERT_TRUE(link.launch());
  // UiHold keeps the UI thread busy, so work the session posts piles up unrun.
  test::UiHold hold(link.driver);
  test::write_text(link.data_dir / "go", "");
  ASSERT_TRUE(test::eventually([&] { return test::backend_ended(*link.host); }));
  // Each hide line posts its work and a marker: the session has stopped reading once the UI
  // thread holds both for a whole backlog.
  ASSERT_TRUE(
      test::eventually([&] { return link.driver.host()->queued() >= 2 * kUiBacklogLines; }));

  test::write_script(link.data_dir, {{"steps", Json::array()}, {"then", "wait"}});
  // The relaunch happens while the UI thread is still held, so it must not wait on it.
  ASSERT_TRUE(launch_backend(*link.app, link.host));  // never waits for the UI thread
  ASSERT_EQ(link.host->launch_generation.load(), 2u);
  // This request gets id 1, the same id as the stale reply still unread in the old session.
  auto receiver = send_backend_request(*link.host, {{"method", "tray"}});
  ASSERT_TRUE(receiver);
  // Each session holds one Host handle.
  ASSERT_EQ(link.host.use_count(), before + 2);  // two sessions

  // Once released, the old session reads its leftover lines and ends. Its stale reply does not
  // answer the new request id 1, which stays pending, and its end shows no message.
  hold.release();
  ASSERT_TRUE(test::eventually([&] { return link.host.use_count() == before + 1; }));
  EXPECT_TRUE(receiver->recv_until(std::chrono::steady_clock::now()).timed_out());
  EXPECT_EQ(link.host->pending_replies.lock()->count(1), 1u);
  EXPECT_EQ(count_scripts(link, "后台未能连接"), 0u);
}

// A back-end whose child inherited its output and outlives it: the end of the back-end is the end
// of the link.
TEST(Session, TheBackendsEndEndsTheSessionThoughAChildKeepsItsOutput) {
  LinkApp link;
  test::write_script(
      link.data_dir,
      {{"steps",
        {{{"await_request", true}},
         send({{"event", "activity"}, {"count", 5}}),
         {{"spawn_writer", {{"await_file", "go"}, {"line", R"({"event":"hide"})"}}}}}},
       {"then", "exit"}});
  ASSERT_TRUE(link.launch());
  // The request stays unanswered, so its only outcome is the failure at the end of the link.
  auto waiting = test::start_request(link.host, {{"method", "desktop"}});
  const bool lost = test::eventually([&] { return count_scripts(link, "后台未能连接") == 1; });
  const bool answered = waiting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // "go" is written before the asserts, so the child ends even when a check fails.
  test::write_text(link.data_dir / "go", "");
  ASSERT_TRUE(lost);
  ASSERT_TRUE(answered);
  // The back-end's exit alone ends the session, though the child still holds the pipe open.
  EXPECT_EQ(waiting.get(), fail("工作台连接已中断"));
  // What the back-end wrote before it ended was still handled.
  auto tray = link.driver.tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Morvex Agent · 正在运行 5 个任务");
  EXPECT_FALSE(link.host->backend_writer.lock()->has_value());
}

TEST(Verify, TheShellExitsWithTheBackendsExitCode) {
  struct Case {
    Json steps;
    int code;
  };
  // A child that holds the back-end's output until the "go" file exists.
  const Json orphan = {{"spawn_writer", {{"await_file", "go"}, {"line", "{}"}}}};
  for (const auto& c :
       {Case{{{{"exit", 7}}}, 7}, Case{{{{"kill", 9}}}, 137}, Case{{orphan, {{"exit", 5}}}, 5}}) {
    LinkApp link({.backend_args = {"--verify-package"}});
    test::write_script(link.data_dir, {{"steps", c.steps}, {"then", "exit"}});
    ASSERT_TRUE(link.launch());
    // join runs in a thread, so a hang fails after 20 s instead of stalling the test.
    auto code = std::async(std::launch::async, [&] { return link.driver.join(); });
    const bool ended = code.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    test::write_text(link.data_dir / "go", "");  // the child that held the output ends too
    ASSERT_TRUE(ended);
    EXPECT_EQ(code.get(), c.code);
    // In verify mode the back-end's end shows no connection-lost message.
    EXPECT_EQ(count_scripts(link, "后台未能连接"), 0u);
  }
}

TEST(Verify, WaitingForTheExitHoldsNoLockTheUiThreadNeeds) {
  LinkApp link({.backend_args = {"--verify-upgrade"}});
  test::write_script(
      link.data_dir,
      {{"steps", {{{"close_stdout", true}}, {{"await_file", "go"}}, {{"exit", 3}}}}});
  ASSERT_TRUE(link.launch());
  // Gives the session time to reach its wait for the exit.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The UI thread can still test the back-end and try a relaunch while the session waits.
  EXPECT_TRUE(link.driver.on_ui([&] {
    // Locking backend_process from the UI thread must not block, so the session's wait cannot be
    // holding that lock.
    auto process = link.host->backend_process.lock();
    return (*process)->try_wait().has_value();
  }));
  auto answer = link.retry().wait();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "后台仍在准备，请稍候");
  test::write_text(link.data_dir / "go", "");
  // The back-end's exit code 3 becomes the shell's.
  EXPECT_EQ(link.driver.join(), 3);
}

TEST(Verify, AFailedFirstLaunchExitsWithOneAndTheMessage) {
  LinkApp link({.backend_args = {"--verify-package"}});
  // Without project.json the launch fails with the invalid source-directory message.
  fs::remove(link.source_root / "project.json");
  ::testing::internal::CaptureStderr();
  auto outcome = link.driver.on_ui([&]() -> std::string {
    auto launched = launch_backend(*link.app, link.host);
    if (launched) return "";
    // In verify mode show_connection_lost prints the message to stderr and makes the shell exit
    // with 1.
    show_connection_lost(*link.app, *link.host, launched.error());
    return launched.error();
  });
  EXPECT_EQ(link.driver.join(), 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, "源码目录无效");
  EXPECT_NE(err.find("源码目录无效\n"), std::string::npos);
}

TEST(Retry, RefusalsAndRelaunch) {
  LinkApp link;
  // A task window is refused even while the back-end is down.
  const std::string task = "task-0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(link.driver
                  .on_ui([&] {
                    platform::WindowSpec window;
                    window.label = task;
                    platform::WebviewSpec webview;
                    webview.label = task;
                    webview.data_directory = link.data_dir / "native-webview";
                    return link.app->build_webview_window(window, webview).has_value();
                  })
                  .value_or(false));
  // A retry from a task window is refused, and no launch is made.
  auto from_task = link.retry(task).wait();
  ASSERT_FALSE(from_task);
  EXPECT_EQ(from_task.error(), "工作台正在运行");
  EXPECT_EQ(link.host->launch_generation.load(), 0u);

  // From the main window while the work-bench is down: a launch.
  test::write_script(link.data_dir,
                     {{"steps", {send(ready("http://127.0.0.1:8000"))}}, {"then", "wait"}});
  // From the main window with the work-bench down, retry launches the back-end and answers null.
  auto first = link.retry().wait();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, Json(nullptr));
  EXPECT_EQ(link.host->launch_generation.load(), 1u);
  ASSERT_TRUE(test::eventually([&] { return link.host->workbench_ready.load(); }));

  // Once the work-bench is ready, retry is refused and launch_generation stays at 1.
  auto while_ready = link.retry().wait();
  ASSERT_FALSE(while_ready);
  EXPECT_EQ(while_ready.error(), "工作台正在运行");
  EXPECT_EQ(link.host->launch_generation.load(), 1u);
}

// A retry that lands while the session handles "ready" (whose placement and cookie steps wait for
// the UI thread) must never freeze the shell.
TEST(Retry, HammeringRetryWhileReadyArrivesNeverDeadlocks) {
  LinkApp link;
  Json steps = Json::array();
  Json good = ready("http://127.0.0.1:8000");
  good["cookie"] = {{"name", "sid"}, {"value", "v"}};
  // 150 pairs of accepted and rejected readys flip the ready flag, so the retries below land in
  // both states and during the UI-bound cookie step.
  for (int i = 0; i < 150; ++i) {
    steps.push_back(send(good));
    steps.push_back(send(ready("http://127.0.0.1:80")));  // resets the ready flag
  }
  steps.push_back(send({{"event", "activity"}, {"count", 999}}));
  steps.push_back({{"await_file", "done"}});
  test::write_script(link.data_dir, {{"steps", steps}, {"then", "exit"}});
  ASSERT_TRUE(link.launch());

  std::size_t retries = 0;
  // Retries until the marker tooltip appears; each must be refused with one of the two messages,
  // never relaunch.
  for (;;) {
    auto tray = link.driver.tray("main");
    ASSERT_TRUE(tray);
    if (tray->tooltip == kMarkerTooltip) break;
    // Each retry waits at most 30 s, so a deadlock fails the test instead of freezing it.
    auto answer = link.retry().wait(std::chrono::seconds(30));
    ASSERT_FALSE(answer);
    ASSERT_TRUE(answer.error() == "工作台正在运行" || answer.error() == "后台仍在准备，请稍候")
        << answer.error();
    ++retries;
  }
  EXPECT_GT(retries, 0u);
  EXPECT_EQ(link.host->launch_generation.load(), 1u);
  // Each refused "ready" shows its message; one whose page was still loading shows it again once
  // that page has loaded, and the page the window ends up with shows it.
  EXPECT_GE(count_scripts(link, "本机工作台地址无效"), 150u);
  // sync lets the queued UI work finish before the window's page scripts are read.
  ASSERT_TRUE(link.driver.sync());
  auto shown = link.main_state().page_scripts;
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), connection_lost_script(kWorkbenchAddressInvalidText));
  // Lets the back-end exit.
  test::write_text(link.data_dir / "done", "");
}

}  // namespace
}  // namespace morvex
