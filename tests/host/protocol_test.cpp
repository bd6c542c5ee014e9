// The pure pieces of the line protocol: splitting lines, reply outcomes, tooltips, the startup
// line, the status file text and the connection-lost script.
#include <gtest/gtest.h>

#include <cstring>

#include "host/origin.h"
#include "host/session.h"

namespace morvex {
namespace {

// Lines read from `chunks`, delivered one read at a time.
std::vector<std::string> lines_of(std::vector<std::string> chunks, bool fail_at_end = false) {
  // `next` indexes the chunk being drained; each read copies at most `buffer.size()` bytes, so one
  // chunk can take several reads and the reader sees the data cut at arbitrary points.
  std::size_t next = 0;
  LineReader reader([&](std::span<char> buffer) -> Result<std::size_t> {
    // Once every chunk is used up, the read reports end of stream as 0 bytes, or a failure when
    // `fail_at_end` is set. An empty chunk in the list also returns 0, so it reads as the end of
    // the stream.
    if (next == chunks.size()) {
      if (fail_at_end) return fail("read failed");
      return std::size_t{0};
    }
    std::string& chunk = chunks[next];
    const std::size_t n = std::min(buffer.size(), chunk.size());
    std::memcpy(buffer.data(), chunk.data(), n);
    // Erasing the copied prefix keeps the rest of the chunk for the next read; `next` moves on
    // only once the chunk is empty.
    chunk.erase(0, n);
    if (chunk.empty()) ++next;
    return n;
  });
  std::vector<std::string> lines;
  while (auto line = reader.next_line()) lines.push_back(*line);
  return lines;
}

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsLines) {
  // The reads "a" and "b\n" join into "ab", and a trailing "c" with no line feed is still returned
  // as a final line.
  EXPECT_EQ(lines_of({"a\nb\n"}), (Lines{"a", "b"}));
  EXPECT_EQ(lines_of({"a", "b\n", "c"}), (Lines{"ab", "c"}));
  // One carriage return before the line feed goes; one of a final line stays.
  EXPECT_EQ(lines_of({"a\r\n\r\nb\r\r\nc\r"}), (Lines{"a", "", "b\r", "c\r"}));
  // Two line feeds give two empty lines, not three: nothing after the last feed makes no extra
  // line.
  EXPECT_EQ(lines_of({"\n\n"}), (Lines{"", ""}));
  EXPECT_EQ(lines_of({}), Lines{});
  // A line split across many reads, longer than the read buffer.
  std::string big(3 * BACKEND_LINE_BUFFER_BYTES + 17, 'x');
  EXPECT_EQ(lines_of({big.substr(0, 5000), big.substr(5000) + "\nz\n"}), (Lines{big, "z"}));
}

TEST(LineReader, StopsAtInvalidUtf8AndReadErrors) {
  // Reading stops at the invalid line, so the valid "b" after it is never returned.
  EXPECT_EQ(lines_of({"a\n\xff\nb\n"}), Lines{"a"});
  // An unfinished final line whose last multi-byte sequence is cut short is dropped.
  EXPECT_EQ(lines_of({"a\nb\xc3"}), Lines{"a"});
  // A read error drops the unfinished line.
  EXPECT_EQ(lines_of({"a\nb"}, true), Lines{"a"});
  // A complete multi-byte sequence passes through as one line.
  EXPECT_EQ(lines_of({"\xe4\xb8\xad\n"}), Lines{"\xe4\xb8\xad"});
}

TEST(Utf8, Validation) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80 \xe5\xb7\xa5"));
  // Streaming `bad` into the failure message identifies which sample was accepted.
  for (const char* bad : {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\x80",
                          "\xe5\xb7", "\xf8\x88\x80\x80\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  }
}

TEST(Replies, Outcome) {
  // The reply is parsed, then mapped: only `ok` exactly true gives the result (null when absent);
  // anything else is a failure carrying the error string or a fixed default message.
  auto outcome = [](const char* text) { return reply_outcome(*parse_json(text)); };
  EXPECT_EQ(outcome(R"({"id":1,"ok":true,"result":{"a":[1]}})"), Json::parse(R"({"a":[1]})"));
  EXPECT_EQ(outcome(R"({"id":1,"ok":true})"), Json(nullptr));
  EXPECT_EQ(outcome(R"({"id":1,"ok":false})"), fail("桌面操作未完成"));
  // `ok` given as 1 is not true, and an empty error string is kept as it is rather than replaced
  // by the default.
  EXPECT_EQ(outcome(R"({"id":1,"ok":1,"error":""})"), fail(""));
  EXPECT_EQ(outcome(R"({"id":1,"ok":"true","error":"坏了"})"), fail("坏了"));
  // A non-string error falls back to the default message.
  EXPECT_EQ(outcome(R"({"id":1,"error":5})"), fail("桌面操作未完成"));
  // With `ok` true the error field is ignored, and an explicit null result comes back as null.
  EXPECT_EQ(outcome(R"({"id":1,"ok":true,"error":"x","result":null})"), Json(nullptr));
}

TEST(Events, ActivityTooltip) {
  const std::string waiting = "Morvex Agent · 后台等待任务";
  // Zero, negative, fractional, missing, string and 3.0 counts all give the waiting text, so only
  // an integral positive JSON integer counts as running tasks.
  for (const char* text : {R"({"count":0})", R"({"count":-3})", R"({"count":2.5})", R"({})",
                           R"({"count":"3"})", R"({"count":3.0})"}) {
    EXPECT_EQ(activity_tooltip(*parse_json(text)), waiting) << text;
  }
  EXPECT_EQ(activity_tooltip(*parse_json(R"({"count":3})")), "Morvex Agent · 正在运行 3 个任务");
  // The largest unsigned 64-bit value prints in full, so the count is not narrowed to a smaller or
  // signed type.
  EXPECT_EQ(activity_tooltip(*parse_json(R"({"count":18446744073709551615})")),
            "Morvex Agent · 正在运行 18446744073709551615 个任务");
}

TEST(Events, StartupLine) {
  const Instant t0{};
  EXPECT_EQ(startup_line(t0, t0 + std::chrono::milliseconds(2500)),
            "[startup] backend_ready=2.50s\n");
  // Just under 1.005 s prints as 1.00s.
  EXPECT_EQ(startup_line(t0, t0 + std::chrono::nanoseconds(1'004'999'999)),
            "[startup] backend_ready=1.00s\n");
  // A ready time before the start gives 0.00s rather than a negative figure.
  EXPECT_EQ(startup_line(t0 + std::chrono::seconds(1), t0), "[startup] backend_ready=0.00s\n");
  EXPECT_EQ(startup_line(t0, t0 + std::chrono::seconds(75)), "[startup] backend_ready=75.00s\n");
}

TEST(Events, NativeStatusText) {
  EXPECT_EQ(native_status_text(Json(nullptr), 42),
            R"({"backend_pid":null,"host_pid":42,"shell":"lathe","version":"1.6.37"})");
  // The object is embedded as JSON with its keys re-sorted (b, a becomes a, b), and the top-level
  // keys are alphabetical too.
  EXPECT_EQ(native_status_text(*parse_json(R"({"b":1,"a":"x"})"), 7),
            R"({"backend_pid":{"a":"x","b":1},"host_pid":7,"shell":"lathe","version":"1.6.37"})");
}

TEST(ConnectionLost, ScriptEmbedsTheMessageAsJson) {
  // The quote, backslash and line feed in the message must come out as the JSON literal `m` in
  // both places, so the message cannot end the script's string.
  const std::string script = connection_lost_script("a\"b\\c\nd");
  const std::string m = R"("a\"b\\c\nd")";
  // The script calls the page's `morvexNativeError` hook when present; otherwise it replaces the
  // body with a paragraph and a button that invokes `retry_backend` and shows any error in that
  // paragraph.
  EXPECT_EQ(script,
            "if(window.morvexNativeError)window.morvexNativeError(" + m +
                ");else{document.body.textContent='';const main=document.createElement('main'),"
                "p=document.createElement('p'),button=document.createElement('button');"
                "p.textContent=" +
                m +
                ";button.textContent='重新打开';button.onclick=()=>window.__MORVEX__.invoke("
                "'retry_backend').catch(error=>p.textContent=String(error));main.append(p,button)"
                ";document.body.append(main)}");
}

}  // namespace
}  // namespace morvex

namespace morvex {
namespace {

TEST(WorkbenchOrigin, Table) {
  Host host;
  // A fresh Host has no work-bench URL, so no URL matches.
  EXPECT_FALSE(is_workbench_origin(host, *Url::parse("http://127.0.0.1:8000/")));
  *host.workbench_url.write() = *Url::parse("http://127.0.0.1:8000/");
  // A URL matches only on the same scheme, host and port. A user name rejects it while a password
  // alone does not, and a blob URL counts by its inner origin. "localhost" is not treated as the
  // address, and the last two numeric spellings match, so hosts are compared after URL parsing has
  // normalised them.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8000/desktop/x?y=1#z", true},
      {"http://127.0.0.1:8001/", false},
      {"https://127.0.0.1:8000/", false},
      {"ws://127.0.0.1:8000/", false},
      {"http://localhost:8000/", false},
      {"http://u@127.0.0.1:8000/", false},
      {"http://:pw@127.0.0.1:8000/", true},
      {"blob:http://127.0.0.1:8000/5f0c", true},
      {"blob:http://127.0.0.1:8001/5f0c", false},
      {"about:blank", false},
      {"data:text/html,x", false},
      {"morvex://app.morvex.localhost/index.html", false},
      {"http://2130706433:8000/", true},
      {"http://0x7f.1:8000/", true},
  };
  for (const auto& [text, expected] : cases) {
    auto url = Url::parse(text);
    // An ASSERT, so a row the parser rejects stops the test instead of being reported as a
    // mismatch.
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(is_workbench_origin(host, *url), expected) << text;
  }
}

}  // namespace
}  // namespace morvex
