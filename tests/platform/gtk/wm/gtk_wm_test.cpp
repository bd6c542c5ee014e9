// The GTK host's windows under a real window manager (each of five, started by scripts/test):
// positions and sizes are those of the frame the window manager draws, also while a window is
// hidden, minimising and closing reach the window's events, and shows, hides and minimising in any
// order end as the last of them asked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "platform/gtk/gtk_driver.h"
#include "platform/gtk/gtk_internal.h"
#include "support/x11_probe.h"

namespace morvex::platform {
namespace {

using test::GtkDriver;
using test::XProbe;
using test::XRect;
using test::XWindow;

WindowSpec spec_titled(std::string title, bool visible) {
  WindowSpec spec;
  spec.label = title;
  spec.url = *Url::parse("about:blank");
  spec.title = std::move(title);
  spec.inner_size = {480, 360};
  spec.min_inner_size = LogicalSize{320, 240};
  spec.visible = visible;
  spec.centered = true;
  return spec;
}

// A rectangle of the tests, made for a screen of 1920 x 1080 at scale 1, at the scale of the test
// on a screen as many times larger: at scale 2 the corner lies at odd pixels, which no logical
// position of GTK's reaches.
XRect at_scale(const XRect& r) {
  const int s = XProbe::scale();
  return XRect{r.x * s + s - 1, r.y * s + s - 1, r.width * s, r.height * s};
}

// The random choices of a test: its seed is printed, and MORVEX_TEST_SEED replays them.
class Seeded {
 public:
  Seeded() {
    if (const char* given = std::getenv("MORVEX_TEST_SEED")) {
      seed_ = static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
    }
    random_.seed(seed_);
    std::cout << "seed " << seed_ << " (MORVEX_TEST_SEED=" << seed_ << " replays it)" << std::endl;
  }
  std::string trace() const { return "seed " + std::to_string(seed_); }
  // One of 0 .. n-1.
  int pick(int n) { return static_cast<int>(random_() % static_cast<std::uint32_t>(n)); }

 private:
  std::uint32_t seed_ = std::random_device{}();
  std::mt19937 random_;
};

// The host's geometry journal (reports, requests, bursts judged) of the windows made while it is
// kept, for a failed round to show what the host heard and asked.
class KeptJournal {
 public:
  KeptJournal() {
    gtk::geometry_journal() = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_ += line + "\n";
    };
  }
  ~KeptJournal() { gtk::geometry_journal() = nullptr; }
  KeptJournal(const KeptJournal&) = delete;
  KeptJournal& operator=(const KeptJournal&) = delete;
  // What it holds since the last call.
  std::string take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::string lines_;
};

class GtkUnderWindowManager : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x.ok() || !x.window_manager()) GTEST_SKIP() << "needs a window manager (scripts/test)";
  }

  // The managed window of this process titled `title`, waiting for the window manager to list it.
  std::optional<XWindow> managed(GtkDriver& d, const std::string& title) {
    std::optional<XWindow> found;
    d.wait_until([&] {
      found = x.client_titled(::getpid(), title);
      return found.has_value();
    });
    return found;
  }

  // Waits until the window's frame is `want`, as far as the window can take it at the scale (a
  // hang guard only); reports the last one seen.
  void expect_frame(GtkDriver& d, XWindow window, const XRect& want) {
    std::optional<XRect> seen;
    bool met = d.wait_until([&] {
      seen = x.frame(window);
      return seen && seen == x.reachable(window, want);
    });
    if (!met) ADD_FAILURE() << "frame " << (seen ? *seen : XRect{}) << ", wanted " << want;
  }

  // The host's own answer for the window's outer rectangle.
  static std::optional<XRect> reported(GtkDriver& d, NativeWindow* window) {
    return d
        .ui([&]() -> std::optional<XRect> {
          auto position = window->outer_position();
          auto size = window->outer_size();
          if (!position || !size) return std::nullopt;
          return XRect{position->x, position->y, static_cast<int>(size->width),
                       static_cast<int>(size->height)};
        })
        .value_or(std::nullopt);
  }

  // One round of `user_move_rounds`: the window, and where the user is to move it.
  struct Round {
    GtkDriver& d;
    NativeWindow* window;
    XWindow id;
    XRect moved;
    Seeded& seeded;
  };
  // Rounds in which the user moves a window titled `title` to a random corner of the work area
  // (odd ones at scale 2), once it is on screen with its reports judged and then at a user's pace;
  // `round` makes the move and what follows it, and checks the outcome. A failed round ends the
  // test and prints the host's journal of it.
  void user_move_rounds(const std::string& title, int rounds,
                        const std::function<void(Round&)>& round) {
    Seeded seeded;
    SCOPED_TRACE(seeded.trace());
    KeptJournal journal;
    GtkDriver driver;
    auto dir = test::fresh_dir("wm-rounds");
    driver.run([&](GtkDriver& d) {
      auto* window =
          d.window(spec_titled(title, true), test::plain_webview("main", dir), d.callbacks());
      ASSERT_NE(window, nullptr);
      auto id = managed(d, title);
      ASSERT_TRUE(id);
      ASSERT_TRUE(d.wait_event(WindowEventKind::moved));
      const auto area = x.work_area();
      ASSERT_TRUE(area);
      for (int n = 1; n <= rounds; ++n) {
        ASSERT_TRUE(d.wait_until([&] {
          return x.wm_state(*id) == 1 && x.frame(*id) && reported(d, window) == x.frame(*id);
        })) << "round "
            << n;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto frame = x.frame(*id);
        ASSERT_TRUE(frame);
        Round r{d, window, *id,
                XRect{area->x + 10 + seeded.pick(std::max(1, area->width - frame->width - 20)),
                      area->y + 10 + seeded.pick(std::max(1, area->height - frame->height - 20)),
                      frame->width, frame->height},
                seeded};
        {
          SCOPED_TRACE("round " + std::to_string(n) + ": to " + std::to_string(r.moved.x) + "," +
                       std::to_string(r.moved.y));
          round(r);
        }
        if (HasFailure()) break;
        (void)journal.take();  // only a failed round's is shown
      }
    });
    if (HasFailure()) std::cout << "the host's journal of the failed round:\n" << journal.take();
  }

  XProbe x;
};

TEST_F(GtkUnderWindowManager, AHiddenWindowReportsWhereItWasLastShownAndComesBackThere) {
  // Whether the host has judged a burst of reports since the window was mapped: a user moves a
  // window only once it is there, never within the window manager's own burst of mapping it,
  // which the host may take for the window manager placing the window elsewhere.
  std::mutex judged_mutex;
  bool mapped = false;
  bool judged = false;
  gtk::geometry_journal() = [&](const std::string& line) {
    std::lock_guard lock(judged_mutex);
    if (line.starts_with("map")) mapped = true;
    if (mapped && line.starts_with("settle")) judged = true;
  };
  GtkDriver driver;
  auto dir = test::fresh_dir("wm-hidden");
  driver.run([&](GtkDriver& d) {
    auto* window =
        d.window(spec_titled("Moved", true), test::plain_webview("main", dir), d.callbacks());
    ASSERT_NE(window, nullptr);
    auto id = managed(d, "Moved");
    ASSERT_TRUE(id);
    // Once the host has judged the window manager's first reports on screen (it answers where
    // the window shows), the user moves it; the host learns where only from the window manager.
    ASSERT_TRUE(d.wait_until([&] {
      {
        std::lock_guard lock(judged_mutex);
        if (!judged) return false;
      }
      auto frame = x.frame(*id);
      return x.wm_state(*id) == 1 && frame && reported(d, window) == frame;
    }));
    x.move(*id, 301, 202);
    std::optional<XRect> seen;
    ASSERT_TRUE(d.wait_until([&] {
      seen = x.frame(*id);
      return seen && seen->x == 301 && seen->y == 202;
    }));
    EXPECT_TRUE(d.wait_until([&] { return reported(d, window) == seen; }))
        << "host " << reported(d, window).value_or(XRect{}) << ", window manager " << *seen
        << ", now " << x.frame(*id).value_or(XRect{});

    (void)d.ui([&] {
      window->hide();
      return 0;
    });
    ASSERT_TRUE(d.wait_until([&] { return !x.managed(*id); }));
    EXPECT_EQ(reported(d, window), seen);

    (void)d.ui([&] {
      window->show();
      return 0;
    });
    ASSERT_TRUE(managed(d, "Moved"));
    expect_frame(d, *id, *seen);
  });
  gtk::geometry_journal() = nullptr;
}

// A window placed and sized while hidden gets that outer frame once shown: the first window of the
// process, whose frame nobody knows yet, and a later one, for which the frame of the first stands
// in until its own is known.
TEST_F(GtkUnderWindowManager, AHiddenWindowIsPlacedAndSizedByItsFrame) {
  GtkDriver driver;
  auto dir = test::fresh_dir("wm-frame");
  driver.run([&](GtkDriver& d) {
    std::optional<XRect> first_frame, first_client;
    const struct {
      const char* title;
      XRect want;
    } cases[] = {{"First", at_scale({100, 80, 700, 500})},
                 {"Second", at_scale({260, 140, 640, 420})}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.title);
      auto* window =
          d.window(spec_titled(c.title, false), test::plain_webview(c.title, dir), d.callbacks());
      ASSERT_NE(window, nullptr);
      if (first_frame) {
        // Never shown yet: its frame is taken to be the one the first window got.
        auto frame = d.ui([&] {
          auto outer = window->outer_size();
          auto inner = window->inner_size();
          return std::make_pair(outer.value_or(PhysicalSize{}), inner.value_or(PhysicalSize{}));
        });
        ASSERT_TRUE(frame);
        EXPECT_EQ(static_cast<int>(frame->first.width - frame->second.width),
                  first_frame->width - first_client->width);
        EXPECT_EQ(static_cast<int>(frame->first.height - frame->second.height),
                  first_frame->height - first_client->height);
      }
      (void)d.ui([&] {
        window->set_position({c.want.x, c.want.y});
        window->set_size(
            {static_cast<std::uint32_t>(c.want.width), static_cast<std::uint32_t>(c.want.height)});
        window->show();
        return 0;
      });
      auto id = managed(d, c.title);
      ASSERT_TRUE(id);
      expect_frame(d, *id, c.want);
      // The host answers from the configure events that follow the server's change.
      EXPECT_TRUE(d.wait_until([&] { return reported(d, window) == x.reachable(*id, c.want); }))
          << reported(d, window).value_or(XRect{});
      if (!first_frame) {
        first_frame = x.frame(*id);
        first_client = x.client(*id);
        ASSERT_TRUE(first_frame && first_client);
        EXPECT_GT(first_frame->height, first_client->height);  // a frame with a title bar
      }
    }
  });
}

// What the host answers for a window on screen is its normal rectangle as last asked for: a move
// and resize count from the request on, before the window manager has carried them out, and a
// maximised window answers with the rectangle it returns to, which it gets back, frame and all.
TEST_F(GtkUnderWindowManager, TheAnswerIsTheNormalRectangleAsAskedFor) {
  KeptJournal journal;
  GtkDriver driver;
  auto dir = test::fresh_dir("wm-asked");
  driver.run([&](GtkDriver& d) {
    auto* window =
        d.window(spec_titled("Asked", true), test::plain_webview("main", dir), d.callbacks());
    ASSERT_NE(window, nullptr);
    auto id = managed(d, "Asked");
    ASSERT_TRUE(id);
    std::optional<XRect> first;
    ASSERT_TRUE(d.wait_until([&] {
      first = x.frame(*id);
      return first && reported(d, window) == first;
    }));
    const XRect step = at_scale({120, 70, 90, 60});
    const XRect want{first->x + step.x, first->y + step.y, first->width + step.width,
                     first->height + step.height};
    auto answered = d.ui([&]() -> std::optional<XRect> {
      window->set_position({want.x, want.y});
      window->set_size(
          {static_cast<std::uint32_t>(want.width), static_cast<std::uint32_t>(want.height)});
      auto position = window->outer_position();
      auto size = window->outer_size();
      if (!position || !size) return std::nullopt;
      return XRect{position->x, position->y, static_cast<int>(size->width),
                   static_cast<int>(size->height)};
    });
    EXPECT_EQ(answered, want);
    expect_frame(d, *id, want);
    EXPECT_TRUE(d.wait_until([&] { return reported(d, window) == want; }))
        << reported(d, window).value_or(XRect{});

    // Maximised: once the host has seen the maximised client area, it still answers `want`.
    x.maximize(*id, true);
    std::optional<XRect> client;
    ASSERT_TRUE(d.wait_until([&] {
      client = x.client(*id);
      auto resized = d.last_event(WindowEventKind::resized);
      return x.maximized(*id) && client && client->width > want.width && resized &&
             resized->size == PhysicalSize{static_cast<std::uint32_t>(client->width),
                                           static_cast<std::uint32_t>(client->height)};
    }));
    // A window manager may tell of the new geometry before the new state (xfwm4 does).
    EXPECT_TRUE(d.wait_until(
        [&] { return d.ui([&] { return window->is_maximized().value_or(false); }) == true; }));
    EXPECT_EQ(reported(d, window), want);

    x.maximize(*id, false);
    expect_frame(d, *id, want);
    EXPECT_TRUE(d.wait_until([&] { return reported(d, window) == want; }))
        << reported(d, window).value_or(XRect{});
  });
  if (HasFailure()) std::cout << "the host's journal:\n" << journal.take();
}

// A window placed and sized while hidden and shown maximised has never been framed in the normal
// state: un-maximised, it gets the outer rectangle it was given, by the frame it has then.
TEST_F(GtkUnderWindowManager, AWindowFirstShownMaximisedGetsItsRectangleWhenUnmaximised) {
  KeptJournal journal;
  GtkDriver driver;
  auto dir = test::fresh_dir("wm-first-maximised");
  driver.run([&](GtkDriver& d) {
    auto* window =
        d.window(spec_titled("Zoomed", false), test::plain_webview("main", dir), d.callbacks());
    ASSERT_NE(window, nullptr);
    const XRect want = at_scale({150, 90, 902, 625});
    (void)d.ui([&] {
      window->set_position({want.x, want.y});
      window->set_size(
          {static_cast<std::uint32_t>(want.width), static_cast<std::uint32_t>(want.height)});
      window->maximize();
      window->show();
      return 0;
    });
    auto id = managed(d, "Zoomed");
    ASSERT_TRUE(id);
    ASSERT_TRUE(d.wait_until([&] { return x.maximized(*id); }));
    ASSERT_TRUE(d.wait_until([&] {
      return d.ui([&] { return window->is_maximized().value_or(false); }).value_or(false);
    }));
    EXPECT_EQ(reported(d, window), want);

    x.maximize(*id, false);
    expect_frame(d, *id, want);
    EXPECT_TRUE(d.wait_until([&] { return reported(d, window) == x.reachable(*id, want); }))
        << reported(d, window).value_or(XRect{});
    if (HasFailure()) ADD_FAILURE() << "the host's journal:\n" << journal.take();
  });
}

// Minimising is reported as an event; restoring counts as not minimised from the request on, so
// no move or resize of the restore looks like one of a minimised window.
TEST_F(GtkUnderWindowManager, MinimisingIsReportedAndARestoredWindowEndsShown) {
  GtkDriver driver;
  auto dir = test::fresh_dir("wm-minimise");
  std::mutex mutex;
  NativeWindow* native = nullptr;
  std::vector<WindowEventKind> minimised_at;  // moves and resizes seen while minimised
  driver.run([&](GtkDriver& d) {
    auto callbacks = d.callbacks();
    auto record = callbacks.on_event;
    callbacks.on_event = [&, record](WindowEvent& event) {
      if (event.kind == WindowEventKind::moved || event.kind == WindowEventKind::resized) {
        std::lock_guard lock(mutex);
        if (native && native->is_minimized().value_or(false)) minimised_at.push_back(event.kind);
      }
      record(event);
    };
    auto* window =
        d.window(spec_titled("Minimised", true), test::plain_webview("main", dir), callbacks);
    ASSERT_NE(window, nullptr);
    {
      std::lock_guard lock(mutex);
      native = window;
    }
    auto id = managed(d, "Minimised");
    ASSERT_TRUE(id);
    ASSERT_TRUE(d.wait_until([&] { return x.wm_state(*id) == 1; }));
    // Shown for good (the host has judged the window manager's first reports): a window
    // minimised while the window manager still maps it may be restored by it (mutter does).
    ASSERT_TRUE(d.wait_event(WindowEventKind::moved));

    x.minimize(*id);
    ASSERT_TRUE(d.wait_event(WindowEventKind::minimized));
    EXPECT_EQ(d.ui([&] { return window->is_minimized().value_or(false); }), true);
    EXPECT_TRUE(d.wait_until([&] { return x.wm_state(*id) == 3; }));
    // From the restore on (all on the UI thread, so no earlier event counts).
    int minimised_reports = 0;
    auto restored = d.ui([&] {
      {
        std::lock_guard lock(mutex);
        minimised_at.clear();
      }
      minimised_reports = d.count_events(WindowEventKind::minimized);
      window->show();
      window->unminimize();
      window->set_focus();
      return !window->is_minimized().value_or(true);
    });
    EXPECT_EQ(restored, true);
    EXPECT_TRUE(d.wait_until([&] { return x.wm_state(*id) == 1 && x.managed(*id); }));
    (void)d.ui([] { return 0; });
    std::lock_guard lock(mutex);
    EXPECT_TRUE(minimised_at.empty());
    EXPECT_EQ(d.count_events(WindowEventKind::minimized), minimised_reports);
    native = nullptr;
  });
}

// The user moves the window and minimises it at once, in rounds, after random small gaps (0
// included), while the UI thread may be busy: the host learns each move from the window manager's
// reports, whatever the window manager does with the frame as it minimises the window (openbox
// animates it), and the restored window is back there.
TEST_F(GtkUnderWindowManager, TheUsersMoveRightBeforeAMinimiseIsLearnt) {
  user_move_rounds("MovedAway", 6, [&](Round& r) {
    const int gaps_ms[] = {0, 0, 5, 20};
    const int busy_ms[] = {0, 100, 300};
    const int gap = gaps_ms[r.seeded.pick(4)];
    const int busy = busy_ms[r.seeded.pick(3)];
    SCOPED_TRACE("minimised " + std::to_string(gap) + " ms later, the UI thread busy for " +
                 std::to_string(busy) + " ms");
    const int minimised = r.d.count_events(WindowEventKind::minimized);
    // A busy UI thread hears of the move only once the window manager is minimising.
    if (busy > 0) {
      (void)r.d.host().post(
          [busy] { std::this_thread::sleep_for(std::chrono::milliseconds(busy)); });
    }
    x.move(r.id, r.moved.x, r.moved.y);
    std::this_thread::sleep_for(std::chrono::milliseconds(gap));
    x.minimize(r.id);
    ASSERT_TRUE(r.d.wait_until([&] {
      return r.d.count_events(WindowEventKind::minimized) > minimised && x.wm_state(r.id) == 3;
    }));
    EXPECT_TRUE(r.d.wait_until([&] { return reported(r.d, r.window) == r.moved; }))
        << "host " << reported(r.d, r.window).value_or(XRect{}) << ", moved to " << r.moved;
    (void)r.d.ui([&] {
      r.window->show();
      r.window->unminimize();
      r.window->set_focus();
      return 0;
    });
    ASSERT_TRUE(r.d.wait_until([&] { return x.wm_state(r.id) == 1; }));
    expect_frame(r.d, r.id, r.moved);
  });
}

// The user moves the window and the program hides it before the UI thread has heard of the move
// (a busy UI thread, or a window manager that tells of the move late, as mutter under load does):
// the host answers where the window was when it was hidden, and brings it back there.
TEST_F(GtkUnderWindowManager, AMoveNotHeardOfYetWhenTheWindowIsHiddenIsKept) {
  user_move_rounds("Unheard", 4, [&](Round& r) {
    // All on the UI thread, which hears of nothing meanwhile: the window manager has moved the
    // window before the hide.
    const bool moved_first = r.d.ui([&] {
                                  x.move(r.id, r.moved.x, r.moved.y);
                                  const auto limit =
                                      std::chrono::steady_clock::now() + std::chrono::seconds(10);
                                  while (x.frame(r.id) != r.moved) {
                                    if (std::chrono::steady_clock::now() > limit) return false;
                                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                  }
                                  r.window->hide();
                                  return true;
                                })
                                 .value_or(false);
    ASSERT_TRUE(moved_first) << "the window manager never moved the window";
    ASSERT_TRUE(r.d.wait_until([&] { return !x.managed(r.id); }));
    EXPECT_EQ(reported(r.d, r.window), r.moved);
    (void)r.d.ui([&] {
      r.window->show();
      return 0;
    });
    ASSERT_TRUE(r.d.wait_until([&] { return x.managed(r.id) && x.wm_state(r.id) == 1; }));
    expect_frame(r.d, r.id, r.moved);
  });
}

// The window manager lets go of a window that is to be shown: a withdrawal of it while it was
// hidden reached the window manager only after the window was shown again (openbox on a busy
// machine). Whether the host has heard of the taking on by then or not (its UI thread busy from the
// show until the window manager has let go), the window is taken on again where it was, framed,
// and the host answers just that. The rounds, a window each, come in a seeded order;
// MORVEX_TEST_SEED replays it.
TEST_F(GtkUnderWindowManager, AShownWindowTheWindowManagerLetsGoOfIsTakenOnAgain) {
  Seeded seeded;
  SCOPED_TRACE(seeded.trace());
  bool busy_rounds[] = {false, true, false, true, true, false};
  for (int i = static_cast<int>(std::size(busy_rounds)) - 1; i > 0; --i) {
    std::swap(busy_rounds[i], busy_rounds[seeded.pick(i + 1)]);
  }
  KeptJournal journal;
  GtkDriver driver;
  auto dir = test::fresh_dir("wm-let-go");
  driver.run([&](GtkDriver& d) {
    for (std::size_t round = 0; round < std::size(busy_rounds); ++round) {
      const bool busy = busy_rounds[round];
      SCOPED_TRACE("round " + std::to_string(round) +
                   (busy ? ": the UI thread busy" : ": the host has heard it taken on"));
      const std::string title = "LetGo" + std::to_string(round);
      auto* window =
          d.window(spec_titled(title, false), test::plain_webview("main", dir), d.callbacks());
      ASSERT_NE(window, nullptr);
      std::promise<void> let_go;
      std::shared_future<void> told = let_go.get_future().share();
      if (busy) {
        // Shown, then the UI thread hears nothing until the window manager has let go.
        ASSERT_TRUE(d.host().post([window, told] {
          window->show();
          gdk_display_flush(gdk_display_get_default());
          (void)told.wait_for(test::kHangGuard);
        }));
      } else {
        (void)d.ui([&] {
          window->show();
          return 0;
        });
      }
      auto id = managed(d, title);
      ASSERT_TRUE(id);
      std::optional<XRect> before;
      ASSERT_TRUE(d.wait_until([&] {
        before = x.frame(*id);
        return x.wm_state(*id) == 1 && x.frame_window(*id) && before;
      }));
      if (!busy) {
        ASSERT_TRUE(d.wait_until([&] { return reported(d, window) == x.frame(*id); }));
        before = x.frame(*id);
        // Everything the window manager has told of the window so far has reached the host.
        (void)d.ui([] {
          gdk_display_sync(gdk_display_get_default());
          while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
          return 0;
        });
      }
      x.watch_reparenting(*id);
      x.withdrawal_notice(*id);
      const bool put_on_root = x.put_on_root(*id, 5000);
      let_go.set_value();
      // xfwm4 keeps a window it is told of as withdrawn while the window is still mapped.
      if (!put_on_root) GTEST_SKIP() << "the window manager keeps the window";
      // Taken on again, framed.
      ASSERT_TRUE(d.wait_until([&] {
        return x.frame_window(*id) && x.managed(*id) && x.wm_state(*id) == 1;
      })) << "WM_STATE "
          << x.wm_state(*id).value_or(-1);
      expect_frame(d, *id, *before);
      EXPECT_TRUE(d.wait_until([&] { return reported(d, window) == x.frame(*id); }))
          << "host " << reported(d, window).value_or(XRect{}) << ", window manager "
          << x.frame(*id).value_or(XRect{});
      if (HasFailure()) break;
      d.destroy_window(window);
      (void)journal.take();  // only a failed round's is shown
    }
  });
  if (HasFailure()) std::cout << "the host's journal of the failed round:\n" << journal.take();
}

// The window of a tray application, whose minimising hides it (posted, as the shell does), gets
// hides, shows, user minimises, un-minimises and focus requests in random orders with random small
// gaps (0 included); each round ends with a hide or a bring-forward (show, un-minimise, focus).
// After each round the window is where the last command put it, listed or not; shown, it answers
// what the window manager shows, learns the user's move and comes back there after a hide. The
// seed is printed; MORVEX_TEST_SEED replays its orders.
TEST_F(GtkUnderWindowManager, ShowsHidesAndMinimisesInAnyOrderEndAsTheLastCommandAsked) {
  Seeded seeded;
  SCOPED_TRACE(seeded.trace());
  auto pick = [&](int n) { return seeded.pick(n); };

  KeptJournal journal;
  GtkDriver driver;
  auto dir = test::fresh_dir("wm-orders");
  std::atomic<NativeWindow*> native = nullptr;
  driver.run([&](GtkDriver& d) {
    struct Forget {
      std::atomic<NativeWindow*>& window;
      ~Forget() { window = nullptr; }
    } forget{native};
    auto callbacks = d.callbacks();
    auto record = callbacks.on_event;
    callbacks.on_event = [&native, &d, record](WindowEvent& event) {
      record(event);
      NativeWindow* window = native.load();
      if (event.kind != WindowEventKind::minimized || !window) return;
      if (!window->is_minimized().value_or(false)) return;
      (void)d.host().post([&native] {
        if (NativeWindow* window = native.load()) window->hide();
      });
    };
    auto* window =
        d.window(spec_titled("Orders", true), test::plain_webview("main", dir), callbacks);
    ASSERT_NE(window, nullptr);
    native = window;
    auto id = managed(d, "Orders");
    ASSERT_TRUE(id);
    ASSERT_TRUE(d.wait_event(WindowEventKind::moved));
    const auto area = x.work_area();
    ASSERT_TRUE(area);

    auto bring_forward = [&] {
      window->show();
      window->unminimize();
      window->set_focus();
    };
    auto host_says = [&](bool visible) {
      return d
          .ui([&] {
            return window->is_visible().value_or(!visible) == visible &&
                   (!visible || !window->is_minimized().value_or(true));
          })
          .value_or(false);
    };
    enum Op { hide, show, forward, unminimise, focus, user_minimise };
    const char* const names[] = {"hide",       "show",  "bring-forward",
                                 "unminimise", "focus", "user-minimise"};
    const int gaps_ms[] = {0, 0, 10, 40, 100, 250};
    constexpr int kRounds = 4;
    for (int round = 1; round <= kRounds; ++round) {
      std::string walked = "round " + std::to_string(round) + ":";
      const int steps = 4 + pick(6);
      Op last = forward;
      for (int step = 1; step <= steps; ++step) {
        // The last step is the command whose outcome is checked: a hide or a bring-forward.
        Op op = step < steps ? static_cast<Op>(pick(6)) : (pick(2) == 0 ? hide : forward);
        const int gap = gaps_ms[pick(6)];
        walked += " +" + std::to_string(gap) + "ms " + names[op];
        std::this_thread::sleep_for(std::chrono::milliseconds(gap));
        if (op == user_minimise) {
          // The user minimises the window where the window manager shows it; what follows comes
          // once the host has heard of it and asked for the hide. A window manager that ignores
          // the minimise (one still mapping the window may) leaves the window shown.
          if (x.wm_state(*id) != 1) continue;
          const int before = d.count_events(WindowEventKind::minimized);
          x.minimize(*id);
          const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (d.count_events(WindowEventKind::minimized) == before &&
                 std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          (void)d.ui([] { return 0; });
          continue;
        }
        last = op;
        (void)d.ui([&] {
          switch (op) {
            case hide:
              window->hide();
              break;
            case show:
              window->show();
              break;
            case forward:
              bring_forward();
              break;
            case unminimise:
              window->unminimize();
              break;
            case focus:
              window->set_focus();
              break;
            case user_minimise:
              break;
          }
          return 0;
        });
      }
      SCOPED_TRACE(walked);
      if (last == hide) {
        EXPECT_TRUE(d.wait_until([&] { return !x.managed(*id); }));
        EXPECT_TRUE(host_says(false));
        (void)d.ui([&] {
          bring_forward();
          return 0;
        });
      }
      ASSERT_TRUE(d.wait_until([&] { return x.managed(*id) && x.wm_state(*id) == 1; }))
          << "managed " << x.managed(*id) << ", WM_STATE " << x.wm_state(*id).value_or(-1);
      EXPECT_TRUE(host_says(true));
      EXPECT_TRUE(d.wait_until([&] { return reported(d, window) == x.frame(*id); }))
          << "host " << reported(d, window).value_or(XRect{}) << ", window manager "
          << x.frame(*id).value_or(XRect{});

      // The user moves it once it has been on screen for a moment (a change of the user's within
      // the window manager's burst of the show is another case); the host learns where, and a
      // hidden window comes back there.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      auto frame = x.frame(*id);
      ASSERT_TRUE(frame);
      const int to_x = area->x + 10 + pick(std::max(1, area->width - frame->width - 20));
      const int to_y = area->y + 10 + pick(std::max(1, area->height - frame->height - 20));
      x.move(*id, to_x, to_y);
      std::optional<XRect> seen;
      ASSERT_TRUE(d.wait_until([&] {
        seen = x.frame(*id);
        return seen && seen->x == to_x && seen->y == to_y;
      }));
      EXPECT_TRUE(d.wait_until([&] { return reported(d, window) == seen; }))
          << "host " << reported(d, window).value_or(XRect{}) << ", window manager " << *seen;
      (void)d.ui([&] {
        window->hide();
        return 0;
      });
      ASSERT_TRUE(d.wait_until([&] { return !x.managed(*id); }));
      EXPECT_EQ(reported(d, window), seen);
      (void)d.ui([&] {
        bring_forward();
        return 0;
      });
      ASSERT_TRUE(d.wait_until([&] { return x.managed(*id) && x.wm_state(*id) == 1; }));
      expect_frame(d, *id, *seen);
      if (HasFailure()) break;
      (void)journal.take();  // only a failed round's is shown
    }
  });
  if (HasFailure()) std::cout << "the host's journal of the failed round:\n" << journal.take();
}

TEST_F(GtkUnderWindowManager, TheCloseButtonIsACloseRequest) {
  GtkDriver driver;
  auto dir = test::fresh_dir("wm-close");
  driver.run([&](GtkDriver& d) {
    auto* window =
        d.window(spec_titled("Closed", true), test::plain_webview("main", dir), d.callbacks());
    ASSERT_NE(window, nullptr);
    auto id = managed(d, "Closed");
    ASSERT_TRUE(id);
    d.refuse_close(true);
    x.close(*id);
    ASSERT_TRUE(d.wait_event(WindowEventKind::close_requested));
    (void)d.ui([] { return 0; });
    EXPECT_EQ(d.count_events(WindowEventKind::destroyed), 0);
    EXPECT_TRUE(x.managed(*id));
  });
}

}  // namespace
}  // namespace morvex::platform
