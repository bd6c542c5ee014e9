// The IPC command "take_drop": trades a drop token for the dropped files, staged by the back-end.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "host/host.h"
#include "platform/app.h"

namespace morvex {

// A token older than this is refused (an age of exactly 60 s is still taken).
inline constexpr auto DROP_TOKEN_MAX_AGE = std::chrono::seconds(60);

inline constexpr std::string_view kDropNotOwnedText = "文件不属于当前窗口";
inline constexpr std::string_view kDropExpiredText = "文件接收已过期，请重新拖入";
// A dropped path whose name is not UTF-8 text cannot be handed to the back-end unaltered.
inline constexpr std::string_view kDropPathUnreadableText = "文件名无法识别，请重命名后重新拖入";

// Whether an entry made at `created` may still be taken at `now` (an entry made after `now`
// counts as new).
bool drop_is_fresh(Instant created, Instant now);

// Removes the entry stored under `token` for the window `caller_label` and gives its paths, or the
// refusal: another window's entry stays stored; an unknown token or an entry too old (removed) is
// expired.
Result<std::vector<std::filesystem::path>> claim_drop(Host& host, std::string_view token,
                                                      std::string_view caller_label);

// Reads its arguments from the invoke, checks the caller and answers the call itself. "scope" is
// a string, or null or absent (sent on as null). UI thread (the dispatcher's), and never waits
// there: the drop is claimed and staged on the UI thread once the cookie store has answered.
void take_drop(platform::Invoke invoke);

}  // namespace morvex
