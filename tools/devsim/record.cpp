/*
 * Writes what a device received to files in the current unit's folder, reporting failures through
 * a callback. next_unit must run before a later unit's records are written, as it changes the
 * folder they go to.
 */
#include "tools/devsim/record.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace fwu::devsim {

void Recorder::next_unit(int unit) {
  // Without this, an empty `dir_` would yield a non-empty `unit_dir_` and turn writing on.
  if (dir_.empty()) return;
  unit_dir_ = dir_ + "/unit-" + std::to_string(unit);
  std::error_code ec;
  std::filesystem::create_directories(unit_dir_, ec);
  if (ec) problem_("cannot make the record folder " + unit_dir_ + ": " + ec.message());
}

void Recorder::write_connection(size_t number, ByteView raw) {
  write("conn-" + std::to_string(number) + ".raw", raw);
}

void Recorder::write_section(Section s, const SectionRecord& rec) {
  if (!rec.started) return;
  write(std::string(section_key(s)) + ".data", rec.data);
  if (rec.complete) write(std::string(section_key(s)) + ".tag", rec.tag);
}

void Recorder::write(const std::string& name, ByteView bytes) {
  if (unit_dir_.empty()) return;
  const std::string path = unit_dir_ + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Also catches a failed open, which leaves the stream in a failed state.
  if (!out) problem_("cannot write " + path);
}

SectionBrief brief_of(const SectionRecord& rec) {
  return {rec.started, rec.complete, rec.data.size(), md5(rec.data), rec.tag};
}

}  // namespace fwu::devsim
