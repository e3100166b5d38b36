#include "station/status_file.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/files.hpp"

namespace orbisk {

struct StatusFileWriter::State {
  State(std::filesystem::path where, Replace how) : file(std::move(where)), replace(std::move(how)) {}

  const std::filesystem::path file;
  const Replace replace;

  std::mutex mutex;
  std::condition_variable written;
  std::optional<std::string> waiting;  // under mutex: the newest text not yet taken
  bool writing = false;                // under mutex: a thread is running
  bool closed = false;                 // under mutex: the last text has come

  // The thread's loop: the newest waiting text, until none is left.
  static void run(const std::shared_ptr<State>& state) {
    for (;;) {
      std::string text;
      {
        std::lock_guard lock(state->mutex);
        if (!state->waiting) {
          state->writing = false;
          state->written.notify_all();
          return;
        }
        text = std::move(*state->waiting);
        state->waiting.reset();
      }
      write_with_retries(*state, text);
    }
  }

  // On Windows the rename over the file fails while another program holds
  // it open (a monitoring tool reading it, say): the text is tried again a
  // little later, a bounded number of times, unless a newer one has come,
  // so a reader cannot leave the file behind the station's state.
  static void write_with_retries(State& state, const std::string& text) {
    constexpr int attempts = 25;
    constexpr std::chrono::milliseconds pause{20};
    for (int attempt = 1; attempt <= attempts; ++attempt) {
      if (state.replace(state.file, text)) return;
      {
        std::lock_guard lock(state.mutex);
        if (state.waiting) return;  // the newer text is written next
      }
      if (attempt < attempts) std::this_thread::sleep_for(pause);
    }
  }
};

StatusFileWriter::StatusFileWriter(std::filesystem::path file, Replace replace) {
  if (!replace) {
    replace = [](const std::filesystem::path& path, std::string_view text) {
      return platform::replace_file(path, text, platform::Flush::no);
    };
  }
  state_ = std::make_shared<State>(std::move(file), std::move(replace));
}

StatusFileWriter::~StatusFileWriter() = default;

void StatusFileWriter::submit(std::string text) { hand_in(std::move(text), false); }

void StatusFileWriter::submit_last(std::string text) { hand_in(std::move(text), true); }

void StatusFileWriter::hand_in(std::string text, bool last) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->closed = last;
    state_->waiting = std::move(text);
    if (state_->writing) return;  // the running thread takes it next
    state_->writing = true;
  }
  try {
    std::thread([state = state_] { State::run(state); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: this text waits for the next change's thread.
    std::lock_guard lock(state_->mutex);
    state_->writing = false;
    state_->written.notify_all();
  }
}

bool StatusFileWriter::wait_written(std::chrono::milliseconds bound) {
  std::unique_lock lock(state_->mutex);
  return state_->written.wait_for(lock, bound, [&] { return !state_->writing; });
}

}  // namespace orbisk
