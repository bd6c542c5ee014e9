// The non-blocking write end of a pipe: a wait for room ends once there is room, also when the
// room was made before the wait began (the back-end's writer waits right after a short write).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace morvex::platform {
namespace {

struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    reader = FileHandle(ends[0]);
    writer.emplace(FileHandle(ends[1]));
    EXPECT_TRUE(writer->set_nonblocking());
  }
  // Writes until the pipe takes nothing more.
  void fill() {
    const std::string chunk(65536, 'x');
    const std::string_view pieces[] = {chunk};
    for (;;) {
      auto wrote = writer->write_some(pieces);
      ASSERT_TRUE(wrote);
      if (*wrote == 0) return;
    }
  }
  void drain_some() {
    std::vector<char> buffer(65536);
    ASSERT_GT(::read(reader.native(), buffer.data(), buffer.size()), 0);
  }
  // Waits for room; true when the wait ended within a generous limit.
  bool wait_for_room() {
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    writer->when_writable([ended](Status) { ended->set_value(); });
    return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  }
  FileHandle reader;
  std::optional<PipeWriter> writer;
};

TEST(PipeWriter, AWaitEndsWhenTheReaderMakesRoomLater) {
  Pipe pipe;
  pipe.fill();
  std::jthread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pipe.drain_some();
  });
  EXPECT_TRUE(pipe.wait_for_room());
}

TEST(PipeWriter, AWaitEndsAtOnceWhenRoomWasMadeBeforeItBegan) {
  Pipe pipe;
  // The first wait registers the pipe with the runtime.
  pipe.fill();
  pipe.drain_some();
  ASSERT_TRUE(pipe.wait_for_room());
  // Full again, then room made while nobody waits: the runtime sees that change go by, and a wait
  // begun afterwards must still end.
  pipe.fill();
  pipe.drain_some();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(pipe.wait_for_room());
}

}  // namespace
}  // namespace morvex::platform
