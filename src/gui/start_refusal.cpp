/*
 * Words the message box for a strategy file that cannot be opened; it only fills in the request,
 * and showing it and ending the start are left to the caller.
 */
#include "gui/start_refusal.h"

#include "store/strategy_persistence.h"

namespace tarnwick::gui {

tk::MessageRequest strategy_file_refusal(const store::StrategyFileUnopenable& error) {
  tk::MessageRequest box;
  box.kind = tk::MessageKind::error;
  box.title = "Tarnwick cannot start";
  // Blank lines set the path and the system's reason apart from the fixed text.
  box.message = "The strategy file could not be opened:\n\n" + error.path() + "\n\n" + error.reason() +
                "\n\nTarnwick keeps your strategies in this file and does not start without reading it, "
                "so that no saved strategy is lost or written over. Nothing was sent to the broker.\n\n"
                "What to do: make that path a file you may read and write - move or rename a folder "
                "that stands in its place, or give your user the right to read and write the file and "
                "its folder - then start Tarnwick again.";
  return box;
}

}  // namespace tarnwick::gui
