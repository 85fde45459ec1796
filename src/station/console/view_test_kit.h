// The views' tests' kit: rows of units, and pipes to write to.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "station/unit.h"

namespace fwu::test_rows {

inline DeviceRow device(std::string location, std::string serial, UnitResult result,
                        std::string error, double seconds) {
  DeviceRow r;
  r.location = std::move(location);
  r.serial = std::move(serial);
  r.result = std::move(result);
  r.error = std::move(error);
  r.seconds = seconds;
  return r;
}

// `n` units at work in their updater, at 3-n down to 3-1.
inline std::vector<DeviceRow> working_units(int n) {
  std::vector<DeviceRow> rows;
  for (int k = n; k >= 1; --k) {
    DeviceRow r = device("3-" + std::to_string(k), "DEVSIM" + std::to_string(1000 + k),
                         UnitResult::kWorking, "", 0);
    r.id = static_cast<size_t>(k);
    r.mode = kUpdater;
    r.section = &section(SectionId::kMainCode);
    r.percent = 40;
    rows.push_back(r);
  }
  return rows;
}

// What has been written to the read end `fd` of a pipe so far (`fd` non-blocking).
inline std::string drain(int fd) {
  std::string text;
  char chunk[65536];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  return text;
}

// A pipe whose read end does not block.
struct Pipe {
  UniqueFd read, write;
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    read.reset(ends[0]);
    write.reset(ends[1]);
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  }
};

}  // namespace fwu::test_rows
