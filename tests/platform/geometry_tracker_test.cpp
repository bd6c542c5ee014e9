// The geometry tracker against the orders of events that five real window managers send (the
// fixtures in tests/platform/geometry/, recorded by scripts/record-wm-fixtures), and against orders
// they send only now and then (a busy machine splits a burst, a request is dropped).
//
// Both are scripts in the tracker's own journal form: reports, requests and bursts, each request
// and burst with what the tracker asked of the toolkit then ("-> ..."), which the replay must ask
// again. A fixture adds what the X server showed once the window manager was quiet ("truth ..."):
// the tracker must answer just that for a window in the normal state, and a maximised, minimised or
// hidden window must go back to the rectangle it answered. A hand-written script says what the
// tracker answers ("expect X Y W H normal|maximized @MS").
#include "platform/geometry_tracker.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace morvex::platform {

// How a failed comparison prints a command.
void PrintTo(const GeometryCommand& c, std::ostream* out) {
  if (c.move) *out << "move " << c.move->x << " " << c.move->y << " ";
  if (c.resize) *out << "resize " << c.resize->width << " " << c.resize->height << " ";
  if (c.maximize) *out << "maximize";
}

namespace {

using Time = GeometryTracker::Time;

struct Answer {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& a) {
  return out << a.width << "x" << a.height << "+" << a.x << "+" << a.y
             << (a.maximized ? " maximized" : " normal");
}

// Replays one script, line by line, reporting each mismatch with its line.
class Replay {
 public:
  void run(std::istream& in) {
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (line.empty() || line[0] == '#') continue;
      SCOPED_TRACE("line " + std::to_string(number) + ": " + line);
      step(line);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

 private:
  static Time at(const std::string& word) {
    return Time(std::chrono::milliseconds(std::stoll(word.substr(1))));
  }

  static GeometryCommand command_after(std::istringstream& words) {
    GeometryCommand command;
    std::string word;
    while (words >> word) {
      if (word == "move") {
        GeoPoint p;
        words >> p.x >> p.y;
        command.move = p;
      } else if (word == "resize") {
        GeoSize s;
        words >> s.width >> s.height;
        command.resize = s;
      } else if (word == "maximize") {
        command.maximize = true;
      }
    }
    return command;
  }

  // The time and the recorded command that close a request or burst line.
  static std::pair<Time, GeometryCommand> tail(std::istringstream& words) {
    std::string word;
    Time now{};
    while (words >> word) {
      if (word[0] == '@') now = at(word);
      if (word == "->") return {now, command_after(words)};
    }
    return {now, GeometryCommand{}};
  }

  static std::optional<FrameExtents> frame_of(std::istringstream& words) {
    std::string first;
    words >> first;
    if (first == "none") return std::nullopt;
    FrameExtents f;
    f.left = std::stoi(first);
    words >> f.right >> f.top >> f.bottom;
    return f;
  }

  Answer answer(Time now) const {
    auto position = tracker_->position(now).value_or(GeoPoint{-1, -1});
    auto size = tracker_->outer_size(now);
    return Answer{position.x, position.y, size.width, size.height, tracker_->maximized(now)};
  }

  void step(const std::string& line) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    if (kind == "scenario") return;
    if (kind == "window") {
      GeoSize client, min;
      FrameExtents estimate;
      int step = 1;  // optional: the toolkit's scale
      words >> client.width >> client.height >> min.width >> min.height >> estimate.left >>
          estimate.right >> estimate.top >> estimate.bottom;
      if (!(words >> step)) step = 1;
      tracker_.emplace(client, min, estimate, step);
      answered_.reset();
      away_ = false;
      return;
    }
    ASSERT_TRUE(tracker_) << "no window line before";
    GeometryTracker& t = *tracker_;
    if (kind == "configure") {
      GeoRect r;
      words >> r.x >> r.y >> r.width >> r.height;
      t.configured(r);
    } else if (kind == "frame") {
      t.framed(frame_of(words));
    } else if (kind == "state") {
      WmState state;
      std::string flag;
      while (words >> flag) {
        state.maximized |= flag == "maximized";
        state.fullscreen |= flag == "fullscreen";
        state.minimized |= flag == "minimized";
      }
      t.state_changed(state);
    } else if (kind == "map") {
      t.mapped(frame_of(words));
    } else if (kind == "unmap") {
      t.unmapped();
    } else if (kind == "hide") {
      t.hide();
    } else if (kind == "show") {
      auto [now, want] = tail(words);
      EXPECT_EQ(t.show(), want);
    } else if (kind == "settle") {
      auto [now, want] = tail(words);
      EXPECT_EQ(t.settle(now), want) << "(a fixture recorded before a change to what the tracker "
                                        "asks for: scripts/record-wm-fixtures)";
    } else if (kind == "move") {
      GeoPoint p;
      words >> p.x >> p.y;
      auto [now, want] = tail(words);
      EXPECT_EQ(t.move(p, now), want);
    } else if (kind == "resize") {
      GeoSize s;
      words >> s.width >> s.height;
      auto [now, want] = tail(words);
      EXPECT_EQ(t.resize(s, now), want);
    } else if (kind == "maximize") {
      auto [now, want] = tail(words);
      t.maximize(now);
    } else if (kind == "expect") {
      Answer want;
      std::string how, when;
      words >> want.x >> want.y >> want.width >> want.height >> how >> when;
      want.maximized = how == "maximized";
      EXPECT_EQ(answer(at(when)), want);
    } else if (kind == "truth") {
      truth(words);
    } else {
      FAIL() << "unknown line";
    }
  }

  // What the X server showed: a normal window is answered as it is, and a maximised one as
  // maximised; a window out of sight (minimised or hidden) keeps its answer; and a window back in
  // the normal state is where it was answered to go back to.
  void truth(std::istringstream& words) {
    std::string first, how, when;
    Answer seen;
    if (words >> first; first == "withdrawn") {
      how = first;
      words >> when;
    } else {
      seen.x = std::stoi(first);
      words >> seen.y >> seen.width >> seen.height >> how >> when;
    }
    const Answer now = answer(at(when));
    if (how == "normal") {
      EXPECT_EQ(now, seen);
      if (answered_ && away_) {
        EXPECT_EQ(seen, (Answer{answered_->x, answered_->y, answered_->width, answered_->height}))
            << "the window is not back where it was answered to go";
      }
    } else if (how == "maximized") {
      EXPECT_TRUE(now.maximized);
    } else if (answered_) {  // iconic, withdrawn
      EXPECT_EQ(now, *answered_);
    }
    away_ = how != "normal";
    answered_ = now;
  }

  std::optional<GeometryTracker> tracker_;
  std::optional<Answer> answered_;  // at the last truth
  bool away_ = false;               // the last truth was not the normal state
};

class RecordedWindowManager : public ::testing::TestWithParam<const char*> {};

TEST_P(RecordedWindowManager, TheTrackerAnswersWhatTheWindowShowsAndAsksAsWhenRecorded) {
  std::ifstream in(std::string(MORVEX_SOURCE_DIR) + "/tests/platform/geometry/" + GetParam() +
                   ".txt");
  ASSERT_TRUE(in) << "no fixture for " << GetParam();
  Replay().run(in);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, RecordedWindowManager,
                         ::testing::Values("openbox", "xfwm4", "mutter", "metacity", "kwin"),
                         [](const auto& info) { return std::string(info.param); });

struct Script {
  const char* name;
  const char* text;
};

class GeometryScript : public ::testing::TestWithParam<Script> {};

TEST_P(GeometryScript, Replays) {
  std::istringstream in(GetParam().text);
  Replay().run(in);
}

// Orders of events seen only now and then, and what no window manager sent during the recording.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeometryScript,
    ::testing::Values(
        // Configure events that still show the old place are older than the move; the move
        // counts from the request until the window shows it.
        Script{"AStaleConfigureDoesNotUndoAMove", R"(
window 480 360 320 240 0 0 0 0
move 150 90 @0 -> move 150 90
show -> move 150 90
map 1 1 20 5
configure 151 110 480 360
settle @10
move 300 200 @20 -> move 300 200
expect 300 200 482 385 normal @20
configure 151 110 480 360
settle @30
expect 300 200 482 385 normal @30
configure 301 220 480 360
settle @40
expect 300 200 482 385 normal @9000
)"},
        // A move the window manager drops does not count for ever.
        Script{"ADroppedMoveStopsCountingAfterAWhile", R"(
window 480 360 320 240 0 0 0 0
show
map 1 1 20 5
configure 151 110 480 360
settle @10
move 300 200 @20 -> move 300 200
expect 300 200 482 385 normal @2019
expect 150 90 482 385 normal @2020
)"},
        // The window manager puts the window elsewhere (or the user moves it meanwhile): that
        // is where it is.
        Script{"AMoveCarriedOutElsewhereIsTakenAtOnce", R"(
window 480 360 320 240 0 0 0 0
show
map 1 1 20 5
configure 151 110 480 360
settle @10
move 3000 200 @20 -> move 3000 200
configure 1439 220 480 360
settle @30
expect 1438 200 482 385 normal @30
)"},
        // Hidden while maximised: the window manager erases the state; the window still counts
        // as maximised and is shown maximised again.
        Script{"TheMaximisedStateIsKeptWhileHidden", R"(
window 480 360 320 240 0 0 0 0
move 150 90 @0 -> move 150 90
show -> move 150 90
map 1 1 20 5
configure 151 110 480 360
settle @10
state maximized
frame 0 0 19 0
configure 0 19 1920 1061
settle @20
hide
state maximized
unmap
state
frame 0 0 0 0
configure 150 90 480 360
settle @30
expect 150 90 482 385 maximized @30
show -> move 150 90 resize 480 360 maximize
)"},
        // At scale 2 the client area comes in steps of two pixels: a recorded rectangle whose
        // client area falls between two (a frame 25 pixels high) gets the step below, and the
        // window showing that is the request carried out, answered at once.
        Script{"AtScaleTwoTheClientAreaTakesTheStepBelow", R"(
window 480 360 320 240 0 0 0 0 2
move 401 301 @0 -> move 401 301
resize 1500 1100 @0 -> resize 1500 1100
show -> move 401 301 resize 1500 1100
map 1 1 24 1
configure 402 325 1500 1100
settle @10 -> resize 1498 1074
configure 402 325 1498 1074
settle @20
expect 401 301 1500 1099 normal @20
)"},
        // A busy machine delivers the un-maximising in two bursts, the state first: the
        // maximised geometry of the first is not learnt, and an owed rectangle is asked for.
        Script{"UnmaximisingInTwoBurstsLearnsOnlyTheNormalGeometry", R"(
window 480 360 320 240 1 1 20 5
move 150 90 @0 -> move 150 90
resize 902 625 @0 -> resize 900 600
maximize @0
show -> move 150 90 resize 900 600 maximize
state maximized
map 0 0 19 0
configure 0 19 1920 1061
settle @10
expect 150 90 902 625 maximized @10
state
settle @20 -> resize 900 600
expect 150 90 902 625 normal @20
frame 1 1 20 5
configure 151 110 900 600
settle @30
expect 150 90 902 625 normal @9000
)"},
        // A frame first guessed wrong: the size is asked for again with the real frame, the
        // position right after (asked together, the toolkit's size request would carry the old
        // position).
        Script{"AWrongFrameEstimateIsMendedOnceTheFrameIsKnown", R"(
window 480 360 320 240 0 0 0 0
move 150 90 @0 -> move 150 90
resize 902 625 @0 -> resize 902 625
show -> move 150 90 resize 902 625
map 5 5 29 5
configure 155 119 902 625
settle @10 -> resize 892 591
configure 155 119 892 591
settle @20
expect 150 90 902 625 normal @20
)"},
        // A rectangle asked for while maximised is the window's once it is back.
        Script{"ARectangleAskedForWhileMaximisedIsGivenWhenBack", R"(
window 480 360 320 240 0 0 0 0
show
map 1 1 20 5
configure 151 110 480 360
settle @10
state maximized
frame 0 0 19 0
configure 0 19 1920 1061
settle @20
move 300 200 @30
resize 702 525 @30
expect 300 200 702 525 maximized @5000
state
frame 1 1 20 5
configure 151 110 480 360
settle @5010 -> resize 700 500
configure 151 110 700 500
settle @5020 -> move 300 200
configure 301 220 700 500
settle @5030
expect 300 200 702 525 normal @5030
)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace morvex::platform
