// An application on the headless host for the seam's tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "context/app_context.h"
#include "platform/app.h"
#include "platform/headless/driver.h"

namespace morvex::platform::test {

// Builds the context from the embedded asset table, the same one the serve tests query for hashes.
inline context::AppContext program_context() {
  return context::build_app_context(context::embedded_asset_table());
}

// Windows start hidden so tests can check show and hide on their own.
inline WindowSpec window_spec(std::string label, WindowUrl url = AppPage{"index.html"}) {
  WindowSpec spec;
  spec.label = std::move(label);
  spec.url = std::move(url);
  spec.title = "Morvex Agent";
  spec.visible = false;
  return spec;
}

// Every test webview shares one data directory under /tmp.
inline WebviewSpec webview_spec(std::string label) {
  WebviewSpec spec;
  spec.label = std::move(label);
  spec.data_directory = "/tmp/morvex-test-webview";
  return spec;
}

// Builds the app on the driver's host and starts its loop.
inline App start_app(headless::Driver& driver, AppBuilder builder = {}) {
  // The EXPECT only records a failed build; dereferencing the empty result afterwards is not
  // guarded.
  auto app = builder.build(driver.host(), program_context());
  EXPECT_TRUE(app.has_value());
  driver.start(*app);
  return *app;
}

inline Window open_window(const App& app, std::string label,
                          WindowUrl url = AppPage{"index.html"}) {
  // The error is streamed only when the build failed, since error() is read only then.
  auto window = app.build_webview_window(window_spec(label, std::move(url)), webview_spec(label));
  EXPECT_TRUE(window.has_value()) << (window ? "" : window.error());
  return *window;
}

// Polls `done` until it holds; a hang guard only.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  // Polls every millisecond and returns false once the deadline has passed, letting the caller
  // ASSERT rather than hang.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace morvex::platform::test
