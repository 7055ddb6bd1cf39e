#pragma once
// A native window that holds a web view. Operations may be called from any thread: they are
// forwarded to the event loop and do not wait. Questions answer on the main thread only.
#include <expected>
#include <memory>
#include <string>

#include "platform/web_view.h"

namespace platform {

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void unminimize() = 0;
  virtual void focus() = 0;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void leave_fullscreen() = 0;
  // Moves the window with the pointer until the pressed button is released.
  virtual void start_drag() = 0;
  virtual std::expected<bool, std::string> is_maximized() const = 0;
  virtual std::expected<bool, std::string> is_fullscreen() const = 0;
  virtual bool is_visible() const = 0;
  // Shows the application's own lock cover in place of the web view, or the view again: while
  // covered nothing the page draws is visible or takes input. `note` is a line under the
  // cover's button (why the last unlock failed), empty for none.
  virtual void cover(bool covered, std::string note) = 0;
  virtual WebView& web_view() = 0;
};

}  // namespace platform
