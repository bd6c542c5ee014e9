#include "platform/geometry_tracker.h"

#include <algorithm>
#include <utility>

namespace morvex::platform {

namespace {

std::string text_of(const FrameExtents& f) {
  return std::to_string(f.left) + " " + std::to_string(f.right) + " " + std::to_string(f.top) +
         " " + std::to_string(f.bottom);
}

std::string text_of(const std::optional<FrameExtents>& f) {
  return f ? text_of(*f) : "none";
}

std::string text_of(const GeometryCommand& command) {
  std::string text;
  auto add = [&](const std::string& part) { text += (text.empty() ? "" : " ") + part; };
  if (command.move)
    add("move " + std::to_string(command.move->x) + " " + std::to_string(command.move->y));
  if (command.resize) {
    add("resize " + std::to_string(command.resize->width) + " " +
        std::to_string(command.resize->height));
  }
  if (command.maximize) add("maximize");
  return text.empty() ? "" : " -> " + text;
}

}  // namespace

GeometryTracker::GeometryTracker(GeoSize client, GeoSize min_client, FrameExtents frame_estimate,
                                 int step)
    : client_at_start_(client),
      min_client_(min_client),
      estimate_(frame_estimate),
      step_(std::max(1, step)) {}

void GeometryTracker::set_journal(std::function<void(const std::string&)> journal) {
  journal_ = std::move(journal);
  note("window " + std::to_string(client_at_start_.width) + " " +
       std::to_string(client_at_start_.height) + " " + std::to_string(min_client_.width) + " " +
       std::to_string(min_client_.height) + " " + text_of(estimate_) +
       (step_ > 1 ? " " + std::to_string(step_) : ""));
}

void GeometryTracker::note(const std::string& line) const {
  if (journal_) journal_(line);
}

// ---- Reports ------------------------------------------------------------------------------------

void GeometryTracker::configured(GeoRect client) {
  note("configure " + std::to_string(client.x) + " " + std::to_string(client.y) + " " +
       std::to_string(client.width) + " " + std::to_string(client.height));
  client_ = client;
  note_shown();
}

void GeometryTracker::framed(std::optional<FrameExtents> frame) {
  note("frame " + text_of(frame));
  // A window manager that lets go of a window may clear or zero its frame afterwards.
  if (mapped_) frame_ = frame;
  note_shown();
}

void GeometryTracker::state_changed(WmState state) {
  note(std::string("state") + (state.maximized ? " maximized" : "") +
       (state.fullscreen ? " fullscreen" : "") + (state.minimized ? " minimized" : ""));
  state_ = state;
  note_shown();
}

void GeometryTracker::mapped(std::optional<FrameExtents> frame) {
  note("map " + text_of(frame));
  mapped_ = true;
  frame_ = frame;
  unmapped_frame_.reset();
  note_shown();
}

// An owed request shown on screen as a burst goes is carried out, whatever the burst ends with: the
// window manager's own later placement, or the user's change (a user may move a window as soon as
// it shows, before the burst of its mapping has been judged). It is not asked for again.
void GeometryTracker::note_shown() {
  if (zoomed()) placed_client_.reset();
  if (!on_screen() || zoomed()) return;
  auto seen = seen_outer();
  if (!seen) return;
  // The client area in another frame than the window has in the normal state (a window manager
  // gives back the normal geometry of a window it un-maximises before the normal frame) shows no
  // rectangle the window has. Known only where the normal frame is: a frame of none is what the
  // host counts with while it knows nothing of it.
  const FrameExtents normal = normal_frame_.value_or(estimate_);
  const bool frame_behind = normal != FrameExtents{} && *frame_ != normal;
  // Where the window manager gives the window the client size the toolkit was given with an owed
  // rectangle, it has placed the window (in whatever frame, in whatever order it gives back the
  // frame, the position and the size).
  if (!placed_client_ && resize_ && !resize_->before && asked_client_ &&
      GeoSize{client_->width, client_->height} == *asked_client_) {
    placed_client_ = *client_;
  }
  if (frame_behind) return;
  if (move_ && !move_->before && GeoPoint{seen->x, seen->y} == move_->wanted) {
    move_->shown = true;
  }
  if (resize_ && !resize_->before &&
      GeoSize{seen->width, seen->height} == reachable(resize_->wanted)) {
    resize_->shown = true;
  }
}

void GeometryTracker::unmapped() {
  note("unmap");
  mapped_ = false;
  if (frame_) unmapped_frame_ = frame_;
  frame_.reset();
}

std::optional<GeoRect> GeometryTracker::seen_outer() const {
  if (!client_ || !frame_) return std::nullopt;
  return GeoRect{client_->x - frame_->left, client_->y - frame_->top,
                 client_->width + frame_->left + frame_->right,
                 client_->height + frame_->top + frame_->bottom};
}

GeometryCommand GeometryTracker::settle(Time now) {
  GeometryCommand command;
  if (!on_screen() || zoomed()) zoomed_since_.reset();
  if (on_screen() && zoomed()) {
    maximized_ = state_.maximized;
    maximize_.reset();
    // The maximised geometry, once the window manager shows one: until the window leaves it, a
    // burst that says "normal" only has the state ahead of the geometry.
    if (auto seen = seen_outer(); seen && (seen != normal_rect())) {
      zoomed_seen_ = Seen{*client_, *frame_};
    }
    // What the window manager may have carried out before maximising shows when it is back.
    owe(move_);
    owe(resize_);
  } else if (on_screen()) {
    command = settle_normal(now);
  } else if (shown_ && state_.minimized && shown_since_) {
    settle_minimized(now);
  }
  if (on_screen()) shown_since_ = true;
  placed_client_.reset();
  note("settle @" + std::to_string(ms(now)) + text_of(command));
  return command;
}

GeometryCommand GeometryTracker::settle_normal(Time now) {
  GeometryCommand command;
  maximized_ = false;
  if (maximize_ && now - *maximize_ >= kAwaitLimit) maximize_.reset();
  auto seen = seen_outer();
  if (!seen) return command;  // not framed yet
  const GeoPoint corner{seen->x, seen->y};
  const GeoSize outer{seen->width, seen->height};
  // Still the maximised geometry: the window manager has either not given back the normal one
  // yet, or it has none to give (it never knew it) and what is owed is asked for below.
  const bool zoomed_geometry = still_zoomed();
  const std::optional<GeoPoint> corner_before = position_;
  const std::optional<GeoSize> outer_before = size_;
  if (!zoomed_geometry) {
    normal_frame_ = *frame_;
    position_ = corner;
    size_ = outer;
    zoomed_seen_.reset();
  }

  // An owed request is the shell's guess; what the user did since wins. One made while the window
  // was maximised is given where the window came back to its old normal rectangle, not where the
  // user put it (dragged it out of maximising, or resized it at once).
  auto give_way = [&](auto& asked, const auto& now_seen, const auto& before) {
    if (!asked || asked->before || asked->placed || zoomed_geometry) return;
    if (before && now_seen != *before) asked.reset();
  };
  give_way(resize_, outer, outer_before);
  give_way(move_, corner, corner_before);
  if (!zoomed_geometry) give_way_to_user();
  // The normal geometry may come in a burst of its own after the state (a busy machine). Where
  // the window has never shown its normal frame, what is owed waits for it a while, to be asked
  // for in the frame it comes with, if at all, not in a guessed one.
  if (!zoomed_geometry) {
    zoomed_since_.reset();
  } else if (!normal_frame_ && ((move_ && !move_->before) || (resize_ && !resize_->before))) {
    if (!zoomed_since_) zoomed_since_ = now;
    if (now - *zoomed_since_ < kRestoreWait) return command;
  }
  // A request is carried out, still on its way (the window shows what it showed before), or the
  // window manager or the user put the window elsewhere.
  auto judge = [&](auto& asked, const auto& now_seen, auto& again, auto ask_again) {
    if (!asked) return;
    if (now_seen == asked->wanted || (!asked->before && asked->shown)) {
      asked.reset();
    } else if (!asked->before) {
      again = ask_again(asked->wanted);
      asked->before = now_seen;
      asked->at = now;
    } else if (now_seen != *asked->before || now - asked->at >= kAwaitLimit) {
      asked.reset();
    }
  };
  if (resize_ && outer == reachable(resize_->wanted)) resize_->wanted = outer;
  // A size asked for again keeps the window's corner: where the corner moved since, the user
  // drags the window, and the move still owed gives way to the drag. A window manager busy with
  // the drag may drop the size: while it is not shown, the wait starts again with each move, and
  // a size dropped so is asked for once more when the window has stood still for the wait.
  const bool dragged = resize_ && resize_->before && resize_->corner && corner != *resize_->corner;
  if (dragged && move_ && !move_->before) move_.reset();
  if (dragged && outer == *resize_->before) {
    resize_->corner = corner;
    resize_->at = now;
    resize_->moved = true;
  } else if (resize_ && resize_->before && resize_->moved && !resize_->retried &&
             outer == *resize_->before && now - resize_->at >= kAwaitLimit) {
    command.resize = client_for(resize_->wanted);
    resize_->at = now;
    resize_->retried = true;
  }
  if (!command.resize) {
    judge(resize_, outer, command.resize, [this](GeoSize s) { return client_for(s); });
  }
  if (command.resize) {
    asked_client_ = command.resize;
    resize_->corner = corner;
  }
  // An owed move waits for a resize still on its way or asked now. Asked with the resize in the
  // same turn it is lost: the toolkit's own request for the size carries the position it had.
  // Asked before the size shows, a window manager that keeps windows inside the work area moves
  // the old size less far, and the resize then keeps that corner. The move follows once the size
  // shows.
  if (resize_ && move_ && !move_->before && corner != move_->wanted) return command;
  judge(move_, corner, command.move, [](GeoPoint p) { return p; });
  return command;
}

// The client area moved or changed size in this burst after the window manager first showed the
// window in the normal state, with none of the program's requests on its way: the user moved or
// resized the window as placed (a burst judged late holds both), and what is owed of that gives
// way.
void GeometryTracker::give_way_to_user() {
  const bool on_its_way = (move_ && move_->before) || (resize_ && resize_->before);
  if (on_its_way || !placed_client_ || !client_) return;
  if (resize_ &&
      (placed_client_->width != client_->width || placed_client_->height != client_->height)) {
    resize_.reset();
  }
  if (move_ && (placed_client_->x != client_->x || placed_client_->y != client_->y)) {
    move_.reset();
  }
}

// Minimised with the burst (the user's move, resize, maximising or un-maximising, then at once a
// minimise): what the window showed as it went is what the user left it with. A window manager
// unmaps a window it minimises, and may take its frame away, so the frame it had counts.
void GeometryTracker::settle_minimized(Time now) {
  if (zoomed()) {
    maximized_ = state_.maximized;
    maximize_.reset();
    return;
  }
  const std::optional<FrameExtents> frame = frame_ ? frame_ : unmapped_frame_;
  if (!client_ || !frame) return;
  if (zoomed_seen_ && zoomed_seen_->client == *client_ && zoomed_seen_->frame == *frame) return;
  maximized_ = false;
  normal_frame_ = *frame;
  position_ = GeoPoint{client_->x - frame->left, client_->y - frame->top};
  size_ = GeoSize{client_->width + frame->left + frame->right,
                  client_->height + frame->top + frame->bottom};
  zoomed_seen_.reset();
  // A request carried out, or overtaken by the user's change: it is done. One still on its way
  // (the window shows what it showed before) or owed and not shown is checked once the window is
  // back.
  give_way_to_user();
  auto judge = [&](auto& asked, const auto& now_seen) {
    if (asked && !asked->before && asked->shown) asked.reset();
    if (!asked || !asked->before) return;
    if (now_seen == asked->wanted || now_seen != *asked->before || now - asked->at >= kAwaitLimit) {
      asked.reset();
    }
  };
  if (resize_ && *size_ == reachable(resize_->wanted)) resize_->wanted = *size_;
  judge(resize_, *size_);
  judge(move_, *position_);
}

std::optional<GeoRect> GeometryTracker::normal_rect() const {
  if (!position_ || !size_) return std::nullopt;
  return GeoRect{position_->x, position_->y, size_->width, size_->height};
}

// ---- Requests -----------------------------------------------------------------------------------

// A request is awaited where the window shows in the normal state now, owed where it cannot show
// it. Gives whether the toolkit is to be asked now: not for what the window already shows, nor for
// a maximised window, which gets it once it is back in the normal state.
template <class T>
bool GeometryTracker::ask(std::optional<Asked<T>>& asked, const T& wanted, const T& seen,
                          const std::optional<T>& learnt, Time now) {
  if (on_screen() && !zoomed() && seen_outer()) {
    if (seen == wanted) {
      // Shown already, but only in reports the burst in has not judged yet: until it does, the
      // answer is the request, not what the last burst learnt.
      if (learnt == wanted) {
        asked.reset();
      } else {
        asked = Asked<T>{wanted, seen, now, true};
      }
      return false;
    }
    asked = Asked<T>{wanted, seen, now, true};
    return true;
  }
  if (on_screen() && zoomed()) {
    // Given when the window is back in the normal state; nothing to give where it goes back there
    // anyway, and a request owed for that rectangle already stays as it is.
    if (asked && !asked->before && asked->wanted == wanted) return false;
    if (learnt == wanted) {
      asked.reset();
      return false;
    }
    asked = Asked<T>{wanted, std::nullopt, now};
    return false;
  }
  // Hidden: the toolkit asks with the window's mapping, where the window manager places it.
  asked = Asked<T>{wanted, std::nullopt, now, true};
  return true;
}

GeometryCommand GeometryTracker::move(GeoPoint corner, Time now) {
  GeometryCommand command;
  const GeoRect seen = seen_outer().value_or(GeoRect{});
  if (ask(move_, corner, GeoPoint{seen.x, seen.y}, position_, now)) command.move = corner;
  note("move " + std::to_string(corner.x) + " " + std::to_string(corner.y) + " @" +
       std::to_string(ms(now)) + text_of(command));
  return command;
}

GeometryCommand GeometryTracker::resize(GeoSize outer, Time now) {
  GeometryCommand command;
  const GeoRect seen = seen_outer().value_or(GeoRect{});
  const GeoSize shows{seen.width, seen.height};
  // A size the client area cannot take counts as given once the window shows the step below.
  auto given = [&](std::optional<GeoSize> size) {
    return size && *size == reachable(outer) ? std::optional(outer) : size;
  };
  if (ask(resize_, outer, *given(shows), given(size_), now)) {
    command.resize = client_for(outer);
    asked_client_ = command.resize;
    // The toolkit sends a move at once and a resize later: a window manager that keeps windows
    // inside the work area may have moved the old size less far. The move is checked once the
    // size shows.
    if (resize_->before) owe(move_);
  }
  note("resize " + std::to_string(outer.width) + " " + std::to_string(outer.height) + " @" +
       std::to_string(ms(now)) + text_of(command));
  return command;
}

void GeometryTracker::maximize(Time now) {
  note("maximize @" + std::to_string(ms(now)));
  if (!on_screen()) {
    maximized_ = true;  // the toolkit maps it maximised
  } else if (!state_.maximized) {
    maximize_ = now;
  }
}

void GeometryTracker::hide() {
  note("hide");
  shown_ = false;
  shown_since_ = false;
  if (maximize_) maximized_ = true;
  maximize_.reset();
  owe(move_);
  owe(resize_);
}

GeometryCommand GeometryTracker::show() {
  shown_ = true;
  GeometryCommand command;
  // The window manager need not place it as asked, nor know where a window mapped maximised
  // goes back to: both are checked once it shows in the normal state.
  if (!move_ && position_) move_ = Asked<GeoPoint>{*position_, std::nullopt, {}};
  if (!resize_ && size_) resize_ = Asked<GeoSize>{*size_, std::nullopt, {}};
  owe(move_);
  owe(resize_);
  if (move_) move_->placed = true;
  if (resize_) resize_->placed = true;
  if (move_) command.move = move_->wanted;
  if (resize_) command.resize = client_for(resize_->wanted);
  asked_client_ = command.resize;
  command.maximize = maximized_;
  note("show" + text_of(command));
  return command;
}

// ---- Answers ------------------------------------------------------------------------------------

template <class T>
bool GeometryTracker::awaited(const std::optional<Asked<T>>& asked, Time now) {
  return asked && (!asked->before || now - asked->at < kAwaitLimit);
}

template <class T>
void GeometryTracker::owe(std::optional<Asked<T>>& asked) {
  if (!asked) return;
  asked->before.reset();
  asked->shown = false;
}

// The maximised client area in the frame it was seen in; or in another frame than the normal one,
// which the window manager may give the maximised window only after the burst of maximising it.
bool GeometryTracker::still_zoomed() const {
  return zoomed_seen_ && client_ && frame_ && zoomed_seen_->client == *client_ &&
         (zoomed_seen_->frame == *frame_ || (normal_frame_ && *frame_ != *normal_frame_));
}

// The frame the window has in the normal state: the one it has now when it shows in that state.
FrameExtents GeometryTracker::frame_in_use() const {
  if (on_screen() && !zoomed() && frame_ && !still_zoomed()) return *frame_;
  return normal_frame_.value_or(estimate_);
}

GeoSize GeometryTracker::client_for(GeoSize outer) const {
  const FrameExtents frame = frame_in_use();
  auto length = [this](int wanted, int least) {
    const int stepped = wanted - wanted % step_;
    return std::max({step_, least, stepped});
  };
  return GeoSize{length(outer.width - frame.left - frame.right, min_client_.width),
                 length(outer.height - frame.top - frame.bottom, min_client_.height)};
}

// The outer size the window gets for `outer`, where its client area cannot take every size.
GeoSize GeometryTracker::reachable(GeoSize outer) const {
  if (step_ == 1) return outer;
  const FrameExtents frame = frame_in_use();
  auto length = [this](int wanted, int frame) {
    const int client = wanted - frame;
    return client > 0 ? wanted - client % step_ : wanted;
  };
  return GeoSize{length(outer.width, frame.left + frame.right),
                 length(outer.height, frame.top + frame.bottom)};
}

std::optional<GeoPoint> GeometryTracker::position(Time now) const {
  if (awaited(move_, now)) return move_->wanted;
  return position_;
}

GeoSize GeometryTracker::outer_size(Time now) const {
  if (awaited(resize_, now)) return resize_->wanted;
  if (size_) return *size_;
  // Never sized: the client area it started with, in the frame it is likely to get.
  const FrameExtents frame = frame_in_use();
  return GeoSize{client_at_start_.width + frame.left + frame.right,
                 client_at_start_.height + frame.top + frame.bottom};
}

GeoSize GeometryTracker::inner_size(Time now) const {
  const GeoSize outer = outer_size(now);
  const FrameExtents frame = frame_in_use();
  return GeoSize{std::max(0, outer.width - frame.left - frame.right),
                 std::max(0, outer.height - frame.top - frame.bottom)};
}

std::optional<GeometryTracker::Time> GeometryTracker::deadline() const {
  std::optional<Time> at;
  auto consider = [&](Time t) {
    if (!at || t < *at) at = t;
  };
  if (move_ && move_->before) consider(move_->at + kAwaitLimit);
  if (resize_ && resize_->before) consider(resize_->at + kAwaitLimit);
  if (maximize_) consider(*maximize_ + kAwaitLimit);
  if (zoomed_since_) consider(*zoomed_since_ + kRestoreWait);
  return at;
}

bool GeometryTracker::maximized(Time now) const {
  return maximized_ || (maximize_ && now - *maximize_ < kAwaitLimit);
}

long long GeometryTracker::ms(Time now) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

}  // namespace morvex::platform
