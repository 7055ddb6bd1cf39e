#pragma once
// The system web view inside a window.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class WebView {
 public:
  virtual ~WebView() = default;
  // The URL of the page the view shows now (empty before the first load).
  virtual std::string current_url() const = 0;
  // Evaluates `script` in the page's main world later, on the event loop; result and failure
  // are ignored. `guard` runs on the main thread just before and sees the URL of the page
  // that would run the script; the script runs only when it answers true.
  virtual void evaluate(std::string script, std::function<bool(std::string_view url)> guard) = 0;
  // Page zoom factor (1.0 is 100%). Callable from any thread.
  virtual void set_zoom(double factor) = 0;
  // The cookie `name` for `url` as "name=value", or none. Main thread only: `done` is called
  // on the main thread once the cookie store has answered.
  virtual void cookie(std::string url, std::string name,
                      std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace platform
