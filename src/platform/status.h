// The outcome of asking the system to do something: done, or the reason it was not.
#pragma once

#include <string>
#include <utility>

namespace tarnwick::platform {

class Status {
 public:
  static Status success() { return Status(); }
  static Status failure(std::string error) { return Status(std::move(error)); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // The reason of a failure, as the console shows it; empty on success.
  const std::string& error() const { return error_; }

 private:
  Status() = default;
  explicit Status(std::string error) : failed_(true), error_(std::move(error)) {}

  bool failed_ = false;
  std::string error_;
};

}  // namespace tarnwick::platform
