// The "Update Available" dialog on real widgets: its texts and layout values, the
// question before a download with hedges running, and the browser's outcomes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gui/tk/widget.h"
#include "gui/update_dialog.h"
#include "support/scripted_dialogs.h"
#include "support/tk_test.h"

namespace tarnwick::gui {
namespace {

using nlohmann::ordered_json;

// Holds the dialog's surroundings for each test: active feeds the strategy count, browser_works
// decides the browser's outcome, and opened and statuses record what the dialog did. The callbacks
// capture this and read the members when they are called, so a test may change active or
// browser_works while a dialog is already open.
class UpdateDialog : public testing::TkTest {
 protected:
  // The notes are raw JSON rather than a list of strings, so a test can also pass a value that is
  // not a list.
  tk::Window open(const std::string& url = "https://example.com/Tarnwick-v15122025.exe",
                  ordered_json notes = ordered_json::parse(R"(["Faster start", "Fixes"])")) {
    const updater::UpdateInfo info{.latest_version = "v15122025",
                                   .download_url = url,
                                   .release_notes = std::move(notes),
                                   .should_notify = true};
    UpdateDialogActions actions{
        .count_active_strategies = [this] { return active; },
        .open_download_page =
            [this](const std::string& address) {
              // Recorded before the outcome is returned, so an attempt that fails is in opened as
              // well.
              opened.push_back(address);
              return browser_works;
            },
        .update_status = [this](const std::string& text) { statuses.push_back(text); },
    };
    return show_update_dialog(tk::root_window(*interp), dialogs, info, "v01112025", std::move(actions));
  }

  std::string text(const std::string& path, const char* option = "-text") const {
    return tk::Widget(*interp, path).cget(option).str();
  }
  // Tk's text widget keeps a newline of its own after the last character; "end-1c" leaves it out,
  // so the result is exactly the text that was inserted.
  std::string notes_shown(const tk::Window& dialog) const {
    return interp->call({dialog.path() + ".changelog.box.text", "get", "1.0", "end-1c"}).str();
  }
  // Runs the button's command as a click would, and returns when the command has finished, so its
  // effects can be checked on the next line.
  void press_download(const tk::Window& dialog) { interp->call({dialog.path() + ".buttons.download", "invoke"}); }

  // Answers the message boxes from a script and keeps each request in shown(), so no real box
  // waits for a user.
  testing::ScriptedDialogs dialogs;
  int active = 0;
  bool browser_works = true;
  std::vector<std::string> opened;
  std::vector<std::string> statuses;
};

TEST_F(UpdateDialog, ShowsBothVersionsAndTheNotes) {
  const tk::Window dialog = open();
  // Tk lays out and maps windows from its event queue; before that runs, the width and height read
  // below would not yet be the real ones.
  interp->update();
  EXPECT_EQ(dialog.title(), "Update Available");
  // A window that is its own toplevel is a separate window, not a frame inside the main one.
  EXPECT_EQ(interp->call({"winfo", "toplevel", dialog.path()}).str(), dialog.path());
  EXPECT_EQ(dialog.wm("transient").str(), ".");
  EXPECT_EQ(interp->call({"grab", "current"}).str(), dialog.path());
  // Where the dialog really stands: 600 by 500, centred on the screen.
  const long long sw = dialog.winfo("screenwidth").to_int();
  const long long sh = dialog.winfo("screenheight").to_int();
  EXPECT_EQ(dialog.winfo("width").to_int(), 600);
  EXPECT_EQ(dialog.winfo("height").to_int(), 500);
#if defined(_WIN32)
  // Windows places the window's frame there: the client area lies inside its border and title.
  const std::string geometry = dialog.wm("geometry").str();
  // The comparison starts at the first plus sign, leaving out the size. On a 1920 by 1080 screen
  // the geometry 600x500+660+290 gives "+660+290", from 1920 / 2 - 300 and 1080 / 2 - 250.
  EXPECT_EQ(geometry.substr(geometry.find('+')),
            "+" + std::to_string(sw / 2 - 300) + "+" + std::to_string(sh / 2 - 250));
#else
  EXPECT_EQ(dialog.winfo("rootx").to_int(), sw / 2 - 300);
  EXPECT_EQ(dialog.winfo("rooty").to_int(), sh / 2 - 250);
#endif

  const std::string base = dialog.path();
  EXPECT_EQ(text(base + ".header.title"), "🎉 New Version Available");
#if defined(_WIN32)
  // Tk on Windows finds no font for 🎉 (beyond U+FFFF) and draws two empty boxes: a party popper
  // is drawn over them, at the start of the headline's text.
  const std::string party = base + ".header.title.party";
  ASSERT_TRUE(interp->call({"winfo", "exists", party}).to_bool());
  // The place manager lets the popper lie on top of the label without taking part in the header's
  // layout.
  EXPECT_EQ(interp->call({"winfo", "manager", party}).str(), "place");
  EXPECT_EQ(interp->call({"winfo", "ismapped", party}).str(), "1");
  EXPECT_EQ(interp->call({party, "find", "all"}).elements().size(), 7u) << "the cone and six pieces of confetti";
  const tk::Obj title_font = tk::Widget(*interp, base + ".header.title").cget("-font");
  // Measured in the headline's own font, so the popper must be at least as wide as the space Tk
  // gives the emoji, whatever the font size or screen scaling.
  const long long glyph = interp->call({"font", "measure", title_font, "🎉"}).to_int();
  EXPECT_GE(tk::Widget(*interp, party).winfo("width").to_int(), glyph);
  const long long x = tk::Widget(*interp, party).winfo("x").to_int();
  EXPECT_GE(x, 0);
  // Only the left quarter of the headline is accepted, since the emoji is its first character.
  EXPECT_LT(x, tk::Widget(*interp, base + ".header.title").winfo("width").to_int() / 4) << "not over the emoji";
#endif
  EXPECT_EQ(text(base + ".header.version"), "v01112025  →  v15122025");
  EXPECT_EQ(text(base + ".changelog.label"), "What's New:");
  EXPECT_EQ(text(base + ".buttons.download"), "Download Update");
  EXPECT_EQ(text(base + ".buttons.download", "-style"), "Accent.TButton");
  EXPECT_EQ(interp->call({"focus"}).str(), base + ".buttons.download");
  // A blank line separates the notes, and a single newline ends the last one.
  EXPECT_EQ(notes_shown(dialog), "• Faster start\n\n• Fixes\n");
  // A disabled text widget ignores insertions from code as well as typing, so the notes have to go
  // in before this state is set.
  EXPECT_EQ(text(base + ".changelog.box.text", "-state"), "disabled");
  EXPECT_EQ(text(base + ".changelog.box.text", "-wrap"), "word");
}

// Checks release_notes_text and centred_dialog_geometry directly, then the path where bad notes
// make the opening itself throw.
TEST_F(UpdateDialog, NotesAreBulletedByTheirTextForm) {
  EXPECT_EQ(release_notes_text(ordered_json::parse(R"(["Only one"])")), "• Only one\n");
  // An empty list gives no text at all, not even the closing newline.
  EXPECT_EQ(release_notes_text(ordered_json::array()), "");
  // Values that are not strings appear as True and None rather than JSON's true and null. The last
  // note holds characters Tcl would substitute, and must come through unchanged.
  EXPECT_EQ(release_notes_text(ordered_json::parse(R"([5, 2.5, true, null, "[exit 3] $x"])")),
            "• 5\n\n• 2.5\n\n• True\n\n• None\n\n• [exit 3] $x\n");
  EXPECT_THROW(release_notes_text(ordered_json(5)), std::invalid_argument);
  // A screen smaller than the dialog gives negative offsets: 500 / 2 - 300 and 400 / 2 - 250 are
  // both -50. Tk reads "+-50" as 50 pixels beyond the left or top edge, whereas "-50" would count
  // from the right or bottom.
  EXPECT_EQ(centred_dialog_geometry(500, 400), "600x500+-50+-50");

  // Notes that are not a list: what was built stays, and the error reaches the caller.
  EXPECT_THROW(open("https://example.com/x", ordered_json(5)), std::invalid_argument);
  // The one child is the dialog window that was created before the notes were rejected.
  EXPECT_EQ(interp->call({"winfo", "children", "."}).elements().size(), 1u);
}

// Each case opens a dialog of its own and presses the download button once, with a different
// number of hedges running.
TEST_F(UpdateDialog, AskingFirstWhileHedgesRun) {
  struct Case {
    int active;
    const char* answer;  // nullptr: no question
    const char* sentence;
  };
  // Zero hedges skip the question, one takes the singular and three the plural; between them the
  // last two cover both answers.
  const Case cases[] = {{0, nullptr, ""},
                        {1, "no", "You have 1 active trading strategy."},
                        {3, "yes", "You have 3 active trading strategies."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.active);
    active = c.active;
    opened.clear();
    statuses.clear();
    // shown() keeps growing from case to case, so the boxes of this case are counted from here.
    const std::size_t boxes = dialogs.shown().size();
    // The answer has to be scripted before the press, because the question is asked and answered
    // while the button's command runs.
    if (c.answer) dialogs.answer(c.answer);
    const tk::Window dialog = open();
    press_download(dialog);
    if (!c.answer) {
      EXPECT_EQ(dialogs.shown().size(), boxes);
    } else {
      ASSERT_EQ(dialogs.shown().size(), boxes + 1);
      const tk::MessageRequest& question = dialogs.shown().back();
      EXPECT_EQ(question.kind, tk::MessageKind::yes_no);
      EXPECT_EQ(question.title, "Active Strategies Detected");
      EXPECT_EQ(question.icon, "warning");
      EXPECT_EQ(question.parent, dialog.path());
      EXPECT_EQ(question.message, std::string(c.sentence) +
                                      "\n\nIt's recommended to pause all strategies before updating."
                                      "\n\nDo you want to proceed with the download?");
    }
    // Only "no" stops the download. A "yes" and no question at all must end the same way, so they
    // share the other branch.
    if (c.answer && std::string(c.answer) == "no") {
      EXPECT_TRUE(opened.empty());
      EXPECT_TRUE(statuses.empty());
      EXPECT_TRUE(dialog.exists());
      // A refused download leaves the dialog open; it is removed here so that the next case starts
      // without it.
      dialog.destroy();
    } else {
      EXPECT_EQ(opened, std::vector<std::string>{"https://example.com/Tarnwick-v15122025.exe"});
      EXPECT_EQ(statuses, std::vector<std::string>{"Opening download for v15122025..."});
      EXPECT_FALSE(dialog.exists());
    }
  }
}

// The status line and the closing of the dialog both depend on the browser having opened; after a
// failure neither may happen.
TEST_F(UpdateDialog, ABrowserThatFailsLeavesTheDialogOpenWithTheAddressToVisit) {
  browser_works = false;
  const tk::Window dialog = open();
  press_download(dialog);
  // With active at 0 no question comes first, so the error is the only box.
  ASSERT_EQ(dialogs.shown().size(), 1u);
  EXPECT_EQ(dialogs.shown()[0].kind, tk::MessageKind::error);
  EXPECT_EQ(dialogs.shown()[0].title, "Error");
  EXPECT_EQ(dialogs.shown()[0].parent, dialog.path());
  EXPECT_EQ(dialogs.shown()[0].message,
            "Failed to open download page in browser.\n\nPlease manually visit:\n"
            "https://example.com/Tarnwick-v15122025.exe");
  EXPECT_TRUE(dialog.exists());
  EXPECT_TRUE(statuses.empty());

  // The user may try again.
  browser_works = true;
  // The same dialog is pressed again, which shows that the failure left its button working.
  press_download(dialog);
  EXPECT_FALSE(dialog.exists());
}

TEST_F(UpdateDialog, AnAddressThatIsNotHttpsIsNeverShownAsOne) {
  // The real checker refuses these; the box then names no address.
  browser_works = false;
  // Two addresses have another scheme. The third does start with https but carries a line break,
  // which would put a second line of its own into the box.
  for (const char* url : {"http://example.com/setup.exe", "file:///C:/Windows/System32/calc.exe",
                          "https://example.com/a\nPlease visit http://evil.example"}) {
    const tk::Window dialog = open(url);
    press_download(dialog);
    ASSERT_FALSE(dialogs.shown().empty());
    // The whole message is compared, so no part of the address can appear in it.
    EXPECT_EQ(dialogs.shown().back().message,
              "Failed to open download page in browser.\n\n"
              "The download address is not a secure web address and was not opened.");
    dialog.destroy();
  }
}

}  // namespace
}  // namespace tarnwick::gui
