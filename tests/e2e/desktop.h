// Driving the real application in a private X display: the display (Xvfb),
// the application's process, input through xdotool, and what its windows show
// through the window-state probe (SORVAN_UI_PROBE, app/ui_probe.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvan::e2e {

// Runs a program to its end with extra environment entries; its exit code.
int run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// A private X server on a free display number with a real window manager
// (openbox, with its own default configuration) managing it, as on a
// desktop: windows get its frames, placement, focus and close requests.
// Both end with the object. Its screen is `screen` ("<width>x<height>x<depth>"
// in pixels).
class Display {
 public:
  explicit Display(const std::string& screen = "1280x900x24");
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  pid_t windowManager_ = -1;
  std::string name_;
};

// The output of a program run to its end (stdout only).
std::string output(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// One visible widget as the probe reported it.
struct Widget {
  std::string className, name, accessible, text, window, wid;
  bool enabled = true;
  int x = 0, y = 0, w = 0, h = 0;
  // A wrapped label's height for its whole text at its width (-1 for others).
  int fit = -1;
};

using WidgetTest = std::function<bool(const Widget&)>;
WidgetTest named(std::string name);
WidgetTest withText(std::string text);
WidgetTest ofClass(std::string suffix);
WidgetTest both(WidgetTest a, WidgetTest b);

// The application under test: started with its own environment, probed
// through a folder; killed (SIGKILL) if still running when destroyed.
class Application {
 public:
  Application(std::filesystem::path executable, const Display& display, std::map<std::string, std::string> env,
              std::filesystem::path probeFolder);
  ~Application();

  void start();
  void kill9();
  // Waits for the process to end by itself; its exit status (or -1 on timeout).
  int waitForExit(std::chrono::seconds timeout);
  bool running();

  // The visible widgets now (empty before the first report).
  std::vector<Widget> widgets() const;
  std::optional<Widget> find(const WidgetTest& test) const;
  // The object name (or class) of the application's active window; empty when none is.
  std::string activeWindow() const;
  // A readable list of the visible named or texted widgets, for failure messages.
  std::string describe() const;

  // Saves the screen as <probe folder>/<name>.png; true once written.
  bool screenshot(const std::string& name);

  void click(const Widget& widget);
  // Waits for the widget, then clicks its centre; false when it never showed.
  bool click(const WidgetTest& test, std::chrono::seconds timeout);
  void key(const std::string& keys);
  void type(const std::string& text);
  // Moves the pointer over the widget without clicking.
  void hover(const Widget& widget);
  // Turns the mouse wheel over the widget by `clicks` notches, down (positive) or up.
  void scroll(const Widget& widget, int clicks);
  // Gives the keyboard focus to the top-level window that holds `widget`.
  void focusWindowOf(const Widget& widget);
  // The native id of the top-level window that holds `widget` ("" when unknown).
  std::string windowIdOf(const Widget& widget) const;
  // Asks the window manager to close the top-level window that holds
  // `widget`, as its close button does (WM_DELETE_WINDOW through
  // _NET_CLOSE_WINDOW).
  void closeWindowOf(const Widget& widget);

 private:
  std::filesystem::path executable_;
  const Display& display_;
  std::map<std::string, std::string> env_;
  std::filesystem::path probe_;
  pid_t pid_ = -1;
};

// Drags `file` with the mouse from a drag source window (e2e_drag_source at
// `dragSource`) to the screen point (x, y), as from a file manager; true when
// the window there took the drop (copy) and `landed` then held within 30 s.
// The source stays until then: the target reads the dropped data from it
// after the drop. `log` gets the source's output.
bool dragFileTo(const Display& display, const std::filesystem::path& dragSource, const std::filesystem::path& file,
                int x, int y, const std::function<bool()>& landed, const std::filesystem::path& log);

// Polls `condition` every 100 ms until it holds or `timeout` passes.
bool waitFor(const std::function<bool()>& condition, std::chrono::seconds timeout);

}  // namespace sorvan::e2e
