// Sanitizer settings of the GTK tests.
// - GTK, fontconfig and WebKit keep process-lifetime allocations that the leak checker would report
//   at exit; the host's own objects are covered by the other test programs.
// - JavaScriptCore's own std::shared_ptr releases resolve to this program's instrumented copy of
//   the library template, whose type check cannot see JavaScriptCore's hidden type information:
//   those reports are not ours (suppressions file beside this one).
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
extern "C" const char* __ubsan_default_options() {
  return "print_stacktrace=1:suppressions=" MORVEX_SOURCE_DIR "/tests/platform/gtk/ubsan.supp";
}
