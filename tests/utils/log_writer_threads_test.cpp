// Lines from many threads through one LogFileWriter: each is encoded before
// the writer's lock is taken and written under it.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "px/utils/log.h"
#include "support/temp_files.h"
#include "utils/logger.h"

namespace pexora::utils {
namespace {

using namespace std::chrono_literals;

// The target of this file's own records, apart from the logger test's beside it.
constexpr std::string_view kWriterThreadsLog = "pexora_lib::tests::logger";

// Lengths differ between threads and lines, so do the encoded lines.
std::string padding_of(int thread, int line) {
  return std::string(static_cast<std::size_t>(thread * 40 + line % 50), 'a');
}

TEST(LogWriterThreads, LinesStayWholeAndInEachThreadsOrder) {
  test_support::TempDir dir{"log_writer_threads"};
  const auto now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + 8h;
  auto file = RollingFileWriter::open(dir.path(), [now] { return now; });
  ASSERT_TRUE(file.has_value()) << file.error();
  const std::filesystem::path path = (*file)->current_path();
  ScrambleKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 29 + 3);
  LogFileWriter writer(std::move(*file), key);

  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kLines; ++i) {
        writer.write(fmt::format("{} {} {}\n", t, i, padding_of(t, i)));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const std::string text = test_support::read_text(path);
  std::map<int, int> next;  // thread -> the line expected next
  std::size_t lines = 0;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1, ++lines) {
    const auto line = unscramble_line(text.substr(start, end - start), key);
    ASSERT_TRUE(line.has_value()) << "line " << lines;
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line->c_str(), "%d %d", &t, &i), 2) << *line;
    EXPECT_EQ(i, next[t]++) << *line;
    EXPECT_EQ(*line, fmt::format("{} {} {}", t, i, padding_of(t, i)));
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
  EXPECT_TRUE(text.ends_with('\n'));
}

// Logs from its destructor: a thread-local one is destroyed at the thread's
// exit after the logger's own thread-locals when it was made before them.
struct LogsAtExit {
  bool armed = false;
  ~LogsAtExit() {
    if (!armed) return;
    px::log::Span span("pexora_lib::exit", "leaving");
    PX_INFO(kWriterThreadsLog, "[Exit] thread \"{}\" ends", 7);
  }
};
thread_local LogsAtExit t_logs_at_exit;

TEST(LogWriterThreads, ARecordAtTheThreadsExitIsWrittenWhole) {
  test_support::TempDir dir{"log_writer_exit"};
  auto file = RollingFileWriter::open(dir.path(), {});
  ASSERT_TRUE(file.has_value()) << file.error();
  const std::filesystem::path path = (*file)->current_path();
  ScrambleKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  px::log::replace({px::log::Filter({{"", px::log::Level::Info}}),
                    std::make_shared<LogFileWriter>(std::move(*file), key)});
  std::thread([] {
    t_logs_at_exit.armed = true;  // made first, so destroyed last
    px::log::Span span("pexora_lib::exit", "working");
    PX_INFO(kWriterThreadsLog, "[Exit] \"{}\" at work", "thread");
  }).join();
  px::log::replace({});

  const std::string text = test_support::read_text(path);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const auto line = unscramble_line(text.substr(start, end - start), key);
    ASSERT_TRUE(line.has_value());
    lines.push_back(*line);
  }
  ASSERT_EQ(lines.size(), 4u) << text;  // each record, and each span's close
  EXPECT_NE(lines[0].find(R"("message":"[Exit] \"thread\" at work")"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("span":{"name":"working"})"), std::string::npos) << lines[0];
  // At the exit the thread's spans are gone with its state: none is listed.
  EXPECT_NE(lines[2].find(R"("message":"[Exit] thread \"7\" ends")"), std::string::npos)
      << lines[2];
  EXPECT_EQ(lines[2].find("\"span\""), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace pexora::utils
