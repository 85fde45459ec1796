#pragma once

#include <string>
#include <utility>

namespace fwu {

/// The outcome of an operation: success carries no text, a failure carries the text that the
/// driver reports. Errors travel up unchanged.
class Error {
 public:
  /// Success.
  Error() = default;
  /// A failure with `text`; an empty text would mean success, so callers always give one.
  explicit Error(std::string text) : text_(std::move(text)) {}

  bool ok() const { return text_.empty(); }
  const std::string& text() const { return text_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string text_;
};

}  // namespace fwu
