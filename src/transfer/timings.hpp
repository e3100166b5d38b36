#pragma once
// Every delay of the upload engine in one record. The product always runs
// with the defaults; tests shorten them.

#include <chrono>

namespace orbisk {

struct Timings {
  std::chrono::milliseconds pass_wait{2'000};           // between passes, cut short by a stop
  std::chrono::milliseconds retry_wait{10'000};         // after a failed connection attempt
  std::chrono::milliseconds keep_alive_idle{300'000};   // NOOP after this long without login/NOOP
  std::chrono::milliseconds connect_limit{30'000};      // each address tried by connect
  std::chrono::milliseconds reply_limit{60'000};        // each reply from the server
  std::chrono::milliseconds data_idle_limit{60'000};    // a data connection without progress
  std::chrono::milliseconds capture_settle{1'000};      // a capture modified more recently is left for later
  // From the moment a stop is seen, everything the leaving worker does (the
  // abandoned step's replies, the off-air picture, QUIT): the window closes
  // 2 s after the quit button, and the program ends with it.
  std::chrono::milliseconds farewell_limit{1'900};
  std::chrono::milliseconds file_limit{30'000};         // each file system call (see BlockingWork)
  std::chrono::milliseconds web_check_limit{10'000};    // each look at the published picture on the web
};

}  // namespace orbisk
