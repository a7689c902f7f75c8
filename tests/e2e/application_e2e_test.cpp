// The whole application in a real X window under a window manager (openbox),
// used as a person would: first-run
// download from a local hub that drops and comes back, imports through the
// file chooser and by a drag from another program, summaries, export, two
// rewrites, search, deletion, a kill during a summary with resumption after
// the restart, and a question answered from passages; then the same windows
// in a dark palette and at a display scale of 2. What it checks is read
// from the application's own files and from its window-state probe; every
// step leaves a screenshot in the build folder (tests/e2e/screens/<test>/).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "generation/model_catalog.h"
#include "generation/tests/tokenizer_fixture.h"
#include "runtime/hub/tests/fake_hub.h"
#include "tests/e2e/books.h"
#include "tests/e2e/desktop.h"

namespace sorvan::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kTestData(SORVAN_TEST_DATA_DIR);

struct Record {
  std::string title, status;
  bool interrupted = false, hasSummary = false, hasChat = false;
  std::string summaryJSON, chatJSON, errorMessage;
};

// The library's documents as stored, read without writing anything.
std::map<std::string, Record> libraryRecords(const fs::path& database) {
  std::map<std::string, Record> records;
  if (!fs::exists(database)) return records;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return records;
  }
  sqlite3_busy_timeout(db, 2000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT title, statusRaw, wasInterrupted, summaryJSON IS NOT NULL, chatJSON, summaryJSON, "
                         "errorMessage FROM documents",
                         -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      Record r;
      r.title = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      r.status = reinterpret_cast<const char*>(sqlite3_column_text(statement, 1));
      r.interrupted = sqlite3_column_int(statement, 2) != 0;
      r.hasSummary = sqlite3_column_int(statement, 3) != 0;
      if (sqlite3_column_type(statement, 4) != SQLITE_NULL) {
        r.chatJSON.assign(static_cast<const char*>(sqlite3_column_blob(statement, 4)),
                          static_cast<std::size_t>(sqlite3_column_bytes(statement, 4)));
        r.hasChat = r.chatJSON.find("assistant") != std::string::npos;
      }
      if (r.hasSummary) {
        r.summaryJSON.assign(static_cast<const char*>(sqlite3_column_blob(statement, 5)),
                             static_cast<std::size_t>(sqlite3_column_bytes(statement, 5)));
      }
      if (sqlite3_column_type(statement, 6) != SQLITE_NULL) {
        r.errorMessage = reinterpret_cast<const char*>(sqlite3_column_text(statement, 6));
      }
      records[r.title] = r;
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return records;
}

std::string integrityCheck(const fs::path& database) {
  sqlite3* db = nullptr;
  std::string result = "unopened";
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return result;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The numbers of an X window property as xprop prints them
// ("NAME(TYPE) = 0x2, 0x1, 0x0"); none when the window has no such property.
std::vector<unsigned long> numbersOf(const std::string& printed) {
  std::vector<unsigned long> numbers;
  const auto equals = printed.find(" = ");
  if (equals == std::string::npos) return numbers;
  std::istringstream list(printed.substr(equals + 3));
  for (std::string item; std::getline(list, item, ',');) numbers.push_back(std::stoul(item, nullptr, 0));
  return numbers;
}

// A decimal window id as xprop prints ids ("0x400006").
std::string hexWindowID(const std::string& decimal) {
  std::ostringstream hex;
  hex << "0x" << std::hex << std::stoull(decimal);
  return hex.str();
}

class ApplicationEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(root);
    for (const fs::path& folder : {root / "home", root / "data", root / "config", root / "books", screens}) {
      fs::create_directories(folder);
    }
    fs::remove_all(screens);
    fs::create_directories(screens);
    serveModel();
    env = {{"HOME", (root / "home").string()},
           {"XDG_DATA_HOME", (root / "data").string()},
           {"XDG_CONFIG_HOME", (root / "config").string()},
           {"XDG_CACHE_HOME", (root / "home" / ".cache").string()},
           {"HF_HOME", (root / "home" / "hf").string()},
           {"HF_ENDPOINT", hub.endpoint()},
           {"HF_TOKEN", ""},
           {"HUGGING_FACE_HUB_TOKEN", ""},
           {"HF_TOKEN_PATH", ""},
           {"QT_QPA_PLATFORMTHEME", ""},
           {"QT_ACCESSIBILITY", ""},
           {"SESSION_MANAGER", ""}};
    app = std::make_unique<Application>(SORVAN_EXECUTABLE, display, env, screens);
  }

  void serveModel() {
    const ModelTier& smallest = ModelCatalog::downloadableTiers().front();
    hub.setRepository(smallest.hfRepoID);
    const fs::path model = kTestData / "fixtures/gemma4/tiny-e2b-like/4bit";
    hub.addFile({"config.json", testing::readFile(model / "config.json")});
    hub.addFile({"model.safetensors.index.json", testing::readFile(model / "model.safetensors.index.json")});
    std::string weights = testing::readFile(model / "model.safetensors");
    // The first transfer of the weights stops half-way and the hub goes away.
    const int half = static_cast<int>(weights.size() / 2);
    hub.addFile({"model.safetensors", std::move(weights), /*large=*/true, {}, half});
    hub.refuseAfterFirstDrop();
    hub.addFile({"tokenizer.json", testing::gemmaTokenizerBelow(512)});
    hub.addFile({"tokenizer_config.json", testing::tokenizerConfigJson()});
    hub.addFile({"chat_template.jinja",
                 testing::readFile(kTestData /
                                   "fixtures/chat-template/templates/gemma4_llamacpp_google-gemma-4-31B-it.jinja")});
  }

  fs::path database() const { return root / "data" / "Sorvan" / "Library.sqlite"; }
  std::map<std::string, Record> records() const { return libraryRecords(database()); }

  // Saves a screenshot of the step; a missing one fails the test but not the run.
  void shot(const std::string& name) {
    EXPECT_TRUE(app->screenshot(name)) << "screenshot " << name;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    std::cerr << name << " after " << seconds.count() << " s\n";
  }

  // Opens the file chooser with Ctrl+O and chooses `file` by typing its path.
  void chooseFile(const fs::path& file) {
    ASSERT_TRUE(focusMainWindow());
    app->key("ctrl+o");
    std::optional<Widget> field;
    ASSERT_TRUE(waitFor([&] { return (field = app->find(named("fileNameEdit"))).has_value(); }, 30s))
        << "no file chooser\n" << app->describe();
    app->click(*field);
    app->type(file.string());
    confirmChooser();
  }

  // Presses Return in the chooser until it closes: the first one may only
  // close the name field's completion list.
  void confirmChooser() {
    bool closed = false;
    for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
      app->key("Return");
      closed = waitFor([&] { return !app->find(named("fileNameEdit")); }, 10s);
    }
    ASSERT_TRUE(closed) << app->describe();
  }

  // How far the streaming bubble and its text were, at most, from the height
  // the text needs (positive: taller), over the samples taken while it streamed.
  struct StreamingFit {
    int samples = 0, textExcess = 0, bubbleExcess = 0, blankRuns = 0;
  };

  // Asks the shown book a question and waits for the answer to be stored,
  // sampling the streaming bubble meanwhile. After `samples` samples the
  // answer is stopped (the tiny model never ends one before its token budget).
  StreamingFit ask(const std::string& title, const std::string& question, int samples) {
    StreamingFit fit;
    EXPECT_TRUE(app->click(withText("Ask"), 10s)) << app->describe();
    std::optional<Widget> input;
    if (!waitFor([&] { return (input = app->find(ofClass("ChatInputField"))).has_value(); }, 60s)) {
      ADD_FAILURE() << app->describe();
      return fit;
    }
    app->click(*input);
    app->type(question);
    app->key("Return");
    bool shot = false;
    EXPECT_TRUE(waitFor(
        [&] {
          std::optional<Widget> text, bubble;
          for (const Widget& w : app->widgets()) {
            if (w.name == "streamingText") text = w;
            if (w.name == "streamingBubble") bubble = w;
          }
          if (text && bubble && text->fit > 0) {
            ++fit.samples;
            fit.textExcess = std::max(fit.textExcess, text->h - text->fit);
            // The bubble pads its text by 10 px above and below.
            fit.bubbleExcess = std::max(fit.bubbleExcess, bubble->h - 20 - text->fit);
            if (text->text.find("\n\n\n") != std::string::npos) ++fit.blankRuns;
            if (!shot) shot = app->screenshot("14-chat-streaming");
            if (fit.samples == samples) {
              app->click([](const Widget& w) { return w.accessible == "Stop generating"; }, 0s);
            }
          }
          return records()[title].hasChat;
        },
        180s))
        << app->describe();
    return fit;
  }

  // Opens the settings window from the main window and checks that it sits
  // in the middle of the main window, once the window manager has framed it.
  void openSettings() {
    const auto main = focusMainWindow();
    ASSERT_TRUE(main);
    app->key("ctrl+comma");
    std::optional<Widget> settings;
    ASSERT_TRUE(waitFor([&] { return (settings = app->find(ofClass("SettingsView"))).has_value(); }, 30s))
        << app->describe();
    EXPECT_TRUE(waitFor([&] { return (settings = app->find(ofClass("SettingsView"))) && centredOn(*settings, *main); },
                        10s))
        << settings->x << "," << settings->y << " " << settings->w << "x" << settings->h;
    app->focusWindowOf(*settings);
  }

  // The window's area is centred on the other's (2 px either way).
  static bool centredOn(const Widget& window, const Widget& other) {
    return std::abs((window.x + window.w / 2) - (other.x + other.w / 2)) <= 2 &&
           std::abs((window.y + window.h / 2) - (other.y + other.h / 2)) <= 2;
  }

  // The main window, given the keyboard focus; none when it is not shown.
  std::optional<Widget> focusMainWindow() {
    const auto main = app->find(named("mainWindow"));
    if (main) app->focusWindowOf(*main);
    return main;
  }

  void quit() {
    ASSERT_TRUE(focusMainWindow());
    app->key("ctrl+q");
    EXPECT_EQ(app->waitForExit(30s), 0);
  }

  // Starts the application again under a desktop whose palette is dark (the
  // Breeze Dark colours, read by Qt's KDE platform theme from kdeglobals) and
  // with no model chosen, so the first-run sheet opens again.
  void restartInDarkPalette() {
    std::ofstream(root / "config" / "kdeglobals")
        << "[Colors:Window]\nBackgroundNormal=32,35,38\nForegroundNormal=252,252,252\n"
           "[Colors:View]\nBackgroundNormal=20,22,24\nForegroundNormal=252,252,252\n"
           "[Colors:Button]\nBackgroundNormal=41,44,48\nForegroundNormal=252,252,252\n"
           "[Colors:Selection]\nBackgroundNormal=61,174,233\nForegroundNormal=252,252,252\n";
    const fs::path settings = root / "config" / "Sorvan" / "settings.json";
    std::string json = testing::readFile(settings);
    const std::size_t key = json.find("\"selectedModelTierID\"");
    ASSERT_NE(key, std::string::npos) << json;
    json.replace(key, 1 + json.find('"', json.find('"', json.find(':', key)) + 1) - key, "\"unchosen\":\"\"");
    std::ofstream(settings, std::ios::trunc) << json;
    std::map<std::string, std::string> dark = env;
    dark["XDG_CURRENT_DESKTOP"] = "KDE";
    dark["KDE_SESSION_VERSION"] = "5";
    dark["KDE_FULL_SESSION"] = "true";
    app = std::make_unique<Application>(SORVAN_EXECUTABLE, display, dark, screens);
    app->start();
  }

  // The wrapped labels on screen that are shorter than their text (cut off).
  std::string cutLabels() const {
    std::string out;
    for (const Widget& w : app->widgets()) {
      if (w.fit > 0 && w.h + 2 < w.fit) {
        out += w.className + " '" + w.name + "' " + std::to_string(w.h) + " px of " + std::to_string(w.fit) +
               ": " + w.text.substr(0, 60) + "\n";
      }
    }
    return out;
  }

  bool waitForStatus(const std::string& title, const std::string& status, std::chrono::seconds timeout) {
    return waitFor(
        [&] {
          const auto all = records();
          const auto it = all.find(title);
          return it != all.end() && it->second.status == status && (status != "complete" || it->second.hasSummary);
        },
        timeout);
  }

  std::string describeRecords() const {
    std::string out;
    for (const auto& [title, r] : records()) {
      out += title + ": " + r.status + (r.interrupted ? " interrupted" : "") + (r.hasSummary ? " summary" : "") + "\n";
    }
    return out;
  }

  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  const fs::path root = fs::path(SORVAN_E2E_WORK_DIR) / "run";
  // Each test its own folder, so that a later test never wipes the screenshots of an earlier one.
  const fs::path screens =
      fs::path(SORVAN_E2E_WORK_DIR) / "screens" / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  testing::FakeHub hub;
  Display display;
  std::map<std::string, std::string> env;
  std::unique_ptr<Application> app;
};

TEST_F(ApplicationEndToEnd, FirstRunImportSummariseExportAskSearchDeleteAndResumeAfterAKill) {
  const fs::path epub = root / "books" / "The Lighthouse Keeper.epub";
  const fs::path pdf = root / "books" / "Harbour Notes.pdf";
  const fs::path later = root / "books" / "The Long Winter.epub";
  writeEpub(epub, "The Lighthouse Keeper", "Ada Stone", sampleChapters(3, 4, "lighthouse"));
  writePdf(pdf, "Harbour Notes", sampleChapters(2, 4, "breakwater"));
  // Long enough (over 25,000 characters) for questions to be answered from
  // passages, in two chapters: few chunks to summarise.
  writeEpub(later, "The Long Winter", "Ada Stone", sampleChapters(2, 45, "snowdrift"));

  // --- First run: choose the smallest model; the hub drops and comes back. ---
  app->start();
  ASSERT_TRUE(waitFor([&] { return app->find(named("card:gemma4-e2b")).has_value(); }, 60s))
      << "no first-run sheet\n" << app->describe();
  shot("01-first-run-sheet");
  // The sheet sits in the middle of the window (it places itself: the window
  // manager gives it no frame).
  std::optional<Widget> sheet, mainWindow;
  EXPECT_TRUE(waitFor([&] {
    sheet = app->find(ofClass("ModelSetupView"));
    mainWindow = app->find(named("mainWindow"));
    return sheet && mainWindow && centredOn(*sheet, *mainWindow);
  }, 10s)) << app->describe();
  ASSERT_TRUE(app->click(named("card:gemma4-e2b"), 10s));
  ASSERT_TRUE(app->click(named("confirm"), 10s));
  const auto sheetGone = [&] { return !app->find(named("card:gemma4-e2b")); };
  ASSERT_TRUE(waitFor([&] { return hub.refusing() || sheetGone(); }, 120s)) << app->describe();
  if (hub.refusing()) {
    // The transfer broke off: the sheet says so in plain words, without
    // protocol details, and offers to try again once the hub is back.
    const WidgetTest failure = both(ofClass("QLabel"), [](const Widget& w) {
      return w.text.find("Download failed: ") != std::string::npos;
    });
    std::optional<Widget> error;
    ASSERT_TRUE(waitFor([&] { return (error = app->find(failure)).has_value() && app->find(named("confirm")) &&
                                     app->find(named("confirm"))->enabled; }, 120s))
        << app->describe();
    shot("02-download-interrupted");
    EXPECT_NE(error->text.find("Download failed: The Hugging Face Hub is not available right now."), std::string::npos)
        << error->text;
    EXPECT_EQ(error->text.find("HTTP"), std::string::npos) << error->text;
    hub.setRefusing(false);
    if (!sheetGone()) {
      ASSERT_TRUE(app->click(named("confirm"), 10s));
    }
  }
  ASSERT_TRUE(waitFor(sheetGone, 180s)) << app->describe();
  const fs::path snapshot = root / "data" / "Sorvan" / "Models" / "models--mlx-community--gemma-4-e2b-it-4bit" /
                            "snapshots" / hub.commit();
  EXPECT_TRUE(fs::exists(snapshot / "model.safetensors")) << snapshot;
  EXPECT_FALSE(hub.rangeHeaders().empty()) << "the download resumed where it stopped";
  const auto settings = nlohmann::json::parse(slurp(root / "config" / "Sorvan" / "settings.json"), nullptr, false);
  EXPECT_EQ(settings.value("selectedModelTierID", ""), "gemma4-e2b") << settings.dump();
  // The model picker names the model now in use, downloaded.
  EXPECT_TRUE(waitFor([&] { return app->find(withText("Gemma 4 E2B \u2014 Fast")).has_value() &&
                                   app->find(withText("Ready \u00B7 on-device")).has_value(); }, 30s))
      << app->describe();
  shot("03-model-ready");

  // --- Import the EPUB through the chooser (Ctrl+O, window-wide), the PDF
  // by dragging it onto the window from another program. ---
  ASSERT_NO_FATAL_FAILURE(chooseFile(epub));
  ASSERT_TRUE(waitFor([&] { return records().count("The Lighthouse Keeper") == 1; }, 30s)) << describeRecords();
  shot("04-epub-imported");
  const auto window = app->find(named("mainWindow"));
  ASSERT_TRUE(window);
  ASSERT_TRUE(dragFileTo(
      display, SORVAN_E2E_DRAG_SOURCE, pdf, window->x + window->w / 2, window->y + window->h / 2,
      [&] { return records().count("Harbour Notes") == 1; }, screens / "drag-source.log"))
      << describeRecords() << slurp(screens / "drag-source.log");
  shot("05-pdf-dropped");
  ASSERT_TRUE(waitForStatus("The Lighthouse Keeper", "complete", 180s)) << describeRecords() << app->describe();
  ASSERT_TRUE(waitForStatus("Harbour Notes", "complete", 180s)) << describeRecords() << app->describe();
  shot("06-summaries-complete");

  // --- Export the shown summary (the PDF's, selected last). ---
  ASSERT_TRUE(app->click(both(ofClass("QListView"), named("documentList")), 10s));
  std::optional<Widget> row;
  ASSERT_TRUE(waitFor([&] { return (row = app->find(both(named("rowTitle"), withText("Harbour Notes")))).has_value(); },
                      10s));
  app->click(*row);
  ASSERT_TRUE(app->click(both(ofClass("QToolButton"), withText("Export")), 30s)) << app->describe();
  std::optional<Widget> field;
  ASSERT_TRUE(waitFor([&] { return (field = app->find(named("fileNameEdit"))).has_value(); }, 30s))
      << app->describe();
  // The chooser proposes a name made from the title.
  EXPECT_EQ(field->text, "Harbour Notes \u2014 Summary.md");
  const fs::path exported = root / "home" / "exported-summary.md";
  app->click(*field);
  app->key("ctrl+a");
  app->type(exported.string());
  ASSERT_NO_FATAL_FAILURE(confirmChooser());
  ASSERT_TRUE(waitFor([&] { return fs::exists(exported) && fs::file_size(exported) > 0; }, 30s)) << app->describe();
  shot("07-exported");
  const std::string markdown = slurp(exported);
  EXPECT_TRUE(markdown.starts_with("# Summary\n")) << markdown.substr(0, 200);
  EXPECT_NE(markdown.find("\n## "), std::string::npos);
  EXPECT_TRUE(text::isValidUTF8(markdown));
  for (unsigned char c : markdown) {
    ASSERT_FALSE((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) << "control character " << int(c);
  }
  for (const char* token : {"<unused", "<|", "|>", "<eos>", "<end_of_turn>"}) {
    EXPECT_EQ(markdown.find(token), std::string::npos) << token;
  }

  // --- Rewrite it twice in a row at other depths (the menu's first and
  // last, Brief then In Depth); the page is laid out afresh each time. ---
  // Chooses the depth `downs` rows down the Rewrite menu. The pointer leaves
  // the button first: it may still rest there from the last rewrite, and a
  // synchronous xdotool move to where it already is waits (about 15 s) for
  // a motion that never comes.
  const auto rewriteAt = [&](int downs) {
    if (const auto title = app->find(named("summaryTitle"))) app->hover(*title);
    ASSERT_TRUE(app->click(both(ofClass("QToolButton"), withText("Rewrite")), 30s)) << app->describe();
    ASSERT_TRUE(waitFor([&] { return app->find(ofClass("QMenu")).has_value(); }, 10s)) << app->describe();
    for (int i = 0; i < downs; ++i) app->key("Down");
    app->key("Return");
  };
  for (const auto& [downs, depth] : {std::pair{1, "brief"}, std::pair{3, "inDepth"}}) {
    ASSERT_NO_FATAL_FAILURE(rewriteAt(downs));
    const std::string stored = std::string("\"") + depth + "\"";
    ASSERT_TRUE(waitFor(
        [&] {
          const Record r = records()["Harbour Notes"];
          return r.status == "complete" && r.summaryJSON.find(stored) != std::string::npos;
        },
        180s))
        << depth << "\n" << describeRecords() << app->describe();
    // No line of the new page is cut: every wrapped label is as tall as its text.
    ASSERT_TRUE(waitFor([&] { return app->find(named("summaryTitle")).has_value(); }, 30s)) << app->describe();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(cutLabels(), "") << depth;
  }
  shot("08-rewritten-twice");

  // --- A third rewrite (as a textbook, which reads the book again and asks
  // the model afresh, where a depth already written would come from cached
  // chunks at once), cancelled while it runs: the book stays
  // complete with the summary it had, the page says it was cancelled above
  // that summary, and Delete Failed does not offer the book. ---
  const std::string keptSummary = records()["Harbour Notes"].summaryJSON;
  // Brief, Standard and In Depth, then Auto, Fiction, Nonfiction and Textbook
  // (the section titles are passed over).
  ASSERT_NO_FATAL_FAILURE(rewriteAt(7));
  ASSERT_TRUE(app->click(both(ofClass("QPushButton"), named("cancelButton")), 60s)) << app->describe();
  ASSERT_TRUE(waitFor(
      [&] {
        const Record r = records()["Harbour Notes"];
        return r.status == "complete" && r.errorMessage == "Cancelled.";
      },
      60s))
      << describeRecords() << app->describe();
  EXPECT_EQ(records()["Harbour Notes"].summaryJSON, keptSummary);
  EXPECT_TRUE(waitFor([&] { return app->find(both(named("failureNoteText"), withText("Cancelled."))).has_value() &&
                                   app->find(named("summaryTitle")).has_value(); },
                      30s))
      << app->describe();
  EXPECT_FALSE(app->find(both(ofClass("QToolButton"), withText("Delete Failed")))) << app->describe();
  shot("08b-rewrite-cancelled");

  // --- Search the library. ---
  ASSERT_TRUE(app->click(named("searchField"), 10s));
  app->type("lighthouse");
  EXPECT_TRUE(waitFor([&] { return app->find(named("hitTitle")).has_value(); }, 30s)) << app->describe();
  shot("09-search");
  app->key("ctrl+a");
  app->key("BackSpace");
  ASSERT_TRUE(waitFor([&] { return app->find(named("documentList")).has_value(); }, 30s)) << app->describe();

  // --- Delete a document from the list. ---
  ASSERT_TRUE(waitFor([&] { return (row = app->find(both(named("rowTitle"), withText("Harbour Notes")))).has_value(); },
                      10s));
  app->click(*row);
  app->key("Delete");
  ASSERT_TRUE(waitFor([&] { return records().count("Harbour Notes") == 0; }, 30s)) << describeRecords();
  EXPECT_TRUE(fs::exists(pdf)) << "the original file stays";
  shot("10-deleted");

  // --- Kill the application during a summary; the restart offers to resume. ---
  ASSERT_NO_FATAL_FAILURE(chooseFile(later));
  ASSERT_TRUE(waitForStatus("The Long Winter", "summarizing", 120s)) << describeRecords();
  shot("11-summarizing");
  app->kill9();
  app->start();
  ASSERT_TRUE(waitFor([&] { return app->find(named("documentList")).has_value(); }, 60s)) << app->describe();
  ASSERT_TRUE(waitFor([&] { return records()["The Long Winter"].interrupted; }, 30s)) << describeRecords();
  EXPECT_EQ(records()["The Long Winter"].status, "failed");
  ASSERT_TRUE(waitFor([&] { return (row = app->find(both(named("rowTitle"), withText("The Long Winter")))).has_value(); },
                      10s));
  app->click(*row);
  shot("12-interrupted");
  ASSERT_TRUE(app->click(named("unavailableButton"), 30s)) << app->describe();
  ASSERT_TRUE(waitForStatus("The Long Winter", "complete", 240s)) << describeRecords() << app->describe();
  shot("13-resumed-complete");

  // --- Ask the long book a question: the answer streams in a bubble as tall
  // as its text, and names its sources. ---
  ASSERT_TRUE(waitFor([&] { return (row = app->find(both(named("rowTitle"), withText("The Long Winter"))))
                                       .has_value(); }, 10s));
  app->click(*row);
  const StreamingFit streaming = ask("The Long Winter", "What does the keeper do?", 30);
  EXPECT_TRUE(waitFor([&] { return app->find(named("answerBubble")).has_value(); }, 30s)) << app->describe();
  EXPECT_TRUE(waitFor([&] { return app->find(named("sourcesButton")).has_value(); }, 30s)) << app->describe();
  EXPECT_NE(records()["The Long Winter"].chatJSON.find("\"sources\""), std::string::npos);
  std::cerr << "streaming bubble: " << streaming.samples << " samples, text up to " << streaming.textExcess
            << " px taller than needed, bubble up to " << streaming.bubbleExcess << " px\n";
  EXPECT_LE(streaming.textExcess, 4);
  EXPECT_LE(streaming.bubbleExcess, 8);
  EXPECT_EQ(streaming.blankRuns, 0) << "samples showing a run of blank lines";
  shot("15-chat-answer");

  // --- Settings: centred on the main window, as tall as its form, closed by Escape. ---
  ASSERT_NO_FATAL_FAILURE(openSettings());
  shot("16-settings");
  app->key("Escape");
  EXPECT_TRUE(waitFor([&] { return !app->find(ofClass("SettingsView")); }, 10s)) << app->describe();

  // --- Quit; the library is whole. ---
  ASSERT_NO_FATAL_FAILURE(quit());
  EXPECT_EQ(integrityCheck(database()), "ok");
  EXPECT_EQ(records().size(), 2u) << describeRecords();

  // --- The same windows in a dark desktop palette. ---
  ASSERT_NO_FATAL_FAILURE(restartInDarkPalette());
  ASSERT_TRUE(waitFor([&] { return app->find(named("card:gemma4-e2b")).has_value(); }, 60s))
      << "no first-run sheet\n" << app->describe();
  shot("17-dark-first-run-sheet");
  ASSERT_TRUE(app->click(named("card:gemma4-e2b"), 10s));
  ASSERT_TRUE(app->click(named("confirm"), 10s));
  ASSERT_TRUE(waitFor([&] { return !app->find(named("card:gemma4-e2b")); }, 60s)) << app->describe();
  ASSERT_TRUE(waitFor([&] { return (row = app->find(both(named("rowTitle"), withText("The Long Winter"))))
                                       .has_value(); }, 30s)) << app->describe();
  app->click(*row);
  ASSERT_TRUE(waitFor([&] { return app->find(named("summaryTitle")).has_value(); }, 30s)) << app->describe();
  shot("18-dark-library-and-summary");
  ASSERT_TRUE(app->click(withText("Ask"), 10s)) << app->describe();
  ASSERT_TRUE(waitFor([&] { return app->find(named("answerBubble")).has_value(); }, 60s)) << app->describe();
  shot("19-dark-chat");
  ASSERT_NO_FATAL_FAILURE(openSettings());
  shot("20-dark-settings");
  app->key("Escape");
  ASSERT_TRUE(waitFor([&] { return !app->find(ofClass("SettingsView")); }, 10s)) << app->describe();
  // The answer's sources, opened: the chat opens at the top of the
  // conversation, so the transcript is scrolled until they show whole.
  std::optional<Widget> transcript, sources;
  ASSERT_TRUE(waitFor([&] { return (transcript = app->find(named("transcript"))).has_value(); }, 10s));
  // In view, and where the probe saw it twice (it reports every 200 ms).
  int settled = 0;
  ASSERT_TRUE(waitFor(
      [&] {
        const std::optional<Widget> now = app->find(named("sourcesButton"));
        const bool inView =
            now && now->y >= transcript->y && now->y + now->h <= transcript->y + transcript->h;
        settled = inView && sources && now->y == sources->y ? settled + 1 : 0;
        sources = now;
        if (!inView) app->scroll(*transcript, 5);
        return settled >= 3;
      },
      20s))
      << app->describe();
  app->click(*sources);
  ASSERT_TRUE(waitFor([&] { return app->find(named("passageText")).has_value(); }, 10s)) << app->describe();
  shot("21-dark-chat-sources");
  // A book being summarised: the progress card.
  const fs::path ferry = root / "books" / "The Night Ferry.epub";
  writeEpub(ferry, "The Night Ferry", "Ada Stone", sampleChapters(2, 12, "ferry"));
  ASSERT_NO_FATAL_FAILURE(chooseFile(ferry));
  ASSERT_TRUE(waitFor([&] { return (row = app->find(both(named("rowTitle"), withText("The Night Ferry"))))
                                       .has_value(); }, 30s)) << app->describe();
  app->click(*row);
  ASSERT_TRUE(waitFor([&] { return app->find(named("processingTitle")).has_value(); }, 30s)) << app->describe();
  shot("22-dark-summarising");
  ASSERT_TRUE(app->click(named("cancelButton"), 10s)) << app->describe();
  ASSERT_TRUE(waitForStatus("The Night Ferry", "failed", 60s)) << describeRecords() << app->describe();
  // The Rewrite menu of a summary (the page keeps the chat's mode): edge and
  // separators.
  ASSERT_TRUE(waitFor([&] { return (row = app->find(both(named("rowTitle"), withText("The Long Winter"))))
                                       .has_value(); }, 10s)) << app->describe();
  app->click(*row);
  ASSERT_TRUE(app->click(both(ofClass("QToolButton"), withText("Summary")), 10s)) << app->describe();
  ASSERT_TRUE(app->click(both(ofClass("QToolButton"), withText("Rewrite")), 30s)) << app->describe();
  ASSERT_TRUE(waitFor([&] { return app->find(ofClass("QMenu")).has_value(); }, 10s)) << app->describe();
  shot("23-dark-rewrite-menu");
  app->key("Escape");
  ASSERT_NO_FATAL_FAILURE(quit());

  // --- At a display scale of 2, on a screen twice as large: every symbol
  // whole and sharp. ---
  Display large("2560x1800x24");
  std::map<std::string, std::string> scaled = env;
  scaled["QT_SCALE_FACTOR"] = "2";
  app = std::make_unique<Application>(SORVAN_EXECUTABLE, large, scaled, screens);
  app->start();
  ASSERT_TRUE(waitFor([&] { return (row = app->find(both(named("rowTitle"), withText("The Long Winter"))))
                                       .has_value(); }, 60s)) << app->describe();
  shot("24-scale2-library");
  // The probe reports device-independent pixels; a click takes the screen's.
  const auto onScreen = [](Widget w) {
    w.x *= 2;
    w.y *= 2;
    w.w *= 2;
    w.h *= 2;
    return w;
  };
  app->click(onScreen(*row));
  ASSERT_TRUE(waitFor([&] { return app->find(named("summaryTitle")).has_value(); }, 30s)) << app->describe();
  shot("25-scale2-summary");
  ASSERT_NO_FATAL_FAILURE(quit());
  app.reset();  // before the display it ran on
}

// The first-run sheet under the window manager: drawn without its frame, so
// with no minimise, maximise or close control; Escape and the window
// manager's close leave it up; Ctrl+Q and the main window's close end the
// application while it is open, idle or downloading (and Ctrl+Q from a file
// chooser too); the download that a quit stopped keeps its partial file and
// resumes at the next start.
TEST_F(ApplicationEndToEnd, TheFirstRunSheetStaysUntilAModelIsChosenAndQuitAlwaysWorks) {
  // The weights come whole but slowly (about 10 s), so that a quit meets
  // their download under way.
  const fs::path weightsFile = kTestData / "fixtures/gemma4/tiny-e2b-like/4bit/model.safetensors";
  hub.addFile({"model.safetensors", testing::readFile(weightsFile), /*large=*/true});
  hub.setThrottleMilliseconds(20);
  const fs::path repository = root / "data" / "Sorvan" / "Models" / "models--mlx-community--gemma-4-e2b-it-4bit";
  const auto partialBytes = [&] {
    std::uintmax_t bytes = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(repository / "blobs", error)) {
      if (entry.path().extension() == ".incomplete") bytes += fs::file_size(entry.path(), error);
    }
    return bytes;
  };
  const auto sheetShown = [&] { return app->find(named("card:gemma4-e2b")).has_value(); };
  // Shown and in its place over the main window (where clicks land).
  const auto sheetPlaced = [&] {
    const auto sheet = app->find(ofClass("ModelSetupView"));
    const auto main = app->find(named("mainWindow"));
    return sheetShown() && sheet && main && centredOn(*sheet, *main);
  };
  const auto property = [&](const std::string& id, const char* name) {
    return output({"xprop", "-id", id, name}, {{"DISPLAY", display.name()}});
  };

  // --- The sheet as the window manager keeps it. ---
  app->start();
  ASSERT_TRUE(waitFor(sheetPlaced, 60s)) << "no first-run sheet over the window\n" << app->describe();
  const auto sheet = app->find(ofClass("ModelSetupView"));
  const auto mainWindow = app->find(named("mainWindow"));
  ASSERT_TRUE(sheet && mainWindow) << app->describe();
  const std::string sheetID = app->windowIdOf(*sheet);
  ASSERT_FALSE(sheetID.empty());
  EXPECT_NE(property(sheetID, "_NET_WM_WINDOW_TYPE").find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos);
  EXPECT_NE(property(sheetID, "_NET_WM_STATE").find("_NET_WM_STATE_MODAL"), std::string::npos);
  EXPECT_NE(property(sheetID, "WM_TRANSIENT_FOR").find(hexWindowID(app->windowIdOf(*mainWindow))), std::string::npos);
  // No decorations asked for, and none drawn: no title bar, so none of its
  // buttons (openbox draws minimise on every framed dialog); nothing the
  // window manager could maximise either.
  const std::vector<unsigned long> motif = numbersOf(property(sheetID, "_MOTIF_WM_HINTS"));
  ASSERT_GE(motif.size(), 3u);
  EXPECT_TRUE((motif[0] & 2) != 0 && motif[2] == 0) << "decorations flag " << motif[0] << ", decorations " << motif[2];
  EXPECT_TRUE(waitFor([&] { return numbersOf(property(sheetID, "_NET_FRAME_EXTENTS")).size() == 4; }, 10s));
  EXPECT_EQ(numbersOf(property(sheetID, "_NET_FRAME_EXTENTS")), (std::vector<unsigned long>{0, 0, 0, 0}));
  EXPECT_EQ(property(sheetID, "_NET_WM_ALLOWED_ACTIONS").find("MAXIMIZE"), std::string::npos);
  shot("01-sheet-under-the-window-manager");

  // --- Escape, the window manager's close (as its button sends it) and its
  // key for closing (Alt+F4) leave the sheet up. ---
  ASSERT_TRUE(waitFor([&] { return app->activeWindow().ends_with("ModelSetupView"); }, 10s)) << app->activeWindow();
  app->key("Escape");
  app->closeWindowOf(*sheet);
  app->key("alt+F4");
  EXPECT_FALSE(waitFor([&] { return !sheetShown(); }, 3s)) << "the sheet was dismissed";

  // --- Ctrl+Q quits with the sheet open; nothing was chosen, so it opens again. ---
  app->key("ctrl+q");
  EXPECT_EQ(app->waitForExit(30s), 0);
  app->start();
  ASSERT_TRUE(waitFor(sheetPlaced, 60s)) << "no first-run sheet after the restart\n" << app->describe();

  // --- So does the main window's close, which the sheet blocks. ---
  const auto blockedWindow = app->find(named("mainWindow"));
  ASSERT_TRUE(blockedWindow);
  app->closeWindowOf(*blockedWindow);
  EXPECT_EQ(app->waitForExit(30s), 0);

  // --- Ctrl+Q quits during the download; its partial file stays. ---
  app->start();
  ASSERT_TRUE(waitFor(sheetPlaced, 60s)) << app->describe();
  ASSERT_TRUE(app->click(named("card:gemma4-e2b"), 10s));
  ASSERT_TRUE(app->click(named("confirm"), 10s));
  ASSERT_TRUE(waitFor([&] { return partialBytes() > 64 * 1024; }, 60s)) << app->describe();
  shot("02-downloading");
  app->key("ctrl+q");
  EXPECT_EQ(app->waitForExit(30s), 0);
  EXPECT_GT(partialBytes(), 0u);
  const fs::path weights = repository / "snapshots" / hub.commit() / "model.safetensors";
  EXPECT_FALSE(fs::exists(weights));
  EXPECT_TRUE(hub.rangeHeaders().empty());
  EXPECT_EQ(integrityCheck(database()), "ok");
  const auto chosen = nlohmann::json::parse(slurp(root / "config" / "Sorvan" / "settings.json"), nullptr, false);
  EXPECT_EQ(chosen.value("selectedModelTierID", ""), "gemma4-e2b") << chosen.dump();

  // --- The next start resumes it where it stopped (a range request), from the model picker. ---
  hub.setThrottleMilliseconds(0);
  app->start();
  ASSERT_TRUE(waitFor([&] { return app->find(named("modelMenu")).has_value(); }, 60s)) << app->describe();
  EXPECT_FALSE(sheetShown()) << "the model was chosen";
  ASSERT_TRUE(app->click(named("modelMenu"), 10s));
  ASSERT_TRUE(waitFor([&] { return app->find(ofClass("QMenu")).has_value(); }, 10s)) << app->describe();
  app->key("Down");
  app->key("Return");
  ASSERT_TRUE(waitFor([&] { return fs::exists(weights); }, 120s)) << app->describe();
  EXPECT_FALSE(hub.rangeHeaders().empty()) << "the download started again from the beginning";
  EXPECT_TRUE(waitFor([&] { return app->find(withText("Ready \u00B7 on-device")).has_value(); }, 60s))
      << app->describe();
  shot("03-resumed-download-ready");

  // --- And Ctrl+Q quits from within a modal file chooser as well. ---
  ASSERT_TRUE(focusMainWindow());
  app->key("ctrl+o");
  ASSERT_TRUE(waitFor([&] { return app->find(named("fileNameEdit")).has_value(); }, 30s)) << app->describe();
  app->key("ctrl+q");
  EXPECT_EQ(app->waitForExit(30s), 0);
  EXPECT_EQ(integrityCheck(database()), "ok");
}

// A second launch on the same data folder hands over to the running one: it
// ends at once without a window of its own, and the running window comes
// forward from behind another.
TEST_F(ApplicationEndToEnd, ASecondLaunchHandsOverToTheRunningWindow) {
  // A model already chosen, so that no setup sheet opens over the window.
  fs::create_directories(root / "config" / "Sorvan");
  std::ofstream(root / "config" / "Sorvan" / "settings.json") << R"({"selectedModelTierID":"gemma4-e2b"})";
  app->start();
  std::optional<Widget> main, settings;
  ASSERT_TRUE(waitFor([&] { return (main = app->find(named("mainWindow"))).has_value(); }, 60s)) << app->describe();
  // The settings window takes the focus from the main window (activated by
  // the application itself: X then takes the main window's activation later
  // by the application's own clock too).
  app->focusWindowOf(*main);
  app->key("ctrl+comma");
  ASSERT_TRUE(waitFor([&] { return (settings = app->find(ofClass("SettingsView"))).has_value(); }, 30s))
      << app->describe();
  ASSERT_TRUE(waitFor([&] { return app->activeWindow().ends_with("SettingsView"); }, 30s)) << app->activeWindow();

  const fs::path secondProbe = root / "second";
  fs::create_directories(secondProbe);
  Application second(SORVAN_EXECUTABLE, display, env, secondProbe);
  second.start();
  EXPECT_EQ(second.waitForExit(60s), 0) << slurp(secondProbe / "application.log");
  EXPECT_FALSE(fs::exists(secondProbe / "widgets.json")) << "the second launch showed a window";
  EXPECT_TRUE(waitFor([&] { return app->activeWindow() == "mainWindow"; }, 30s)) << app->activeWindow();
  EXPECT_TRUE(app->running());
}

}  // namespace
}  // namespace sorvan::e2e
