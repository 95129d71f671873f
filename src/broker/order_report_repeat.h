// The broker reports an open order again at each change of its status, and such a report is
// most often the order's last report with a new status text and nothing else changed. The
// decoder keeps the last open order it read whole and recognises such a repeat byte for byte:
// the records it read then stand for the repeat too, with the new status, so a fill's report
// of the order is not read field by field again.
#pragma once

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::broker {

class OrderReportRepeat {
 public:
  // An open order report read whole; its status field's text starts at `status_begin` (an
  // offset into `payload`) and ends at the field's NUL.
  void remember(std::string_view payload, std::size_t status_begin) {
    const std::size_t nul = payload.find('\0', status_begin);
    held_ = nul != std::string_view::npos;
    if (!held_) return;
    last_.assign(payload);
    status_begin_ = status_begin;
    status_end_ = nul;
  }
  void forget() { held_ = false; }

  // The status text of `payload` when it is the remembered report with only its status text
  // changed (or none changed), and `payload` then becomes the remembered report; none
  // otherwise.
  std::optional<std::string_view> repeated_status(std::string_view payload) {
    if (!held_ || payload.size() <= status_begin_ ||
        std::memcmp(payload.data(), last_.data(), status_begin_) != 0)
      return std::nullopt;
    const std::size_t nul = payload.find('\0', status_begin_);
    if (nul == std::string_view::npos ||
        payload.substr(nul) != std::string_view(last_).substr(status_end_))
      return std::nullopt;
    last_.assign(payload);
    status_end_ = nul;
    return std::string_view(last_).substr(status_begin_, nul - status_begin_);
  }

 private:
  std::string last_;
  std::size_t status_begin_ = 0;
  std::size_t status_end_ = 0;  // the status field's NUL
  bool held_ = false;
};

}  // namespace tarnwick::broker
