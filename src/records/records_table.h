#pragma once

#include <string>

#include "base/error.h"
#include "records/connection.h"

namespace fwu::records {

/// The table's name; one table of records per database.
inline constexpr const char* kTable = "records";

/// Makes the table and its indexes where there is no table of that name; a table that is there
/// already is left as it is. Then checks its shape (see check_records_table).
Error create_records_table(Connection& db);

/// Checks that the table has the columns, types and indexes that the shipper writes and the
/// export reads; the error names each difference, or says that there is no table.
Error check_records_table(Connection& db);

}  // namespace fwu::records
