/*
 * Tests the port list in its text form, one port per line with tab-separated fields, and the
 * listing through libserialport. The file tests share a fixture that gives each test an empty
 * folder, so they can check what the writer leaves there as well as what it writes. They cover
 * parsing, rejected lines, a round trip through writer and reader, refused entries, and reading
 * while another thread rewrites the file. The last test runs on the machine's real ports, so it
 * checks the form of the entries, not their values.
 */
#include "serial_link/port_list.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

namespace fwu {
namespace {

class PortListFile : public testing::Test {
 protected:
  void SetUp() override {
    // The process ID keeps test processes that run side by side out of each other's folder. Tests
    // within one process reuse the name, so TearDown has to remove it.
    dir = testing::TempDir() + "port_list_test_" + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    file = dir + "/ports";
  }
  void TearDown() override {
    // The file goes first because rmdir removes only an empty folder. In tests that never wrote
    // the file, unlink just fails, which does no harm.
    unlink(file.c_str());
    rmdir(dir.c_str());
  }
  // The temporary stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before a reader opens it.
  void put(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  std::string contents() {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Names come in whatever order readdir gives, so comparisons are dependable only for a folder of
  // at most one entry.
  std::vector<std::string> folder() {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    while (dirent* e = readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
        names.push_back(e->d_name);
    }
    closedir(d);
    return names;
  }

  std::string dir, file;
};

// Empty lines yield no port, and a tab after the path makes the entry a USB one, even when the
// path itself is empty. The case with a NUL passes its length, 18, because a plain literal would
// end at the NUL.
TEST_F(PortListFile, ReadsPathsAndUsbIdentifiersAsTheyStand) {
  struct Case {
    std::string text;
    std::vector<PortInfo> ports;
  } cases[] = {
      {"", {}},
      {"\n\n", {}},
      {"/dev/ttyS0\n", {{"/dev/ttyS0", false, "", ""}}},
      {"/dev/pts/3\t0483\t5740\n", {{"/dev/pts/3", true, "0483", "5740"}}},
      {"\t0483\t5740\n", {{"", true, "0483", "5740"}}},
      {"/a\t0483 \tabcd", {{"/a", true, "0483 ", "abcd"}}},  // last line without a line feed
      {"/a\t0483\t5740\t1-1.2\n", {{"/a", true, "0483", "5740", "1-1.2", ""}}},
      {"/a\t0483\t5740\t\tSN 01\n", {{"/a", true, "0483", "5740", "", "SN 01"}}},
      {"/a\t0483\t5740\t2-1\tA\x1b[2J\xff\n",
       {{"/a", true, "0483", "5740", "2-1", "A\x1b[2J\xff"}}},
      // The serial number is the device's text: a carriage return or NUL in it is kept.
      {"/a\t0483\t5740\t2-1\tSN\r\n", {{"/a", true, "0483", "5740", "2-1", "SN\r"}}},
      {std::string("/a\t0483\t5740\t\tS\0\x7f\n", 18),
       {{"/a", true, "0483", "5740", "", std::string("S\0\x7f", 3)}}},
      {"/dev/ttyUSB0 \xc3\xa9\n", {{"/dev/ttyUSB0 \xc3\xa9", false, "", ""}}},
      {"/a\n\n/b\t1A86\t7523\n/c\n",
       {{"/a", false, "", ""}, {"/b", true, "1A86", "7523"}, {"/c", false, "", ""}}},
  };
  for (const Case& c : cases) {
    put(c.text);
    // The stale entry shows that a successful read replaces the caller's list and does not append
    // to it.
    std::vector<PortInfo> ports = {{"stale", false, "", ""}};
    Error err = list_ports_from_file(file, ports);
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(ports, c.ports) << testing::PrintToString(c.text);
  }
}

TEST_F(PortListFile, UnreadableFilesAreErrorsNamingTheFile) {
  std::vector<PortInfo> ports;
  EXPECT_EQ(list_ports_from_file(dir + "/missing", ports).text(),
            "cannot read port list " + dir + "/missing: No such file or directory");
  EXPECT_EQ(list_ports_from_file(dir, ports).text(),
            "cannot read port list " + dir + ": Is a directory");
}

TEST_F(PortListFile, MalformedLinesAreErrorsNamingTheLineAndTheFile) {
  struct Case {
    std::string text;
    int line;
  } cases[] = {
      {"/a\n/b\t0483\n", 2},                    // too few fields
      {"/a\t0483\t5740\t1-1\tSN\textra\n", 1},  // too many
      {"/dev/pts/3\t0483\t5740\r\n", 1},        // CRLF line ends: PID "5740\r"
      {"/dev/pts/3\r\n", 1},                    // a path ending in CR
      {"\r\n/a\n", 1},                          // a line of a CR alone is no empty line
      {"/a\n\n/b\t04\x01"
       "83\t5740\n",
       3},                                   // in VID
      {"/a\t0483\t5740\t1-1\x7f\tSN\n", 1},  // DEL in LOCATION
      {"/a\x1b[2J\t0483\t5740\n", 1},        // escape in PATH
      {std::string("/a\0b\n", 5), 1},        // NUL in a plain path
      {"/a\t0483\t57\v40\n", 1},             // vertical tab in PID
  };
  for (const Case& c : cases) {
    std::vector<PortInfo> ports = {{"stale", false, "", ""}};
    EXPECT_EQ(parse_port_list(c.text, "LIST", ports).text(),
              "bad line " + std::to_string(c.line) + " in port list LIST")
        << testing::PrintToString(c.text);
    // A bad line leaves the list empty: neither the stale entry nor good lines before the bad one
    // survive, such as "/a" in the first case.
    EXPECT_EQ(ports, std::vector<PortInfo>{}) << testing::PrintToString(c.text);
  }
  // The file reader names the file.
  put(cases[2].text);
  std::vector<PortInfo> ports;
  EXPECT_EQ(list_ports_from_file(file, ports).text(), "bad line 1 in port list " + file);
}

TEST_F(PortListFile, WriterProducesTheFormatAndReadsBack) {
  const std::vector<PortInfo> ports = {{"/dev/ttyS0", false, "", ""},
                                       {"/dev/pts/7", true, "0483", "5740"},
                                       {"", true, "0483", "5740"},
                                       {"/dev/pts/8", true, "0483", "5740", "1-2", ""},
                                       {"/dev/pts/9", true, "0483", "5740", "", "S9"}};
  // Longer-lived contents must vanish entirely, so the file exists before the first write.
  put("old contents\n");
  ASSERT_TRUE(write_port_list_file(file, ports).ok());
  // Empty fields at the end of a line are dropped, but one before a filled field stays: with no
  // location, "S9" follows two tabs and so remains the fifth field.
  EXPECT_EQ(contents(),
            "/dev/ttyS0\n/dev/pts/7\t0483\t5740\n\t0483\t5740\n"
            "/dev/pts/8\t0483\t5740\t1-2\n/dev/pts/9\t0483\t5740\t\tS9\n");
  std::vector<PortInfo> back;
  ASSERT_TRUE(list_ports_from_file(file, back).ok());
  EXPECT_EQ(back, ports);
  EXPECT_EQ(folder(), std::vector<std::string>{"ports"});  // no temporary file left behind

  // An empty list is valid and gives an empty file, not an error.
  ASSERT_TRUE(write_port_list_file(file, {}).ok());
  EXPECT_EQ(contents(), "");
}

TEST_F(PortListFile, WriterRefusesEntriesTheFormatCannotHold) {
  // An empty path is refused only without USB, where it would make an empty line that the reader
  // skips; the test above writes one with USB IDs.
  for (const PortInfo& bad :
       {PortInfo{"", false, "", ""}, PortInfo{"/a\n", false, "", ""},
        PortInfo{"/a\tb", false, "", ""}, PortInfo{"/a", true, "04\t83", "5740"},
        PortInfo{"/a", true, "0483", "5740", "1-1", "S\tN"}, PortInfo{"/a\r", false, "", ""},
        PortInfo{"/a", true, "0483", "5740\r", ""},
        PortInfo{"/a", true, "0483", "5740", "1-\x7f"}}) {
    EXPECT_FALSE(write_port_list_file(file, {bad}).ok()) << bad.path;
  }
  // The file did not exist before, so a refused write must create neither it nor a temporary one.
  EXPECT_EQ(folder(), std::vector<std::string>{});
  EXPECT_FALSE(write_port_list_file(dir + "/no/such/folder/ports", {}).ok());
}

TEST_F(PortListFile, ReadersNeverSeeAHalfWrittenList) {
  // The lists differ in length and content, so a mixture or a cut-off list equals neither of them.
  std::vector<PortInfo> a(50, {"/dev/pts/1", true, "0483", "5740"});
  std::vector<PortInfo> b(80, {"/dev/ttyUSB0", false, "", ""});
  // Written before the thread starts, so that the first read already finds a file.
  ASSERT_TRUE(write_port_list_file(file, a).ok());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) write_port_list_file(file, i % 2 ? a : b);
  });
  for (int i = 0; i < 300; ++i) {
    std::vector<PortInfo> got;
    ASSERT_TRUE(list_ports_from_file(file, got).ok());
    ASSERT_TRUE(got == a || got == b) << got.size();
  }
  stop = true;
  writer.join();
}

// On a machine without serial ports the loop has nothing to check, and the test only requires that
// listing succeeds.
TEST(PortListLibserialport, ListsPortsWithUsbIdentifiersInTheirForm) {
  std::vector<PortInfo> ports;
  Error err = list_ports_libserialport(ports);
  ASSERT_TRUE(err.ok()) << err.text();
  // Four upper-case hex digits, as "%04X" writes them.
  auto hex4 = [](const std::string& id) {
    // The length check also rejects an empty ID, for which find_first_not_of alone would report no
    // bad character.
    return id.size() == 4 && id.find_first_not_of("0123456789ABCDEF") == std::string::npos;
  };
  for (const PortInfo& p : ports) {
    EXPECT_FALSE(p.path.empty());
    if (!p.usb) {
      // Joined, the two are empty only if both are.
      EXPECT_EQ(p.vid + p.pid, "") << p.path;
    } else {
      EXPECT_TRUE(hex4(p.vid) && hex4(p.pid)) << p.path;
    }
  }
}

}  // namespace
}  // namespace fwu
