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

#include <cstdlib>
#include <fstream>
#include <random>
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
        // A window mapped maximised in the frame the window manager told before mapping it, at
        // a corner the toolkit cannot express at scale 2, and un-maximised (here in the burst of
        // its mapping): the window manager gives back the normal client area before the normal
        // frame, and in the maximised frame it shows the corner asked for, which the window does
        // not have. The move is asked for again once the burst shows where the window is.
        Script{"TheNormalClientAreaInTheMaximisedFrameIsNoPlaceTheWindowHas", R"(
window 2240 1720 1280 960 1 1 20 5 2
move 301 201 @0 -> move 301 201
resize 1500 1100 @0 -> resize 1498 1074
maximize @0
show -> move 301 201 resize 1498 1074 maximize
state maximized
configure 1 20 2240 1720
frame 0 0 19 0
configure 0 19 1498 1074
map 0 0 19 0
configure 0 19 2560 1581
state
configure 301 220 2560 1581
frame 1 1 20 5
configure 301 220 1498 1074
settle @1500 -> move 301 201
expect 301 201 1500 1099 normal @1500
configure 302 221 1498 1074
settle @1600
expect 301 201 1500 1099 normal @5000
)"},
        // Moved, resized and maximised by the user before the host has judged the move and
        // resize (a busy machine, openbox at scale 2): the maximised frame comes only after the
        // maximised burst, with the state normal again and the maximised client area still
        // shown. That is no normal geometry: the size still owed is asked for in the normal
        // frame, and the window is back where it was asked to go.
        Script{"TheMaximisedClientAreaInALateMaximisedFrameIsNoNormalGeometry", R"(
window 960 720 640 480 1 1 20 5 2
move 799 427 @0 -> move 799 427
show -> move 799 427
state
configure 800 447 960 720
frame 1 1 20 5
configure 799 446 960 720
map 1 1 20 5
configure 800 447 960 720
move 1040 568 @280 -> move 1040 568
resize 1142 865 @281 -> resize 1140 840
settle @360
configure 1041 588 960 720
configure 1041 588 1140 840
state maximized
configure 0 19 2560 1581
settle @571
frame 0 0 19 0
configure 0 19 2560 1581
state
settle @852 -> resize 1140 840
expect 1040 568 1142 865 normal @852
configure 1041 588 2560 1581
frame 1 1 20 5
configure 1041 588 1140 840
settle @1004
expect 1040 568 1142 865 normal @5000
)"},
        // A busy machine delivers the un-maximising in two bursts, the state first: the
        // maximised geometry of the first is not learnt, and an owed rectangle waits for the
        // second, which shows it given.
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
settle @20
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
        // A restore at the work area's bottom edge, asked again once the frame is known: the
        // window manager keeps the window inside the work area, so a move asked before the
        // resize shows is moved by the old, taller size less far. It is asked once the size
        // shows.
        Script{"AnOwedMoveWaitsForTheResizeOnItsWay", R"(
window 1120 860 640 480 0 0 0 0
move 1560 863 @0 -> move 1560 863
resize 1000 700 @0 -> resize 1000 700
show -> move 1560 863 resize 1000 700
configure 1560 863 1000 700
frame 0 0 37 0
state
map 0 0 37 0
move 1560 863 @100 -> move 1560 863
resize 1000 700 @100 -> resize 1000 663
settle @130
configure 1560 863 1000 663
settle @200 -> move 1560 863
configure 1560 900 1000 663
settle @300
expect 1560 863 1000 700 normal @9000
)"},
        // The back-end asks again for the rectangle the window already shows in reports of a
        // burst not judged yet: the answer is that rectangle at once, not the size the last burst
        // learnt, which a save right after the request would write.
        Script{"ARequestShownInABurstNotJudgedYetIsTheAnswer", R"(
window 1120 860 640 480 0 0 0 0
move 1560 863 @0 -> move 1560 863
resize 1000 700 @0 -> resize 1000 700
show -> move 1560 863 resize 1000 700
state
configure 1560 863 1000 700
map 0 0 41 0
settle @200 -> resize 1000 659
configure 1560 863 1000 659
move 1560 863 @280 -> move 1560 863
resize 1000 700 @280
expect 1560 863 1000 700 normal @280
configure 1560 904 1000 659
settle @350
expect 1560 863 1000 700 normal @9000
)"},
        // The window shows where it was asked to go, and the user moves it before the burst of
        // its mapping has been judged: the move is the user's, not the window manager placing the
        // window elsewhere, and the old place is not asked for again.
        Script{"AUsersMoveInTheBurstOfAShowIsLearnt", R"(
window 480 360 320 240 0 0 0 0
move 1040 620 @0 -> move 1040 620
show -> move 1040 620
state
configure 1040 620 480 360
frame 0 0 37 0
configure 1040 657 480 360
map 0 0 37 0
state
configure 939 1067 480 360
settle @100
expect 939 1030 480 397 normal @100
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
)"},
        // The user moves the window and minimises it at once: the move is in the burst that
        // ends minimised (the window manager unmaps the window and may take its frame away).
        Script{"AMoveInTheBurstOfAMinimiseIsLearnt", R"(
window 480 360 320 240 1 1 20 5
show
map 1 1 20 5
configure 151 110 480 360
settle @10
configure 401 310 480 360
state minimized
unmap
frame none
settle @20
hide
expect 400 290 482 385 normal @20
show -> move 400 290 resize 480 360
)"},
        // Un-maximised and at once minimised: the normal geometry is learnt, the state too.
        Script{"AnUnmaximiseInTheBurstOfAMinimiseIsLearnt", R"(
window 480 360 320 240 1 1 20 5
show
map 1 1 20 5
configure 151 110 480 360
settle @10
state maximized
frame 0 0 19 0
configure 0 19 1920 1061
settle @20
state
frame 1 1 20 5
configure 251 210 480 360
state minimized
unmap
settle @30
hide
expect 250 190 482 385 normal @30
)"},
        // Maximised and at once minimised, then hidden: it counts as maximised.
        Script{"AMaximiseInTheBurstOfAMinimiseIsLearnt", R"(
window 480 360 320 240 1 1 20 5
show
map 1 1 20 5
configure 151 110 480 360
settle @10
state maximized
frame 0 0 19 0
configure 0 19 1920 1061
state maximized minimized
unmap
settle @20
hide
expect 150 90 482 385 maximized @20
show -> move 150 90 resize 480 360 maximize
)"},
        // Started maximised, its frame guessed wrong, and un-maximised on a busy machine: the
        // new state comes in a burst of its own, the normal geometry in the next (openbox). The
        // rectangle owed waits for it, and is asked for in the frame the window then shows.
        Script{"AnOwedRectangleWaitsForTheNormalGeometryAfterTheState", R"(
window 1120 860 640 480 0 0 0 0
move 200 150 @0 -> move 200 150
resize 902 625 @0 -> resize 902 625
maximize @0
show -> move 200 150 resize 902 625 maximize
state maximized
frame 0 0 19 0
configure 0 19 1920 1061
map 0 0 19 0
settle @400
state
settle @2300
configure 201 170 1920 1061
frame 1 1 20 5
configure 201 170 902 625
settle @2530 -> resize 900 600
configure 201 170 900 600
settle @2600
expect 200 150 902 625 normal @2600
)"},
        // Started maximised from a record, its frame guessed wrong: the user un-maximises the
        // window and resizes and moves it at once, and the burst is judged only after that. The
        // window manager first showed the size asked for in its real frame; what the user did
        // since wins, and nothing is asked for again.
        Script{"TheUsersChangeRightAfterUnmaximisingAWindowStartedMaximisedIsKept", R"(
window 480 360 320 240 0 0 0 0
move 150 90 @0 -> move 150 90
resize 1000 700 @0 -> resize 1000 700
maximize @0
show -> move 150 90 resize 1000 700 maximize
state maximized
map 0 0 19 0
configure 0 19 1920 1061
settle @100
state
frame 1 1 20 5
configure 151 110 1000 700
configure 201 170 900 600
settle @900
expect 200 150 902 625 normal @900
settle @5000
expect 200 150 902 625 normal @5000
)"},
        // The same, the user only drags the window, and the window manager gives back the
        // normal position before the normal size and the frame: the size is asked for again in
        // the real frame, where the user left the window.
        Script{"AUsersDragRightAfterUnmaximisingAWindowStartedMaximisedIsKept", R"(
window 480 360 320 240 0 0 0 0
move 150 90 @0 -> move 150 90
resize 1000 700 @0 -> resize 1000 700
maximize @0
show -> move 150 90 resize 1000 700 maximize
state maximized
map 0 0 19 0
configure 0 19 1920 1061
settle @100
state
configure 151 110 1920 1061
frame 1 1 20 5
configure 151 110 1000 700
configure 401 320 1000 700
settle @900 -> resize 998 675
configure 401 320 998 675
settle @1000
expect 400 300 1000 700 normal @1000
)"},
        // Maximised, the shell asks for a rectangle (the back-end's ready restores the record),
        // and the user un-maximises the window and drags it at once: where the user put it wins;
        // the size the user did not change is given.
        Script{"ARectangleAskedForWhileMaximisedGivesWayToTheUsersChange", R"(
window 480 360 320 240 1 1 20 5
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
state
frame 1 1 20 5
configure 151 110 480 360
configure 701 420 480 360
settle @5010 -> resize 700 500
expect 700 400 702 525 normal @5010
configure 701 420 700 500
settle @5020
expect 700 400 702 525 normal @5020
)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A window manager that carries out what it is asked exactly, and a user who moves, resizes,
// maximises, un-maximises and minimises the window at random moments while the shell asks for
// rectangles and hides and shows the window (hiding it when it is minimised, as the shell does).
// The window may start maximised, its frame guessed wrong before it is shown. The reports of one
// change come in one burst or are split over several, a burst may end with the window minimised
// right after the user's change, and the user may change the window the window manager has just
// un-maximised before that burst is judged. The user may drag the window by its title bar (out of
// maximising, too), while the window manager drops what it is asked or carries it out at once.
// Whatever the order, once a burst is judged the tracker answers the rectangle the window has in
// the normal state (or goes back to) and whether it is maximised: what the user did last is what is
// answered, and nothing takes the window from where the user dropped it. Seeded: the seed is
// printed, and MORVEX_WALK_SEED replays one.
class WalkedWindow {
 public:
  explicit WalkedWindow(unsigned seed) : rng_(seed) {}

  void walk(int steps) {
    t_.move({normal_.x, normal_.y}, now_);
    t_.resize({normal_.width, normal_.height}, now_);
    // A record may start the window maximised.
    if (pick(0, 2) == 0) t_.maximize(now_);
    show();
    for (int i = 0; i < steps && !::testing::Test::HasFailure(); ++i) {
      const Time next = now_ + std::chrono::milliseconds(pick(1, 900));
      // The host settles again when a request on its way stops counting.
      if (auto deadline = t_.deadline(); deadline && *deadline <= next) {
        now_ = std::max(now_, *deadline);
        settle();
      }
      now_ = std::max(now_, next);
      switch (pick(0, 12)) {
        case 0:
        case 1:
          if (on_screen() && !maximized_) user_moves();
          break;
        case 2:
          if (on_screen() && !maximized_) user_resizes();
          break;
        case 3:
          if (on_screen()) user_maximises(!maximized_);
          break;
        case 4:
          if (on_screen()) user_minimises();
          break;
        case 5:
          if (shown_) shell_hides();
          break;
        case 6:
          if (!shown_) show();
          break;
        case 7:
          shell_asks();
          break;
        case 12:
          if (on_screen()) user_drags();
          break;
        default:
          settle();
          check();
          break;
      }
    }
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  bool on_screen() const { return shown_ && !minimized_; }
  FrameExtents frame() const { return maximized_ ? kZoomedFrame : kFrame; }
  GeoRect client() const {
    if (maximized_) return GeoRect{0, 19, 1920, 1061};
    return GeoRect{normal_.x + kFrame.left, normal_.y + kFrame.top,
                   normal_.width - kFrame.left - kFrame.right,
                   normal_.height - kFrame.top - kFrame.bottom};
  }
  void trace(const std::string& step) { trail_ += step + "; "; }

  // What the window manager reports of the window as it is now.
  void report_state() { t_.state_changed(WmState{maximized_, false, minimized_}); }
  // The new frame and the new client area come in either order.
  void report_geometry() {
    if (!mapped_) return;
    if (pick(0, 1)) {
      t_.framed(frame());
      t_.configured(client());
    } else {
      t_.configured(client());
      t_.framed(frame());
    }
  }

  void user_moves() {
    normal_.x = pick(0, 1400);
    normal_.y = pick(0, 600);
    trace("user move " + std::to_string(normal_.x) + " " + std::to_string(normal_.y));
    report_geometry();
    drop_.reset();
  }
  void user_resizes() {
    normal_.width = pick(400, 500);
    normal_.height = pick(300, 470);
    trace("user resize " + std::to_string(normal_.width) + " " + std::to_string(normal_.height));
    report_geometry();
  }
  // The user drags the window by its title bar, out of maximising if it is maximised, in a few
  // steps, each judged as it comes; the window manager drops whatever it is asked meanwhile, or
  // carries it out as it comes.
  void user_drags() {
    dropping_ = pick(0, 1) == 0;
    trace(dropping_ ? "user drag, requests dropped" : "user drag");
    for (int step = pick(2, 4); step > 0; --step) {
      normal_.x = pick(0, 1400);
      normal_.y = pick(0, 600);
      trace("to " + std::to_string(normal_.x) + " " + std::to_string(normal_.y));
      if (maximized_) {
        maximized_ = false;
        report_state();
        // What the shell asked for while it was maximised is not given: the drag overtakes it.
        pending_.reset();
      }
      report_geometry();
      drop_ = GeoPoint{normal_.x, normal_.y};
      now_ += std::chrono::milliseconds(pick(1, 300));
      settle();
    }
    dropping_ = false;
  }
  void user_maximises(bool on) {
    trace(on ? "user maximise" : "user unmaximise");
    // A change that lands in the burst of a maximise is not seen in the normal state at all.
    if (on) settle();
    maximized_ = on;
    // Either order: the state first or the geometry first.
    if (pick(0, 1)) {
      report_state();
      report_geometry();
    } else {
      report_geometry();
      report_state();
    }
    // The user's next change may come before the burst is judged.
    if (!on && pick(0, 1)) settle();
  }
  // The window manager unmaps a window it minimises; the host hears the state and hides the
  // window, judging first what came before.
  void user_minimises() {
    trace("user minimise");
    minimized_ = true;
    report_state();
    mapped_ = false;
    t_.unmapped();
    if (pick(0, 1)) t_.framed(std::nullopt);
    shell_hides();
  }
  void shell_hides() {
    trace("hide");
    settle();
    t_.hide();
    shown_ = false;
    if (mapped_) t_.unmapped();
    mapped_ = false;
    minimized_ = false;
    // The window manager forgets the state of a window it lets go of and puts the client where
    // the frame was.
    t_.state_changed(WmState{});
    if (!maximized_) t_.configured(GeoRect{normal_.x, normal_.y, client().width, client().height});
    settle();
  }
  void show() {
    trace("show");
    pending_.reset();
    GeometryCommand command = t_.show();
    shown_ = true;
    carry_out(command, true);
    if (command.maximize) maximized_ = true;
    mapped_ = true;
    report_state();
    t_.mapped(frame());
    report_geometry();
    settle();  // on screen for the user only once its mapping is judged
  }
  // The shell asks for a rectangle (the back-end's ready restores the record, say).
  void shell_asks() {
    GeoPoint corner{pick(0, 1400), pick(0, 600)};
    GeoSize outer{pick(400, 500), pick(300, 470)};
    trace("ask " + std::to_string(corner.x) + " " + std::to_string(corner.y) + " " +
          std::to_string(outer.width) + " " + std::to_string(outer.height));
    carry_out(t_.move(corner, now_), false);
    carry_out(t_.resize(outer, now_), false);
    drop_.reset();
    settle();
    // A maximised window gets it once back: the window manager does not know it yet.
    if (maximized_ && on_screen())
      pending_ = GeoRect{corner.x, corner.y, outer.width, outer.height};
    if (!shown_) pending_.reset();
  }
  void carry_out(const GeometryCommand& command, bool mapping) {
    if (command.move || command.resize) lost_ = dropping_;
    if (dropping_) return;
    if (command.resize) {
      normal_.width = command.resize->width + kFrame.left + kFrame.right;
      normal_.height = command.resize->height + kFrame.top + kFrame.bottom;
    }
    if (command.move) {
      normal_.x = command.move->x;
      normal_.y = command.move->y;
    }
    if (!mapping && (command.move || command.resize) && !maximized_) report_geometry();
  }
  void settle() {
    GeometryCommand command = t_.settle(now_);
    now_ += std::chrono::milliseconds(1);
    if (on_screen() && !maximized_) frame_known_ = true;
    carry_out(command, false);
  }

  // Once every report is judged: the answer is the window's normal rectangle and state.
  void check() {
    for (int i = 0; i < 3; ++i) settle();
    // And once the window has stood still until nothing is on its way.
    for (int i = 0; i < 3; ++i) {
      auto deadline = t_.deadline();
      if (!deadline) break;
      now_ = std::max(now_, *deadline);
      settle();
    }
    // Asked while maximised: given once the window is back in the normal state.
    if (on_screen() && !maximized_) pending_.reset();
    if (pending_) return;
    // A frame guessed wrong gives sizes the window manager adds the real frame to: they are
    // asked for again once the window shows in the normal state, and only then can be checked.
    if (!frame_known_) return;
    // A request dropped during a drag is asked for again once the window is back in the normal
    // state.
    if (lost_ && (!on_screen() || maximized_)) return;
    auto position = t_.position(now_).value_or(GeoPoint{-1, -1});
    auto size = t_.outer_size(now_);
    EXPECT_EQ((GeoRect{position.x, position.y, size.width, size.height}), normal_)
        << "after: " << trail_;
    EXPECT_EQ(t_.maximized(now_), maximized_) << "after: " << trail_;
    // Nothing takes the window away from where the user dropped it.
    if (drop_ && on_screen() && !maximized_) {
      EXPECT_EQ((GeoPoint{normal_.x, normal_.y}), *drop_) << "dropped; after: " << trail_;
    }
  }

  static constexpr FrameExtents kFrame{1, 1, 20, 5};
  static constexpr FrameExtents kZoomedFrame{0, 0, 19, 0};
  std::mt19937 rng_;
  // The frame the window gets is known before it is shown, or guessed wrong (none).
  FrameExtents estimate_ = pick(0, 1) ? kFrame : FrameExtents{};
  GeometryTracker t_{GeoSize{480, 360}, GeoSize{320, 240}, estimate_};
  Time now_{std::chrono::hours(1)};
  GeoRect normal_{150, 90, 482, 385};
  std::optional<GeoRect> pending_;
  std::optional<GeoPoint> drop_;  // where the user last dropped the window, not moved since
  bool maximized_ = false, minimized_ = false, mapped_ = false, shown_ = false, dropping_ = false,
       lost_ = false;
  bool frame_known_ = estimate_ == kFrame;
  std::string trail_;
};

TEST(GeometryWalk, TheAnswerIsWhatTheUserLeftTheWindowWithInAnyOrder) {
  unsigned first = std::random_device{}();
  int walks = 200;
  if (const char* seed = std::getenv("MORVEX_WALK_SEED")) {
    first = static_cast<unsigned>(std::strtoul(seed, nullptr, 10));
    walks = 1;
  }
  for (int i = 0; i < walks && !::testing::Test::HasFailure(); ++i) {
    const unsigned seed = first + static_cast<unsigned>(i);
    SCOPED_TRACE("MORVEX_WALK_SEED=" + std::to_string(seed));
    WalkedWindow(seed).walk(120);
  }
}

}  // namespace
}  // namespace morvex::platform
