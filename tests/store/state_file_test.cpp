// The strategy-state file: its exact bytes, loading good and bad files, saving.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "base/path_text.h"
#include "store/state_file.h"
#include "store_fixture.h"

namespace tarnwick::store::testing {
namespace {

namespace fs = std::filesystem;

using StateFile = StoreTest;

// The file's format is fixed here character by character: two spaces for each level, members in
// the order they were saved, and no line break after the last brace.
TEST_F(StateFile, WritesTheDocumentInItsExactLayout) {
  StrategyPersistence& store = open();
  store.save_entry_order("ZZZ", "C", 150, "20240119", 1234, kEntryConfig);
  // The strike 150.0 and the whole number 150 of the save above give the same key, so the exit
  // lands beside the entry.
  store.save_exit_order("ZZZ", "C", 150.0, "20240119", 1235, kExitConfig);
  // The note gathers the characters that need care in JSON text: a quote, a backslash, a tab, a
  // control character, DEL and a character beyond the 16-bit range.
  store.save_entry_order("NESTL\xC3\x89", "P", 152.5, "20240119", 77,
                         {{"note", "x\"\\\t\x01\x7f\xF0\x9F\x98\x80"}});
  store.save_entry_order("AAA", "C", 7.25, "20250101", 9, {});
  store.remove_entry_order("AAA", "C", 7.25, "20250101");  // prunes every level of AAA

  const std::string expected =
      "{\n"
      "  \"ZZZ\": {\n"
      "    \"C\": {\n"
      "      \"150.0\": {\n"
      "        \"20240119\": {\n"
      "          \"entry\": {\n"
      "            \"perm_id\": 1234,\n"
      "            \"config\": {\n"
      "              \"position_size\": \"1\",\n"
      "              \"entry_trigger\": \"151.00\",\n"
      "              \"entry_exec\": \"151.50\",\n"
      "              \"sl_trigger\": \"149.00\",\n"
      "              \"sl_exec\": \"148.50\"\n"
      "            }\n"
      "          },\n"
      "          \"exit\": {\n"
      "            \"perm_id\": 1235,\n"
      "            \"config\": {\n"
      "              \"sl_trigger\": \"149.00\",\n"
      "              \"sl_exec\": \"148.50\",\n"
      "              \"position_size\": \"1\"\n"
      "            }\n"
      "          }\n"
      "        }\n"
      "      }\n"
      "    }\n"
      "  },\n"
      "  \"NESTL\\u00c9\": {\n"
      "    \"P\": {\n"
      "      \"152.5\": {\n"
      "        \"20240119\": {\n"
      "          \"entry\": {\n"
      "            \"perm_id\": 77,\n"
      "            \"config\": {\n"
      "              \"note\": \"x\\\"\\\\\\t\\u0001\\u007f\\ud83d\\ude00\"\n"
      "            }\n"
      "          }\n"
      "        }\n"
      "      }\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(file(), expected);

  // Read back, the texts are the ones saved.
  StrategyPersistence& again = open();
  const auto strategy = again.get_strategy("NESTL\xC3\x89", "P", 152.5, "20240119");
  ASSERT_TRUE(strategy && strategy->entry);
  EXPECT_EQ(strategy->entry->config,
            (ConfigMap{{"note", "x\"\\\t\x01\x7f\xF0\x9F\x98\x80"}}));
}

// The document changes in memory first and is written afterwards, which is why the state printed
// before the save already equals the text that ends up in the file. The created levels are
// reported from the outside in, symbol to expiry.
TEST_F(StateFile, SavingIntoAnEmptyDocumentPrintsEveryStep) {
  StrategyPersistence& store = open();
  take_console();
  store.save_entry_order("AAPL", "C", 150, "20240119", 1234, kEntryConfig);
  // Read after the save, this is the text expected twice in the output, and its size on disk is
  // the one the check after writing must report.
  const std::string doc = file();
  EXPECT_EQ(take_console(),
            "💾 SAVING ENTRY ORDER: AAPL C $150.0 20240119 PermId=1234\n"
            "🔧 ENTRY CONFIG: {'position_size': '1', 'entry_trigger': '151.00', "
            "'entry_exec': '151.50', 'sl_trigger': '149.00', 'sl_exec': '148.50'}\n"
            "➕ Created new symbol entry: AAPL\n"
            "➕ Created new option type: AAPL C\n"
            "➕ Created new strike entry: AAPL C $150.0\n"
            "➕ Created new expiry entry: AAPL C $150.0 20240119\n"
            "📋 STATE BEFORE SAVE: " + doc + "\n"
            "📝 SAVING STATE: Writing to " + path() + "\n"
            "📊 STATE CONTENT: " + doc + "\n"
            "✅ STATE SAVED: File exists, size: " + std::to_string(size_on_disk(doc)) + " bytes\n"
            "✅ Saved entry order: AAPL C $150.0 20240119 PermId=1234\n");
}

TEST_F(StateFile, AMissingFileStartsEmptyAndIsNotCreated) {
  open();
  EXPECT_EQ(take_console(),
            "🏗️ INITIALIZING StrategyPersistence with file: " + path() + "\n"
            "📂 LOADING STATE: Checking " + path() + "\n"
            "📄 FILE NOT FOUND: " + path() + " - starting with empty state\n"
            "🎯 INITIALIZATION COMPLETE: State has 0 symbols\n"
            "📊 INITIAL STATE: {}\n");
  // Loading leaves the disk as it was; the file comes into being with the first save.
  EXPECT_FALSE(fs::exists(path()));

  // Calls the store that open() left in the fixture. Saving needs no change beforehand: the two
  // characters of an empty document are written, hence the size of 2 bytes.
  store_->save_state();  // an empty document is "{}"
  EXPECT_EQ(file(), "{}");
  EXPECT_NE(take_console().find("✅ STATE SAVED: File exists, size: 2 bytes\n"), std::string::npos);
}

TEST_F(StateFile, ValidFilesLoadWhateverTheirSpacing) {
  const struct {
    const char* name;
    std::string content;
    int symbols;
    // Members the store has no use for, such as a note or an x, must survive here unchanged, so
    // that a later save does not drop them. For a duplicate name, A keeps its first place with the
    // later value {}, and the count is 2 symbols, not 3.
    std::string document;  // compact, as it then stands in memory
  } cases[] = {
      {"empty object", "{}", 0, "{}"},
      {"two strategies of one symbol",
       R"({"A":{"C":{"150.0":{"1":{}}},"P":{"150.0":{"1":{}}}}})", 1,
       R"({"A":{"C":{"150.0":{"1":{}}},"P":{"150.0":{"1":{}}}}})"},
      {"CRLF and odd spacing", "{\r\n\t\"A\" :{ \"C\":{\"1.0\":\r\n{\"2\":{\"entry\":{\"perm_id\":5}}}}}}\r\n",
       1, R"({"A":{"C":{"1.0":{"2":{"entry":{"perm_id":5}}}}}})"},
      {"byte order mark", "\xEF\xBB\xBF{\"A\":{}}", 1, R"({"A":{}})"},
      {"null perm id and members of its own kept",
       R"({"A":{"C":{"1.0":{"2":{"entry":{"perm_id":null,"note":[1.5,true]},"x":1}}}}})", 1,
       R"({"A":{"C":{"1.0":{"2":{"entry":{"perm_id":null,"note":[1.5,true]},"x":1}}}}})"},
      {"duplicate member: the later value in the first place", R"({"A":{"C":{}},"B":{},"A":{}})",
       2, R"({"A":{},"B":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.content);
    EXPECT_FALSE(open().load_error());
    const std::string doc = layout(c.document);
    const std::string n = std::to_string(c.symbols);
    // The count covers the top-level members alone: two rights under A are still 1 symbol.
    EXPECT_EQ(take_console(),
              "🏗️ INITIALIZING StrategyPersistence with file: " + path() + "\n"
              "📂 LOADING STATE: Checking " + path() + "\n"
              "✅ STATE LOADED: Found " + n + " symbols\n"
              "📊 LOADED CONTENT: " + doc + "\n"
              "🎯 INITIALIZATION COMPLETE: State has " + n + " symbols\n"
              "📊 INITIAL STATE: " + doc + "\n");
    EXPECT_EQ(read_bytes(path()), c.content) << "loading never writes";
    // An explicit save then rewrites the file in the standard layout, which drops the byte order
    // mark, the odd spacing and the duplicate but keeps the content.
    store_->save_state();
    EXPECT_EQ(file(), doc);
  }
}

// Builds a document that is well-formed apart from its depth. Five objects surround the arrays, so
// a depth of 300 gives 305 levels against the limit of 256. The arrays sit in a member x of the
// strategy, where other values are accepted, so the depth alone is the reason for refusal.
std::string nested_arrays(int depth) {
  return R"({"A":{"C":{"1.0":{"2":{"x":)" + std::string(depth, '[') + std::string(depth, ']') +
         "}}}}}";
}

// Content that cannot be used does not stop the start: the store begins empty and remembers why.
// The bad file stays in place until the first save, which copies it under a new name before
// writing. A wrong type anywhere on the path from symbol to config value rejects the whole
// document, not just the strategy it sits in.
TEST_F(StateFile, AnUnreadableFileGivesAnEmptyDocumentAndIsKeptAsideBeforeItIsReplaced) {
  const struct {
    const char* name;
    std::string content;
    // For a value of the wrong type the reason names the keys leading to it and the type found. An
    // integer too large for the signed 64-bit ids is reported like a fraction, as a number that is
    // not an integer.
    const char* reason;  // part of the error line
  } cases[] = {
      {"empty file", "", "parse error"},
      {"cut short", R"({"AAPL": {"C": {"150.0": {"2024)", "parse error"},
      {"not JSON", "hello", "parse error"},
      {"ill-formed UTF-8", "{\"A\xFF\": {}}", "UTF-8"},
      {"a list", "[1, 2]", "the top level is array, not an object"},
      {"a number", "42", "the top level is number"},
      {"null", "null", "the top level is null"},
      {"symbol not an object", R"({"AAPL": 5})", "'AAPL' is number, not an object"},
      {"right a list", R"({"AAPL": {"C": []}})", "'AAPL' > 'C' is array"},
      {"strike a text", R"({"AAPL": {"C": {"150.0": "x"}}})", "'150.0' is string"},
      {"strategy null", R"({"AAPL": {"C": {"150.0": {"1": null}}}})", "'1' is null"},
      {"entry null", R"({"A": {"C": {"1.0": {"2": {"entry": null}}}}})", "'entry' is null"},
      {"perm id a text", R"({"A": {"C": {"1.0": {"2": {"exit": {"perm_id": "7"}}}}}})",
       "'perm_id' is string, not an integer"},
      {"perm id a fraction", R"({"A": {"C": {"1.0": {"2": {"entry": {"perm_id": 1.5}}}}}})",
       "'perm_id' is number, not an integer"},
      {"perm id a flag", R"({"A": {"C": {"1.0": {"2": {"entry": {"perm_id": true}}}}}})",
       "'perm_id' is boolean"},
      {"perm id too large", R"({"A": {"C": {"1.0": {"2": {"entry": {"perm_id": 18446744073709551615}}}}}})",
       "'perm_id' is number, not an integer"},
      {"config a list", R"({"A": {"C": {"1.0": {"2": {"entry": {"config": []}}}}}})",
       "'config' is array, not an object"},
      {"config value a number",
       R"({"A": {"C": {"1.0": {"2": {"entry": {"config": {"sl_exec": 1.5}}}}}}})",
       "'config' > 'sl_exec' is number, not a text"},
      {"nested too deep", nested_arrays(300), "nested deeper than 256 levels"},
  };
  // The copy's name holds eight and six digits that the test cannot predict, so the file is found
  // by pattern.
  const std::regex aside_name(R"(strategy_state\.unreadable-\d{8}_\d{6}\.json)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting each case with a new folder removes the copy kept by the case before, so that
    // exactly one is expected below.
    fs::remove_all(dir());
    fs::create_directory(dir());
    write_file(c.content);
    StrategyPersistence& store = open();
    const auto lines = lines_of(take_console());
    // A failed load prints one error line in place of the two lines for a loaded document, which
    // makes five in all.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[1], "📂 LOADING STATE: Checking " + path());
    EXPECT_EQ(lines[2].rfind("❌ Error loading strategy state: ", 0), 0u) << lines[2];
    EXPECT_NE(lines[2].find(c.reason), std::string::npos) << lines[2];
    EXPECT_EQ(lines[3], "🎯 INITIALIZATION COMPLETE: State has 0 symbols");
    EXPECT_EQ(lines[4], "📊 INITIAL STATE: {}");
    EXPECT_EQ(read_bytes(path()), c.content) << "loading never writes";
    ASSERT_TRUE(store.load_error());  // the window says so for as long as the run lasts
    // The stored reason is the printed line without its prefix.
    EXPECT_EQ("❌ Error loading strategy state: " + *store.load_error(), lines[2]);

    // The first save after a failed load is the one that sets the old file aside; until then the
    // folder holds just the original.
    store.save_entry_order("AAPL", "C", 150, "20240119", 1, kEntryConfig);
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir()))
      if (std::regex_match(e.path().filename().string(), aside_name)) kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    // The copy has the original bytes, so even an empty or ill-formed file can be recovered by
    // hand.
    EXPECT_EQ(read_bytes(kept[0]), c.content);
    const std::string console = take_console();
    EXPECT_NE(console.find("⚠️ UNREADABLE STATE KEPT: " + path() + " could not be loaded; copied to " +
                           kept[0].string() + " before replacing it\n"),
              std::string::npos)
        << console;
    // The new file holds the saved order alone; nothing is salvaged from the unreadable content.
    EXPECT_EQ(file(), layout(R"({"AAPL":{"C":{"150.0":{"20240119":{"entry":{"perm_id":1,"config":{
        "position_size":"1","entry_trigger":"151.00","entry_exec":"151.50",
        "sl_trigger":"149.00","sl_exec":"148.50"}}}}}}})"));

    // A successful save does not clear the load error, although the file on disk is readable
    // again.
    EXPECT_TRUE(store.load_error());
    store.remove_entry_order("AAPL", "C", 150, "20240119");  // later saves keep nothing more
    // The folder holds two files, the state file and the single copy, after two saves: the second
    // made no further copy and left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 2);
    EXPECT_EQ(take_console().find("UNREADABLE"), std::string::npos);
  }
}

TEST_F(StateFile, AFailedSaveIsReportedAndTheChangeIsWrittenByTheNextSave) {
  open();
  // With its folder gone, the temporary file cannot be created and the write fails at its first
  // step.
  fs::remove_all(dir());  // the application-data directory is gone
  take_console();
  // The failure is printed and not thrown, and the new record stays in the document in memory.
  store_->save_entry_order("AAPL", "C", 150, "20240119", 1234, kEntryConfig);
  const auto lines = lines_of(take_console());
  ASSERT_GE(lines.size(), 3u);
  // The error names the path ending in .tmp because a save writes the new text to that file first
  // and then puts it in place of the real one.
  EXPECT_EQ(lines[lines.size() - 2],
            "❌ ERROR saving strategy state: [Errno 2] No such file or directory: '" +
                quoted_in_error(path()) + ".tmp'");
  EXPECT_EQ(lines.back(), "✅ Saved entry order: AAPL C $150.0 20240119 PermId=1234");

  fs::create_directory(dir());
  // A save writes the whole document, so this one also brings the entry that failed to reach the
  // disk before.
  store_->save_exit_order("AAPL", "C", 150, "20240119", 1235, kExitConfig);
  // The check goes through a newly opened store, because the old one would answer from memory even
  // if nothing had been written.
  const auto strategy = open().get_strategy("AAPL", "C", 150, "20240119");
  ASSERT_TRUE(strategy);
  EXPECT_EQ(strategy->entry, (SavedOrder{1234, kEntryConfig}));
  EXPECT_EQ(strategy->exit, (SavedOrder{1235, kExitConfig}));
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
}

// A reader holding the file open for a moment (another program, a virus scanner) does not
// make the save fail; on Windows the replacement waits for it.
TEST_F(StateFile, ASaveGoesThroughWhileAReaderHoldsTheFileOpenForAMoment) {
  write_file("{}");
  // Held by pointer, so that the moment of closing can be chosen below.
  auto reader = std::make_unique<std::ifstream>(path(), std::ios::binary);
  ASSERT_TRUE(reader->is_open());
  // The launch policy matters: a deferred task would not start until get(), after the reader has
  // closed, and the test would prove nothing.
  auto save = std::async(std::launch::async, [&] { replace_file(path(), "{\"AAPL\": {}}"); });
  // Gives the other thread time to reach the replacement while the file is still open.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  reader.reset();
  // An exception from the other thread would be thrown again here.
  EXPECT_NO_THROW(save.get());
  EXPECT_EQ(read_bytes(path()), "{\"AAPL\": {}}");
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
}

TEST_F(StateFile, ASaveKeepsTheFilesPermissionsAndALinkToIt) {
#if defined(_WIN32)
  GTEST_SKIP() << "POSIX permission bits and symbolic links";
#endif
  write_file("{}");
  // Read and write for the owner alone. A save that puts a new file in place of the old one must
  // carry these bits over, or the new file would get the default ones.
  fs::permissions(path(), fs::perms::owner_read | fs::perms::owner_write);
  open().save_entry_order("AAPL", "C", 150, "20240119", 1, {});
  EXPECT_EQ(fs::status(path()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  const fs::path target = dir() / "elsewhere.json";
  fs::rename(path(), target);
  // The real file now lies under another name, and the store's path is a link to it.
  fs::create_symlink(target, path());
  open().remove_entry_order("AAPL", "C", 150, "20240119");
  // The link must still be a link and its target must hold the new text. Replacing the path itself
  // would turn the link into a plain file and leave the target with the old content.
  EXPECT_TRUE(fs::is_symlink(path()));
  EXPECT_EQ(read_bytes(target), "{}");
}

// A user whose folder name lies outside the system's code page (Windows' ANSI code page
// cannot hold Cyrillic and CJK names at once): the file is written, checked after the write,
// read back by the next start and kept aside when unreadable, all in that folder. Paths are
// UTF-8 text, as the store is given them.
TEST_F(StateFile, AFolderNamedOutsideTheCodePageHoldsTheFileLikeAnyOther) {
  for (const std::string name : {"Иван", "李明"}) {
    SCOPED_TRACE(name);
    // The name is UTF-8 text and goes through native_path to become a path; path_text makes the
    // way back. Building the path straight from the narrow string would read it in the code page
    // on Windows.
    const fs::path folder = dir() / base::native_path(name);
    fs::create_directory(folder);
    const std::string file = base::path_text(folder / "strategy_state.json");
    {
      // These stores are made directly and not through open(), since their file lies in a
      // subfolder; they print to the fixture's console all the same.
      StrategyPersistence store(file, console_);
      store.save_entry_order("AAPL", "C", 150, "20240119", 1234, kEntryConfig);
    }
    const std::string saved = take_console();
    EXPECT_NE(saved.find("📝 SAVING STATE: Writing to " + file + "\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("✅ STATE SAVED: File exists"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("FAILED"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("ERROR"), std::string::npos) << saved;

    const auto strategy = StrategyPersistence(file, console_).get_strategy("AAPL", "C", 150, "20240119");
    // The console is read here just for the failure message. When the assertion holds, that part
    // is not evaluated, so the output is still there for the check two lines down.
    ASSERT_TRUE(strategy) << take_console();
    EXPECT_EQ(strategy->entry, (SavedOrder{1234, kEntryConfig}));
    EXPECT_NE(take_console().find("✅ STATE LOADED: Found 1 symbols"), std::string::npos);

    // Text that breaks off makes the next load fail, which leads the following save through the
    // step that keeps the file aside.
    write_bytes(folder / "strategy_state.json", "{cut");
    {
      StrategyPersistence store(file, console_);
      store.save_exit_order("AAPL", "C", 150, "20240119", 1235, kExitConfig);
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(base::path_text(e.path().filename()));
    // A directory is listed in no fixed order. Sorted, the state file comes first, as "json"
    // stands before "unreadable".
    std::sort(names.begin(), names.end());
    // Exactly two names also means that no temporary file was left in the folder.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "strategy_state.json");
    EXPECT_EQ(names[1].rfind("strategy_state.unreadable-", 0), 0u) << names[1];
    EXPECT_EQ(read_bytes(folder / base::native_path(names[1])), "{cut");
    const std::string kept = take_console();
    // The console gives the copy's path as UTF-8 text, with the folder name intact.
    EXPECT_NE(kept.find("copied to " + base::path_text(folder / base::native_path(names[1]))), std::string::npos)
        << kept;
    // Nothing was made anywhere else under another spelling of the name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 1);
    // Clears the folder so that the next name again finds a single entry in the directory above.
    fs::remove_all(folder);
  }
}

TEST_F(StateFile, AFileThatCannotBeReadEndsConstruction) {
  // A directory in place of the file exists but cannot be read as one. Unlike bad content, this is
  // not turned into an empty document: the constructor throws, so there is no store that could go
  // on to save.
  fs::create_directory(path());
  EXPECT_THROW(open(), std::exception);
}

}  // namespace
}  // namespace tarnwick::store::testing
