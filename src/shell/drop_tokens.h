// The store of drop tokens: files dropped on a window become a single-use token that the page's
// bridge trades for the batch of files (take_drop.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "host/host.h"
#include "platform/app.h"

namespace morvex {

// A registration removes every entry of this age or older.
inline constexpr auto DROP_TOKEN_PURGE_AGE = std::chrono::seconds(60);

// Whether a registration at `now` removes an entry made at `created` (an entry made after `now`
// has no age and stays).
bool drop_is_stale(Instant created, Instant now);

// Stores the paths under a fresh token owned by `window_label`, brings that window forward and
// hands the token to its page. Discards the paths while the work-bench is not ready. Any thread;
// never waits for the UI thread.
void register_drop(const platform::App& app, Host& host, std::vector<std::filesystem::path> paths,
                   std::string window_label);

}  // namespace morvex
