// Where a top-level window is in its normal (not maximised) state and whether it is maximised,
// worked out from what the window manager reports and what the program asked for. No toolkit in
// it: the desktop host feeds it, and tests replay against it the orders of events that real window
// managers send (tests/platform/geometry/).
//
// Geometry is in physical pixels (those of the X server and of the frame extents that the window
// manager announces; the host converts what the toolkit counts in logical ones), in root-window
// coordinates. The outer rectangle is the client area
// widened by the frame that the window manager announces (the visible frame, without invisible
// resize borders or shadows); a position is that rectangle's top-left corner, where a window
// manager puts it for a window of north-west gravity.
//
// Window managers report one change as several events in orders of their own: the new frame, the
// configure events and the new state come in any order, and what a window shows between two of
// them is no state it ever had (one window manager frames a window for maximising and places it
// there before it marks it maximised; another gives back the normal position before the normal
// size). So reports are taken as they come and judged together once a burst of them is in
// (settle): only the geometry a burst ends with, in the state it ends in, is learnt. A burst that
// ends in the normal state while the window still shows its maximised geometry has the state
// ahead of the geometry (a busy machine may deliver one change in two bursts): it is not learnt.
//
// What the program asks for counts from the request on: a move or resize on screen is answered
// from the request until a burst shows it carried out, shows the window placed elsewhere (the
// window manager's choice, or the user's), or kAwaitLimit has passed, so that a request the window
// manager drops freezes nothing for long. A rectangle asked for while the window cannot show it
// (hidden, maximised, minimised, not yet framed) is owed: the first burst that shows the window on
// screen in the normal state checks it and, where the window manager put the window elsewhere (a
// frame first guessed, a rectangle it never knew because the window was mapped maximised), asks
// for it once more with the real frame.
//
// The maximised state is kept across hiding: window managers erase theirs when a window is
// withdrawn, while the toolkit shows it maximised again.
//
// Not thread-safe: the host uses it on its UI thread only.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace morvex::platform {

struct GeoPoint {
  int x = 0;
  int y = 0;
  bool operator==(const GeoPoint&) const = default;
};

struct GeoSize {
  int width = 0;
  int height = 0;
  bool operator==(const GeoSize&) const = default;
};

struct GeoRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const GeoRect&) const = default;
};

// The window manager's frame around the client area.
struct FrameExtents {
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
  bool operator==(const FrameExtents&) const = default;
};

// The state the window manager gives the window.
struct WmState {
  bool maximized = false;
  bool fullscreen = false;
  bool minimized = false;
  bool operator==(const WmState&) const = default;
};

// What the host must ask of the toolkit: move the frame's corner, give the client area a size,
// maximise (before showing).
struct GeometryCommand {
  std::optional<GeoPoint> move;
  std::optional<GeoSize> resize;
  bool maximize = false;
  bool operator==(const GeometryCommand&) const = default;
};

class GeometryTracker {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // How long a request made on screen counts as carried out without a report that shows it.
  static constexpr std::chrono::milliseconds kAwaitLimit{2000};
  // How long an owed rectangle waits for the normal geometry of a window never framed in the
  // normal state, whose state is normal again while it still shows its maximised geometry.
  static constexpr std::chrono::milliseconds kRestoreWait{1000};

  // `client` is the client area the window starts with, `min_client` the least the toolkit gives
  // it, `frame_estimate` the frame to count with until the window's own is known (window managers
  // frame their normal windows alike: another window's frame stands in). `step`: the client
  // area's width and height come in whole steps of this many pixels (the toolkit's scale), so an
  // outer size whose client area falls between two steps gets the step below; it counts as carried
  // out once the window shows that.
  GeometryTracker(GeoSize client, GeoSize min_client, FrameExtents frame_estimate, int step = 1);

  // ---- What the window manager reports, as it comes. ------------------------------------------
  // A configure event: the client area, in root coordinates.
  void configured(GeoRect client);
  // The frame was set, or taken away (nullopt). Only heard while the window is mapped.
  void framed(std::optional<FrameExtents> frame);
  void state_changed(WmState state);
  // The window was mapped (with the frame it has then, if the window manager announced one
  // already) or unmapped.
  void mapped(std::optional<FrameExtents> frame);
  void unmapped();
  // The end of a burst of reports: judges them together. Gives what must be asked for again.
  GeometryCommand settle(Time now);

  // ---- What the program asks for. Each gives what to ask of the toolkit.
  // -------------------------
  GeometryCommand move(GeoPoint corner, Time now);
  GeometryCommand resize(GeoSize outer, Time now);
  void maximize(Time now);
  // The window is being hidden.
  void hide();
  // The window is about to be shown: the toolkit forgets a hidden window's geometry, so it is
  // told again (and maximised again where it was).
  GeometryCommand show();

  // ---- Answers.
  // ---------------------------------------------------------------------------------- The normal
  // rectangle's corner; none while nothing has placed the window yet.
  std::optional<GeoPoint> position(Time now) const;
  GeoSize outer_size(Time now) const;
  GeoSize inner_size(Time now) const;
  bool maximized(Time now) const;
  // When a request on its way stops counting, if one is: the answers may change then, so the
  // host settles again.
  std::optional<Time> deadline() const;
  // The frame of the window in the normal state, once the window manager has shown one.
  std::optional<FrameExtents> normal_frame() const { return normal_frame_; }

  // Writes every report, request and answer given as one line of text, for recording the orders
  // of real window managers (the lines are what the replay tests read).
  void set_journal(std::function<void(const std::string&)> journal);

 private:
  // A change asked for: `before` is where the window was when it was asked for on screen; none
  // when it is owed (asked while the window could not show it). `placed`: the toolkit was asked
  // (a hidden window gets it with its mapping); otherwise the window was maximised and gets it
  // once it is back.
  // `shown`: an owed request the window has shown on screen since, in a burst not judged yet.
  // For an owed size asked for again: `corner`, where the window's corner was when it was asked
  // or last moved; `moved`, the window was moved while it waited; `retried`, it was asked once
  // more.
  template <class T>
  struct Asked {
    T wanted;
    std::optional<T> before;
    Time at;
    bool placed = false;
    bool shown = false;
    std::optional<GeoPoint> corner = std::nullopt;
    bool moved = false;
    bool retried = false;
  };

  bool on_screen() const { return shown_ && mapped_ && !state_.minimized; }
  bool zoomed() const { return state_.maximized || state_.fullscreen; }
  bool still_zoomed() const;
  FrameExtents frame_in_use() const;
  GeoSize client_for(GeoSize outer) const;
  GeoSize reachable(GeoSize outer) const;
  std::optional<GeoRect> seen_outer() const;
  std::optional<GeoRect> normal_rect() const;
  template <class T>
  static bool awaited(const std::optional<Asked<T>>& asked, Time now);
  template <class T>
  static void owe(std::optional<Asked<T>>& asked);
  template <class T>
  bool ask(std::optional<Asked<T>>& asked, const T& wanted, const T& seen,
           const std::optional<T>& learnt, Time now);
  void note_shown();
  void give_way_to_user();
  GeometryCommand settle_normal(Time now);
  void settle_minimized(Time now);
  void note(const std::string& line) const;
  static long long ms(Time now);

  // Reports as they stand.
  std::optional<GeoRect> client_;
  std::optional<FrameExtents> frame_;
  WmState state_;
  bool mapped_ = false;
  bool shown_ = false;        // asked to show and not to hide since
  bool shown_since_ = false;  // and a burst has ended with the window on screen since
  std::optional<FrameExtents> unmapped_frame_;  // the frame it had when last unmapped
  // The client area the window first showed on screen in the normal state with the size asked for
  // in the burst now in: where the window manager put it.
  std::optional<GeoRect> placed_client_;

  // Learnt at the end of bursts: the corner and the outer size.
  std::optional<GeoPoint> position_;
  std::optional<GeoSize> size_;
  std::optional<FrameExtents> normal_frame_;
  bool maximized_ = false;
  // The client area and frame of the maximised window as last seen, until the window shows another
  // geometry in the normal state.
  struct Seen {
    GeoRect client;
    FrameExtents frame;
  };
  std::optional<Seen> zoomed_seen_;

  std::optional<Asked<GeoPoint>> move_;
  std::optional<Asked<GeoSize>> resize_;
  std::optional<Time> maximize_;
  // Since when the window, its state normal again, shows its maximised geometry.
  std::optional<Time> zoomed_since_;
  // The client size the toolkit was last given.
  std::optional<GeoSize> asked_client_;

  GeoSize client_at_start_;
  GeoSize min_client_;
  FrameExtents estimate_;
  int step_;
  std::function<void(const std::string&)> journal_;
};

}  // namespace morvex::platform
