// The main window's remembered placement: "desktop-window.json" in the data directory, one
// compact JSON object in physical pixels (outer frame position and outer size). Neither operation
// reports anything; every failure ends it quietly and leaves the file and the window as they are.
//
// Both may be called on any thread. Off the UI thread their window queries block until the UI
// thread answers, so a caller must not hold a lock the UI thread may wait for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/json.h"
#include "host/host.h"
#include "platform/app.h"

namespace morvex {

inline constexpr std::int64_t PLACEMENT_VERSION = 2;
inline constexpr std::uint32_t PLACEMENT_MIN_WIDTH = 320;
inline constexpr std::uint32_t PLACEMENT_MIN_HEIGHT = 240;
inline constexpr double DEFAULT_PLACEMENT_FRACTION = 0.75;
inline constexpr const char* kPlacementFileName = "desktop-window.json";
inline constexpr const char* kPlacementTempFileName = "native-window.tmp";

// Applies the stored placement to the main window, or 0.75 of the primary monitor's work area,
// centred, when nothing usable is stored.
void restore_placement(const platform::Window& main, const std::filesystem::path& data_dir);

// Records the main window's current placement (nothing for a minimised window; only "maximized"
// changes for a maximised one). Saves from every thread are serialised; the window is asked
// everything before the file lock is taken.
void save_placement(const platform::Window& main, const Host& host);
void save_placement(const platform::Window& main, const std::filesystem::path& data_dir);

namespace placement {

struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// The work area of the monitor at a point, none when no monitor holds it.
using WorkAreaAt = std::function<std::optional<Rect>(std::int32_t x, std::int32_t y)>;

// The stored rectangle when `document` is a valid record that lies wholly inside the work area of
// the monitor holding its top-left corner.
std::optional<Rect> valid_record(const Json& document, const WorkAreaAt& work_area_at);

// 0.75 of the work area in each direction, centred.
Rect default_rect(const Rect& work_area);

// JSON equality in which an integer never equals a floating-point number.
bool same_json(const Json& a, const Json& b);

}  // namespace placement

}  // namespace morvex
