#include "records/database_url.h"

#include <libpq-fe.h>

#include <regex>

namespace fwu::records {
namespace {

constexpr const char* kHidden = "***";

// The password that libpq would use from `url` alone (not from PGPASSWORD or a password file).
std::string password_of(const std::string& url) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  PQfreemem(error);
  std::string password;
  for (PQconninfoOption* o = options; o && o->keyword; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val) password = o->val;
  }
  PQconninfoFree(options);
  return password;
}

void replace_all(std::string& text, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

Error check_database_url(const std::string& url) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &error);
  std::string why = error ? error : "";
  PQfreemem(error);
  PQconninfoFree(options);
  if (options) return Error();
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  return Error("bad database URL " + url_without_password(url) + ": " +
               hide_password(why.empty() ? "libpq cannot read it" : why, url));
}

std::string url_without_password(const std::string& url) {
  std::string shown = url;
  // postgresql://user:secret@host and ?password=secret (or &password=) in a URI; password=secret
  // or password='se cret' among keyword=value pairs.
  static const std::regex kUserInfo(R"(^(postgres(ql)?://[^:/@?]*):[^@/?]*@)");
  static const std::regex kParameter(R"(([?&]password=)[^&]*)");
  static const std::regex kKeyword(R"((^|\s)(password\s*=\s*)('([^'\\]|\\.)*'|\S+))");
  if (shown.starts_with("postgres")) {
    shown = std::regex_replace(shown, kUserInfo, std::string("$1:") + kHidden + "@");
    shown = std::regex_replace(shown, kParameter, std::string("$1") + kHidden);
  } else {
    shown = std::regex_replace(shown, kKeyword, std::string("$1$2") + kHidden);
  }
  replace_all(shown, password_of(url), kHidden);
  return shown;
}

std::string hide_password(std::string_view text, const std::string& url) {
  std::string shown(text);
  replace_all(shown, url, url_without_password(url));
  replace_all(shown, password_of(url), kHidden);
  return shown;
}

}  // namespace fwu::records
