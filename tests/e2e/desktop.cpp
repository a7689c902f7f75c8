/*
 * Runs child processes with a chosen environment and acts on them from outside: an X server and
 * its window manager, the application under test, and short-lived xdotool and wmctrl commands that
 * stand in for the user's hands. They all start in spawn(); run() and output() wait for the end,
 * while Display, Application and dragFileTo() keep a pid to signal and reap later. The application
 * answers through files in the probe folder, read afresh by each query, so callers poll with
 * waitFor(). A Display has to outlive the Application that refers to it.
 */
#include "tests/e2e/desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sorvan::e2e {

namespace {

using namespace std::chrono_literals;

// The current environment with `extra` entries set (an empty value removes one).
std::vector<std::string> environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> merged;
  for (char** entry = environ; *entry; ++entry) {
    const std::string line(*entry);
    const auto equals = line.find('=');
    if (equals != std::string::npos) merged[line.substr(0, equals)] = line.substr(equals + 1);
  }
  for (const auto& [key, value] : extra) {
    if (value.empty()) {
      merged.erase(key);
    } else {
      merged[key] = value;
    }
  }
  std::vector<std::string> lines;
  for (const auto& [key, value] : merged) lines.push_back(key + "=" + value);
  return lines;
}

// Starts argv[0] (looked up on PATH) in a child; stdout and stderr go to `log`
// when given, else to /dev/null.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& log = {}, int keepOpen = -1) {
  // Both pointer arrays are built before fork(), since allocating in the child of a multithreaded
  // process is not safe. They point into argv and envLines, which must stay unchanged until the
  // exec.
  std::vector<std::string> envLines = environment(env);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envLines) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A process group of its own keeps a Ctrl-C in the test's terminal from reaching the child, so
    // its owner has to end it.
    setpgid(0, 0);
    const int out = log.empty() ? open("/dev/null", O_WRONLY) : open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    const int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    // Closes inherited descriptors up to 1023 except keepOpen; out and in go too, as their
    // duplicates on 0 to 2 are enough.
    for (int fd = 3; fd < 1024; ++fd) {
      if (fd != keepOpen) close(fd);
    }
    // Returns only on failure. _exit() then skips the exit handlers and stdio buffers copied from
    // the parent, and 127 is the shell's code for a command not found.
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// Follows the shell's convention: a child ended by SIGKILL (9) gives 137.
int exitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// Collects the text in a temporary file, which needs no reader while the child runs, as a pipe
// would. spawn() sends stderr there as well. The exit status is dropped, so a program that cannot
// start yields an empty string.
std::string output(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  char name[] = "/tmp/sorvan-e2e-output-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return {};
  close(fd);
  const pid_t pid = spawn(argv, env, name);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::ifstream in(name);
  std::ostringstream text;
  text << in.rdbuf();
  std::remove(name);
  return text.str();
}

int run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  const pid_t pid = spawn(argv, env);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exitStatus(status);
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout, and
// a slow condition can overrun the deadline.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100ms);
  }
}

namespace {

std::string slurpText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

bool dragFileTo(const Display& display, const std::filesystem::path& dragSource, const std::filesystem::path& file,
                int x, int y, const std::function<bool()>& landed, const std::filesystem::path& log) {
  // spawn() appends, so an old log's ready and drop lines would count for this run.
  std::filesystem::remove(log);
  // Qt's drag-and-drop messages go to the log, for a failure's diagnosis.
  const std::map<std::string, std::string> env{
      {"DISPLAY", display.name()}, {"QT_QPA_PLATFORM", "xcb"}, {"QT_LOGGING_RULES", "qt.qpa.xdnd*=true"}};
  const pid_t source = spawn({dragSource.string(), file.string()}, env, log.string());
  const auto xdotool = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    run(args, {{"DISPLAY", display.name()}});
  };
  bool dropped = false;
  // The added line feed lets a whole-line match succeed on the first line too, while a Qt message
  // that merely contains the word does not count.
  if (waitFor([&] { return ("\n" + slurpText(log)).find("\nready\n") != std::string::npos; }, 30s)) {
    // Press on the source (its square at the screen's top-left corner), then
    // move in steps so both sides see the drag, and rest over the target
    // until it has answered before letting go.
    xdotool({"mousemove", "--sync", "30", "30"});
    xdotool({"mousedown", "1"});
    std::this_thread::sleep_for(300ms);
    // Multiplying before dividing makes the last step land exactly: with x = 430 the steps run 80,
    // 130 and so on to 430.
    for (int step = 1; step <= 8; ++step) {
      xdotool({"mousemove", std::to_string(30 + (x - 30) * step / 8), std::to_string(30 + (y - 30) * step / 8)});
      std::this_thread::sleep_for(150ms);
    }
    xdotool({"mousemove", std::to_string(x + 2), std::to_string(y + 2)});
    std::this_thread::sleep_for(800ms);
    xdotool({"mouseup", "1"});
    const auto outcome = [&] {
      const std::string text = slurpText(log);
      // For "drop: copied" at offset 0, the word starts at 6 and the line feed is at 12, so 12 - 0
      // - 6 gives its 6 letters.
      const auto at = text.find("drop: ");
      return at == std::string::npos ? std::string() : text.substr(at + 6, text.find('\n', at) - at - 6);
    };
    waitFor([&] { return !outcome().empty(); }, 30s);
    dropped = outcome() == "copied" && waitFor(landed, 30s);
  }
  kill(source, SIGTERM);
  int status = 0;
  waitpid(source, &status, 0);
  return dropped;
}

// --- Display -----------------------------------------------------------------

Display::Display(const std::string& screen) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // fork() keeps descriptor numbers, so the number on the command line names the same pipe end in
  // Xvfb. -noreset keeps the server from resetting when its last client leaves.
  pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp",
                "-noreset"},
               {}, {}, fds[1]);
  // While this process held the write end, the read below would never see the end of the pipe if
  // Xvfb died early.
  close(fds[1]);
  std::string number;
  char c = 0;
  // Xvfb writes the display number and a line feed once it accepts clients.
  while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start (is the xvfb package installed?)");
  name_ = ":" + number;
  // The package's own configuration, whatever the user running the tests
  // has set up for themselves.
  windowManager_ = spawn({"openbox", "--sm-disable", "--config-file", "/etc/xdg/openbox/rc.xml"},
                         {{"DISPLAY", name_}});
  // Managing once it has announced itself on the root window.
  if (!waitFor([&] { return run({"wmctrl", "-m"}, {{"DISPLAY", name_}}) == 0; }, std::chrono::seconds(30))) {
    throw std::runtime_error("openbox did not start (are the openbox and wmctrl packages installed?)");
  }
}

Display::~Display() {
  if (windowManager_ > 0) {
    kill(windowManager_, SIGTERM);
    int status = 0;
    waitpid(windowManager_, &status, 0);
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

// --- Widgets -----------------------------------------------------------------

WidgetTest named(std::string name) {
  return [name = std::move(name)](const Widget& w) { return w.name == name; };
}
WidgetTest withText(std::string text) {
  return [text = std::move(text)](const Widget& w) { return w.text == text; };
}
WidgetTest ofClass(std::string suffix) {
  return [suffix = std::move(suffix)](const Widget& w) { return w.className.ends_with(suffix); };
}
WidgetTest both(WidgetTest a, WidgetTest b) {
  return [a = std::move(a), b = std::move(b)](const Widget& w) { return a(w) && b(w); };
}

// --- Application ---------------------------------------------------------------

Application::Application(std::filesystem::path executable, const Display& display,
                         std::map<std::string, std::string> env, std::filesystem::path probeFolder)
    : executable_(std::move(executable)), display_(display), env_(std::move(env)), probe_(std::move(probeFolder)) {}

Application::~Application() {
  if (running()) kill9();
}

void Application::start() {
  // A report left by an earlier run would otherwise pass for this one's.
  std::filesystem::remove(probe_ / "widgets.json");
  std::map<std::string, std::string> env = env_;
  env["DISPLAY"] = display_.name();
  env["SORVAN_UI_PROBE"] = probe_.string();
  env["QT_QPA_PLATFORM"] = "xcb";
  pid_ = spawn({executable_.string()}, env, (probe_ / "application.log").string());
}

// WNOHANG makes waitpid() return 0 while the child lives. Once it has ended, this call reaps it
// and drops its status, so a later waitForExit() gives -1; clearing pid_ keeps later signals from
// hitting a reused pid.
bool Application::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Application::kill9() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Does not stop the process on a timeout: pid_ stays set, so the caller can go on waiting or call
// kill9(). With no process it returns -1 at once.
int Application::waitForExit(std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return exitStatus(status);
    }
    std::this_thread::sleep_for(100ms);
  }
  return -1;
}

std::string Application::activeWindow() const {
  std::ifstream in(probe_ / "widgets.json");
  if (!in) return {};
  // A half-written report parses to a discarded value, not an exception, and reads as no active
  // window.
  const nlohmann::json state = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  return state.is_object() ? state.value("active", "") : "";
}

std::vector<Widget> Application::widgets() const {
  std::ifstream in(probe_ / "widgets.json");
  if (!in) return {};
  nlohmann::json state = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  std::vector<Widget> result;
  if (!state.is_object() || !state.contains("widgets")) return result;
  for (const auto& w : state["widgets"]) {
    // The values follow the order of Widget's fields, so both must change together. Missing keys
    // fall back to the same defaults.
    result.push_back(Widget{w.value("class", ""), w.value("name", ""), w.value("accessible", ""),
                            w.value("text", ""), w.value("window", ""), w.value("wid", ""), w.value("enabled", true),
                            w.value("x", 0), w.value("y", 0), w.value("w", 0), w.value("h", 0),
                            w.value("fit", -1)});
  }
  return result;
}

std::optional<Widget> Application::find(const WidgetTest& test) const {
  for (const Widget& w : widgets()) {
    if (test(w)) return w;
  }
  return std::nullopt;
}

std::string Application::describe() const {
  std::ostringstream out;
  for (const Widget& w : widgets()) {
    if (w.name.empty() && w.text.empty()) continue;
    out << w.window << " " << w.className << " '" << w.name << "' \"" << w.text.substr(0, 80) << "\" @" << w.x
        << "," << w.y << " " << w.w << "x" << w.h << "\n";
  }
  return out.str();
}

// The old picture is removed first so that it cannot end the wait. The request is written under
// another name, closed by the inner block and then renamed, so a reader never sees it half done.
// The wait ends when the request is gone and the picture exists.
bool Application::screenshot(const std::string& name) {
  const auto png = probe_ / (name + ".png");
  std::filesystem::remove(png);
  {
    std::ofstream request(probe_ / "request.tmp");
    request << "shot " << name << "\n";
  }
  std::filesystem::rename(probe_ / "request.tmp", probe_ / "request");
  return waitFor([&] { return !std::filesystem::exists(probe_ / "request") && std::filesystem::exists(png); },
                 std::chrono::seconds(30));
}

void Application::hover(const Widget& widget) {
  run({"xdotool", "mousemove", "--sync", std::to_string(widget.x + widget.w / 2),
       std::to_string(widget.y + widget.h / 2)},
      {{"DISPLAY", display_.name()}});
}

void Application::scroll(const Widget& widget, int clicks) {
  const std::map<std::string, std::string> env{{"DISPLAY", display_.name()}};
  run({"xdotool", "mousemove", std::to_string(widget.x + widget.w / 2), std::to_string(widget.y + widget.h / 2)}, env);
  // X reports the wheel as buttons 4 (up) and 5 (down): clicks = -3 becomes three presses of
  // button 4, and 0 just moves the pointer.
  if (clicks != 0) {
    run({"xdotool", "click", "--repeat", std::to_string(std::abs(clicks)), "--delay", "20", clicks > 0 ? "5" : "4"},
        env);
  }
}

std::string Application::windowIdOf(const Widget& widget) const {
  for (const Widget& w : widgets()) {
    // The id may sit on another widget's entry, so any entry with the same window value will do;
    // the first one with an id wins.
    if (w.window == widget.window && !w.wid.empty()) return w.wid;
  }
  return {};
}

void Application::focusWindowOf(const Widget& widget) {
  if (const std::string id = windowIdOf(widget); !id.empty()) {
    run({"xdotool", "windowfocus", "--sync", id}, {{"DISPLAY", display_.name()}});
  }
}

void Application::closeWindowOf(const Widget& widget) {
  if (const std::string id = windowIdOf(widget); !id.empty()) {
    run({"wmctrl", "-i", "-c", id}, {{"DISPLAY", display_.name()}});
  }
}

void Application::click(const Widget& widget) {
  focusWindowOf(widget);
  hover(widget);
  run({"xdotool", "click", "1"}, {{"DISPLAY", display_.name()}});
}

bool Application::click(const WidgetTest& test, std::chrono::seconds timeout) {
  std::optional<Widget> widget;
  // find() reads a new report on each poll and the lambda keeps the last hit, so the click uses
  // the position that passed the test.
  if (!waitFor([&] { return (widget = find(test)).has_value() && widget->enabled && widget->w > 0; }, timeout)) {
    return false;
  }
  click(*widget);
  return true;
}

// The keys go to whichever window has the keyboard focus, so click() or focusWindowOf() comes
// first.
void Application::key(const std::string& keys) {
  run({"xdotool", "key", "--delay", "40", keys}, {{"DISPLAY", display_.name()}});
}

void Application::type(const std::string& text) {
  run({"xdotool", "type", "--delay", "15", text}, {{"DISPLAY", display_.name()}});
}

}  // namespace sorvan::e2e
