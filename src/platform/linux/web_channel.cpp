// The page channel: the command bridge injected into covered pages, the script messages that
// carry its calls and their answers, the window's page script, evaluation and cookies.
#include "platform/linux/web_window.h"

#include <libsoup/soup.h>

#include "platform/linux/channel_protocol.h"
#include "platform/linux/linux_framework.h"
#include "platform/linux/services.h"

namespace resources {
extern const std::string_view ipc_bridge_js;
extern const std::string_view ipc_shim_js;
}  // namespace resources

namespace linux_adapters {
namespace {

// One answer for one script message, delivered on the main thread whoever gives it, in its
// turn among the view's other answers, and only to the page that asked. A reply dropped
// unanswered answers an error, so that no promise of the page waits for ever.
class ScriptReply final : public platform::Reply {
 public:
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context, platform::EventLoop& loop,
              const std::shared_ptr<LinuxWindow>& window)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        loop_(loop),
        window_(window),
        page_(window->channel_page()) {}
  ~ScriptReply() override {
    if (!answered_) error("command " + name_ + " ended without an answer");
  }
  void set_name(std::string name) { name_ = std::move(name); }
  void json(std::string text) override { text_answer(encode_json_answer(text)); }
  void bytes(std::vector<std::uint8_t> data, platform::Taken taken) override {
    if (data.size() <= SLICE_BYTES) {
      // Written here, off the main thread when the answer comes from elsewhere; taken once sent.
      deliver(
          [text = encode_bytes_answer(data)](platform::Taken&) mutable -> Answer {
            return {true, std::move(text)};
          },
          std::move(taken));
      return;
    }
    // Too big for one turn of the main thread: the view holds the bytes and the bridge pulls
    // them in slices; the held answer calls `taken` when it goes.
    auto held = std::make_shared<std::vector<std::uint8_t>>(std::move(data));
    deliver(
        [window = window_, held](platform::Taken& taken) -> Answer {
          auto view = window.lock();
          auto first = view->hold_answer(std::move(*held), std::move(taken));
          if (!first) return {false, first.error()};
          return {true, std::move(*first)};
        },
        std::move(taken));
  }
  // A slice that a pull took: its text is made when its turn comes.
  void slice(Slice part) {
    platform::Taken taken = std::move(part.taken);
    deliver([part = std::move(part)](platform::Taken&) -> Answer { return {true, part.text()}; },
            std::move(taken));
  }
  void error(std::string text) override {
    deliver([text = std::move(text)](platform::Taken&) mutable -> Answer {
      return {false, std::move(text)};
    });
  }
  // The answer's text as the bridge reads it.
  void text_answer(std::string text) {
    deliver([text = std::move(text)](platform::Taken&) mutable -> Answer {
      return {true, std::move(text)};
    });
  }

 private:
  struct Answer {
    bool ok;
    std::string text;
  };
  // Makes the answer on the main thread, where it is sent, and only for a page that still
  // lives. It may take `taken` for itself; otherwise `taken` is called once the reply is sent.
  using Make = std::function<Answer(platform::Taken&)>;

  void deliver(Make make, platform::Taken taken = {}) {
    if (answered_.exchange(true)) {
      if (taken) platform::run_on_main(loop_, std::move(taken));
      return;
    }
    // The references go with the answer and are given back where it is sent. An answer that
    // never runs (the loop has ended: nobody is left to read it) keeps them, since WebKit's
    // objects are not touched off the main thread.
    auto send = [reply = reply_.release(), context = context_.release(), window = window_,
                 page = page_, make = std::move(make), taken = std::move(taken)]() mutable {
      ScriptReplyPtr owned_reply(reply);
      GObjectPtr<JSCContext> owned_context(context);
      auto view = window.lock();
      Answer answer = view && view->shows_page(page) ? make(taken)
                                                      : Answer{false, "the page is gone"};
      if (answer.ok) {
        // The bytes are lent to JavaScriptCore, which makes its string of them; no copy here.
        auto* text = new std::string(std::move(answer.text));
        GBytesPtr bytes(g_bytes_new_with_free_func(
            text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
            text));
        GObjectPtr<JSCValue> value(jsc_value_new_string_from_bytes(context, bytes.get()));
        webkit_script_message_reply_return_value(reply, value.get());
      } else {
        std::string& message = answer.text;
        for (auto& c : message)
          if (c == '\0') c = ' ';
        webkit_script_message_reply_return_error_message(reply, message.c_str());
      }
      if (taken) taken();
    };
    platform::run_on_main(loop_, [window = window_, send = std::move(send)]() mutable {
      if (auto view = window.lock())
        view->send_answer(std::move(send));
      else
        send();
    });
  }

  ScriptReplyPtr reply_;
  GObjectPtr<JSCContext> context_;
  platform::EventLoop& loop_;
  std::weak_ptr<LinuxWindow> window_;
  const std::uint64_t page_;
  std::atomic<bool> answered_{false};
  std::string name_ = "(unnamed)";
};

struct CookieQuery {
  std::string name;
  std::function<void(std::optional<std::string>)> done;
};

void cookies_ready(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CookieQuery> query(static_cast<CookieQuery*>(data));
  guarded([&] {
    GErrorPtr error;
    GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result,
                                                           out(error));
    std::optional<std::string> found;
    for (GList* l = list; l && !found; l = l->next) {
      auto* c = static_cast<SoupCookie*>(l->data);
      if (query->name == soup_cookie_get_name(c))
        found = query->name + "=" + soup_cookie_get_value(c);
    }
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    if (query->done) query->done(std::move(found));
  });
}

}  // namespace

void LinuxWindow::add_channel_scripts(WebKitUserContentManager* ucm) {
  platform::CoveredPages covered;
  if (fw_.config().covered) covered = fw_.config().covered(label_);
  BridgeTargets targets = bridge_targets(covered, local_origin(fw_.config()));
  if (targets.patterns.empty()) return;
  // The handler lives in an isolated world: no frame's own scripts can reach it, and the
  // bridge that can is injected into the top frame of covered pages only.
  std::string signal = std::string("script-message-with-reply-received::") + IPC_HANDLER;
  signals_.connect(ucm, signal.c_str(), G_CALLBACK(&LinuxWindow::content_call_cb), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, IPC_HANDLER,
                                                                         IPC_WORLD);
  std::vector<const char*> allow;
  for (auto& p : targets.patterns) allow.push_back(p.c_str());
  allow.push_back(nullptr);
  std::string bridge = with_prefixes(resources::ipc_bridge_js, targets.prefixes);
  std::string shim = with_prefixes(resources::ipc_shim_js, targets.prefixes);
  webkit_user_content_manager_add_script(
      ucm, UserScriptPtr(webkit_user_script_new_for_world(
                             bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, IPC_WORLD, allow.data(),
                             nullptr))
               .get());
  webkit_user_content_manager_add_script(
      ucm, UserScriptPtr(webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                allow.data(), nullptr))
               .get());
}

void LinuxWindow::add_page_script(WebKitUserContentManager* ucm) {
  if (spec_.init_script.empty()) return;
  webkit_user_content_manager_add_script(
      ucm, UserScriptPtr(webkit_user_script_new(spec_.init_script.c_str(),
                                                WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                nullptr, nullptr))
               .get());
}

gboolean LinuxWindow::content_call_cb(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer self) {
  guarded([&] { static_cast<LinuxWindow*>(self)->handle_call(value, reply); });
  return TRUE;
}

void LinuxWindow::handle_call(JSCValue* value, WebKitScriptMessageReply* raw) {
  auto reply = std::make_unique<ScriptReply>(raw, jsc_value_get_context(value), fw_.loop(),
                                             shared_from_this());
  if (!jsc_value_is_string(value)) {
    reply->error("invalid command call");
    return;
  }
  GCharPtr text(jsc_value_to_string(value));
  // A pull names no command, only an answer that this view made for its page: it needs no
  // grant beyond the one that call had.
  if (auto pull = parse_pull(text ? text.get() : "")) {
    auto slice = held_.pull(*pull);
    if (slice)
      reply->slice(std::move(*slice));
    else
      reply->error("no such answer");
    return;
  }
  auto call = parse_call(text ? text.get() : "");
  if (!call) {
    reply->error(call.error());
    return;
  }
  reply->set_name(call->cmd);
  // The messages come from the bridge of the page shown, so the grant is checked against
  // that page; a load under way has not replaced it yet.
  std::string url = current_url();
  const auto& grant = fw_.config().grant;
  if (!grant || !grant(call->cmd, label_, url)) {
    reply->error(platform::refused_error(call->cmd));
    return;
  }
  platform::Invocation invocation{call->cmd, std::move(call->args), shared_from_this(),
                                  std::move(reply)};
  bool taken = fw_.dispatch_command(invocation);
  if (!taken && invocation.reply) invocation.reply->error(platform::not_found_error(invocation.name));
}

std::expected<std::string, std::string> LinuxWindow::hold_answer(std::vector<std::uint8_t> bytes,
                                                                 platform::Taken taken) {
  platform::expect_main_thread(fw_.loop());
  if (!view_) {
    if (taken) taken();
    return std::unexpected("the page is gone");
  }
  return held_.hold(std::move(bytes), std::move(taken));
}

void LinuxWindow::send_answer(std::function<void()> send) {
  platform::expect_main_thread(fw_.loop());
  if (!view_) {
    send();
    return;
  }
  paced_.push(std::move(send));
  // Below the loop's other work: each turn gives the answers a budget, then the window's own
  // events and the other sources run.
  if (!paced_source_)
    paced_source_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, &LinuxWindow::paced_sends_cb, this,
                                    nullptr);
}

gboolean LinuxWindow::paced_sends_cb(gpointer self) {
  return guarded([self]() -> gboolean {
    auto* w = static_cast<LinuxWindow*>(self);
    if (w->paced_.send_some([] { return PacedSends::Clock::now(); }, PACE_BUDGET))
      return G_SOURCE_CONTINUE;
    w->paced_source_ = 0;
    return G_SOURCE_REMOVE;
  });
}

void LinuxWindow::drop_held_answers() {
  ++page_;
  held_.clear();
  // What still waits was asked by the page that went: each answers that, at little cost.
  if (paced_source_) g_source_remove(paced_source_);
  paced_source_ = 0;
  paced_.send_all();
}

void LinuxWindow::evaluate(std::string script, std::function<bool(std::string_view)> guard) {
  fw_.loop().post([weak = weak_from_this(), script = std::move(script),
                   guard = std::move(guard)] {
    auto self = weak.lock();
    if (!self || !self->view_) return;
    std::string committed, provisional;
    bool loading;
    {
      std::lock_guard lock(self->url_m_);
      committed = self->committed_url_;
      provisional = self->provisional_url_;
      loading = self->provisional_;
    }
    // While a load is under way its page may take over before the script arrives: both the
    // page shown and the one coming must pass.
    if (!script_may_run(guard, committed, loading, provisional)) return;
    webkit_web_view_evaluate_javascript(self->view_, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

void LinuxWindow::cookie(std::string url, std::string name,
                         std::function<void(std::optional<std::string>)> done) {
  platform::expect_main_thread(fw_.loop());
  if (!view_) {
    if (done) done(std::nullopt);
    return;
  }
  webkit_cookie_manager_get_cookies(fw_.web_context().cookies(), url.c_str(), nullptr,
                                    cookies_ready, new CookieQuery{std::move(name), std::move(done)});
}

}  // namespace linux_adapters
