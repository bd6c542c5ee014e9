// GTK, fontconfig and WebKit keep process-lifetime allocations that the leak checker would report
// at exit; the host's own objects are covered by the other test programs.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0";
}
