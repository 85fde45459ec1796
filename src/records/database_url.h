#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace fwu::records {

/// Checks that `url` is a connection string that libpq reads (a postgresql:// URI or
/// keyword=value pairs); the error is libpq's, without the password.
Error check_database_url(const std::string& url);

/// `url` as it may be shown: its password, in the URI's user part or as a parameter, replaced by
/// "***".
std::string url_without_password(const std::string& url);

/// `text` with every occurrence of the password of `url` replaced by "***", so that no message
/// that quotes the connection string (or the password alone) shows it.
std::string hide_password(std::string_view text, const std::string& url);

}  // namespace fwu::records
