// Arbitrary bytes as the broker's byte stream: cut into frames in reads of varying size and
// decoded into callbacks; the same bytes decoded as one payload; and the number and text
// readers checked against their promises.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "broker/decoder.h"
#include "broker/wire.h"

namespace {

using namespace tarnwick::broker;

void check(bool ok) {
  if (!ok) std::abort();
}

// Touches what the callbacks carry so that every decoded value is read.
class Toucher : public EWrapper {
 public:
  std::size_t sink = 0;
  void error(int id, int code, const std::string& text) override {
    check(is_valid_utf8(text));
    sink += static_cast<std::size_t>(id) + static_cast<std::size_t>(code) + text.size();
  }
  void openOrder(OrderId id, const Contract& c, const Order& o, const OrderState& s) override {
    check(is_valid_utf8(c.symbol) && is_valid_utf8(o.orderType) && is_valid_utf8(s.status));
    sink += static_cast<std::size_t>(id) + c.comboLegs.size() + o.conditions.size() +
            o.algoParams.size() + s.warningText.size();
  }
  void tickPrice(TickerId id, TickType type, double price, const TickAttrib& a) override {
    check(!(price > DBL_MAX));
    sink += static_cast<std::size_t>(id) + static_cast<std::size_t>(type) +
            (a.canAutoExecute ? 1u : 0u);
  }
  void completedOrder(const Contract& c, const Order& o, const OrderState& s) override {
    check(is_valid_utf8(c.symbol) && is_valid_utf8(o.orderRef) &&
          is_valid_utf8(s.completedStatus));
    sink += c.comboLegs.size() + o.conditions.size() + o.algoParams.size() +
            static_cast<std::size_t>(o.permId) + s.completedTime.size();
  }
  void completedOrdersEnd() override { ++sink; }
  void managedAccounts(const std::string& accounts) override { sink += accounts.size(); }
  void execDetails(int, const Contract& c, const Execution& e) override {
    sink += c.symbol.size() + e.execId.size();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t read_size = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  Toucher wrapper;
  Decoder decoder(wrapper, nullptr);
  // A small limit now and then, so that over-long frames are met without 16 MiB inputs.
  FrameSplitter splitter(data[0] & 0x80 ? 64 : kMaxFrameLength);
  std::size_t framed = 0;
  bool too_long = false;
  for (std::size_t pos = 0; pos < stream.size() && !too_long; pos += read_size) {
    splitter.feed(stream.substr(pos, read_size));
    std::string_view payload;
    for (;;) {
      const auto result = splitter.next(payload);
      if (result == FrameSplitter::Result::kTooLong) {
        too_long = true;
        break;
      }
      if (result != FrameSplitter::Result::kFrame) break;
      framed += kFrameHeaderSize + payload.size();
      decoder.decode(payload);
    }
  }
  if (!too_long) check(framed + splitter.buffered() == stream.size());

  decoder.decode(stream);

  FieldReader reader(stream);
  while (!reader.at_end()) {
    const std::string_view field = reader.raw();
    std::string text;
    assign_received_text(text, field);
    check(is_valid_utf8(text));
    const double d = parse_double(field, UNSET_DOUBLE);
    check(!(d > DBL_MAX));
    const int i = parse_int(field, UNSET_INTEGER);
    (void)i;
  }

  // Doubles written by the client read back as the same number.
  for (std::size_t pos = 1; pos + 8 <= size; pos += 8) {
    double v;
    std::memcpy(&v, data + pos, 8);
    if (!std::isfinite(v) || v >= UNSET_DOUBLE) continue;
    check(parse_double(format_double(v)) == v);
  }
  return 0;
}
