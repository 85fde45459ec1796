// The station of a build without cpp-httplib (its C++ library cannot link the system's copy).
#include "station/status/status_server.h"

namespace fwu {

Error start_status_page(const StatusAddress& address, const ReportContext&,
                        std::unique_ptr<StatusPage>&) {
  return Error("cannot serve " + status_url(address) +
               ": this build of firmware_station has no status page (cpp-httplib was not linked)");
}

}  // namespace fwu
