// The X server as a benchmark sees it from outside: finding a program's window by its title and
// reading its pixels. Kept apart from the rest, since the X headers define names (Status, None,
// Bool) that the project's own code uses.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace morvex::bench {

class Screen {
 public:
  Screen();  // the display of $DISPLAY
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  explicit operator bool() const;

  // A viewable top-level window with this title, at least 200 pixels wide.
  std::optional<unsigned long> find_window(const std::string& title);

  // Whether the window shows `rgb` (0xRRGGBB) 10 pixels in from its left and right edges and in
  // its middle, on rows 10 pixels in from its top and bottom.
  bool shows_colour(unsigned long window, unsigned long rgb);

 private:
  struct Connection;
  std::unique_ptr<Connection> connection_;
};

}  // namespace morvex::bench
