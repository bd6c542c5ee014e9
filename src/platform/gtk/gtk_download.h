// Downloads of the GTK host: each download a webview starts is decided, and its end reported,
// through its own copy of its window's download handler, so it lives on when its window closes.
// UI thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

#include "platform/app.h"

namespace morvex::platform::gtk {

// Takes charge of a download that a window's webview started: `on_download` (the window's
// handler; empty when it has none, and the download then goes to the engine's destination) is
// asked for its destination and told of its end, whether or not the window is still there.
void handle_download(WebKitDownload* download,
                     std::function<bool(DownloadEvent& event)> on_download);

// Called once the loop has ended: cancels the downloads still running, removes what they left in
// their folder (the empty file at the destination, the file of the download in progress) and
// reports them as not saved; those still waiting for the server's answer too, without a path.
void end_running_downloads();

}  // namespace morvex::platform::gtk
