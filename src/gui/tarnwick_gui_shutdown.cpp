// The shutdown: the window's own timers and overlay go, live strategy orders are
// cancelled or kept as the user says, the broker session ends and the window closes.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "gui/reconnection_overlay.h"
#include "gui/tarnwick_gui.h"
#include "gui/tk/errors.h"

namespace tarnwick::gui {
namespace {

using tk::Obj;
using tk::Widget;

constexpr const char* kDialogPath = ".confirm_close";
constexpr int kDialogWidth = 450;
constexpr int kDialogHeight = 220;

bool order_id_set(const std::optional<engine::OrderId>& id) { return id && *id != 0; }

}  // namespace

bool TarnwickGUI::strategy_orders_live() const {
  for (const auto& strategy : ib_app->strategy_snapshots()) {
    if (!strategy.state.paused) return true;
    if (order_id_set(strategy.state.entry_order_id()) && strategy.entry_status) return true;
    if (order_id_set(strategy.state.exit_order_id()) && strategy.exit_status) return true;
    // An order sent that the broker has not reported yet may still fill.
    if (!strategy.state.ledger.may_be_working_ids().empty()) return true;
  }
  return false;
}

void TarnwickGUI::bring_close_dialog_forward() {
  const tk::Widget dialog(*interp_, kDialogPath);
  try {
    if (!dialog.exists()) return;
    interp_->call({"raise", dialog.path()});
    dialog.focus_force();
  } catch (const tk::TclError&) {
    // The dialog is on its way out: nothing to bring forward.
  }
}

void TarnwickGUI::on_closing() {
  // The close dialog's wait runs a nested event loop, in which the window manager's close
  // request can come again. That request only brings the open dialog forward: the first
  // run of the shutdown is still waiting for the user's answer.
  if (shutdown_running_) {
    bring_close_dialog_forward();
    return;
  }
  shutdown_running_ = true;
  struct ShutdownDone {
    bool& running;
    ~ShutdownDone() { running = false; }
  } done{shutdown_running_};

  say("Application closing - cleaning up...");
  closing_ = true;

  for (const tk::TimerId id : scheduled_tasks) {
    try {
      interp_->cancel(id);
    } catch (const std::exception&) {
      // Cancelling one timer must not keep the others armed.
    }
  }
  scheduled_tasks.clear();

  if (reconnection_overlay) {
    try {
      ReconnectionOverlay::remove(*interp_);
    } catch (const std::exception&) {
      // The window goes in a moment, unless the user calls the close off.
    }
    reconnection_overlay.reset();
  }

  try {
    if (ib_app && ib_app->isConnected()) {
      // An earlier run's order of the program's own works even where no strategy is.
      const bool ask = strategy_orders_live() || ib_app->close_outlook().orders_working;
      if (ask) {
        const std::optional<std::string> answer = show_close_confirmation_dialog();
        if (answer == kDontClose) {
          closing_ = false;
          // A connection lost while the dialog was open had no overlay to bring it back.
          if (!ib_app->connected()) show_reconnection_dialog_safe();
          return;
        }
        if (answer == kCancelAndClose) {
          update_status("Cancelling all orders...");
          ib_app->cancel_all_orders();
          // The broker's only chance to take the cancellations before the disconnect.
          std::this_thread::sleep_for(std::chrono::milliseconds(delays_.cancel_orders_wait_ms));
          ib_app->report_cancel_all();
        }
      }
      ib_app->disconnect();
    }
  } catch (const std::exception& e) {
    // A half-closed program helps nobody: the session ends and the window closes anyway.
    say(std::string("❌ Error during shutdown: ") + e.what() + " - closing anyway");
    try {
      if (ib_app && ib_app->isConnected()) ib_app->disconnect();
    } catch (const std::exception&) {
    }
  }

  try {
    interp_->stop_main_loop();
  } catch (const std::exception&) {
  }
  try {
    interp_->destroy_window();
  } catch (const std::exception&) {
  }
  say("Application cleanup complete.");
}

std::optional<std::string> TarnwickGUI::show_close_confirmation_dialog() {
  tk::Interp& ip = *interp_;
  const engine::IBApp::CloseOutlook outlook = ib_app->close_outlook();
  // A line more for the shares Cancel Orders would leave bare, and one for those held bare.
  const int height = kDialogHeight + (outlook.shares_left_bare.empty() ? 0 : 40) +
                     (outlook.shares_held_bare.empty() ? 0 : 40);
  const tk::Window dialog = tk::Window::create(ip, kDialogPath);
  dialog.title("Confirm Close");
  dialog.geometry(std::to_string(kDialogWidth) + "x" + std::to_string(height));
  dialog.resizable(false, false);
  dialog.transient(root());
  try {
    dialog.grab_set();
  } catch (const tk::TclError&) {
    // Another application holds a grab: the dialog still asks.
  }

  // Centred on the screen, not on the main window.
  draw_now();
  const long long x = dialog.winfo("screenwidth").to_int() / 2 - kDialogWidth / 2;
  const long long y = dialog.winfo("screenheight").to_int() / 2 - height / 2;
  dialog.geometry(std::to_string(kDialogWidth) + "x" + std::to_string(height) + "+" +
                  std::to_string(x) + "+" + std::to_string(y));

  auto answer = std::make_shared<std::optional<std::string>>();
  const auto on_choice = [answer, dialog](const char* action) {
    *answer = action;
    dialog.destroy();
  };
  dialog.protocol("WM_DELETE_WINDOW", [on_choice] { on_choice(kDontClose); });

  // Every line wraps within the dialog's width: where a wider font stands in for Arial (Wine in
  // a CJK locale draws every font with the one that covers its code page) a long line would
  // otherwise lose its end at the dialog's edge.
  const std::string content = std::string(kDialogPath) + ".content";
  Widget::create(ip, "ttk::frame", content, {"-padding", 20}).pack({"-fill", "both", "-expand", true});
  Widget::create(ip, "ttk::label", content + ".title",
                 {"-text", "Active Trading Positions Detected", "-font", Obj::list({"Arial", 12, "bold"})})
      .pack({"-pady", Obj::list({0, 10})});
  Widget::create(ip, "ttk::label", content + ".detail",
                 {"-text",
                  outlook.orders_working ? "You have active trading strategies with orders in the market."
                                         : "Your trading strategies have no orders working in the market.",
                  "-font", Obj::list({"Arial", 10}), "-wraplength", kDialogWidth - 50, "-justify", "center"})
      .pack({"-pady", Obj::list({0, 5})});
  const auto warning = [&](const char* name, const std::vector<std::string>& stocks, const std::string& before,
                           const std::string& after) {
    if (stocks.empty()) return;
    std::string shares;
    for (const std::string& stock : stocks) shares += (shares.empty() ? "" : ", ") + stock;
    Widget::create(ip, "ttk::label", content + name,
                   {"-text", before + shares + after, "-font", Obj::list({"Arial", 10}), "-foreground", "#b00020",
                    "-wraplength", kDialogWidth - 50, "-justify", "center"})
        .pack({"-pady", Obj::list({0, 5})});
  };
  warning(".held", outlook.shares_held_bare, "", " shares are held without a stop-loss.");
  warning(".bare", outlook.shares_left_bare, "Cancel Orders leaves ", " shares without a stop-loss.");
  Widget::create(ip, "ttk::label", content + ".question",
                 {"-text",
                  outlook.orders_working ? "What would you like to do with your active orders?"
                                         : "What would you like to do with any orders left?",
                  "-font", Obj::list({"Arial", 10, "bold"}), "-wraplength", kDialogWidth - 50, "-justify", "center"})
      .pack({"-pady", Obj::list({5, 20})});
  const std::string buttons = content + ".buttons";
  Widget::create(ip, "ttk::frame", buttons).pack({"-pady", 10});
  const std::pair<const char*, const char*> choices[] = {{"Cancel Orders", kCancelAndClose},
                                                         {"Keep Orders", kKeepAndClose}};
  int column = 0;
  for (const auto& [text, action] : choices) {
    const std::string path = buttons + (column == 0 ? ".cancel" : ".keep");
    Widget::create(ip, "ttk::button", path,
                   {"-text", text, "-command", dialog.command([on_choice, action = action] { on_choice(action); })})
        .grid({"-row", 0, "-column", column, "-padx", 10, "-ipadx", 20, "-ipady", 5, "-sticky", "ew"});
    ip.call({"grid", "columnconfigure", buttons, column, "-weight", 1, "-uniform", "buttons"});
    ++column;
  }

  ip.wait_window(kDialogPath);
  return *answer;
}

}  // namespace tarnwick::gui
