/*
 * Connects each named script-message signal of a WebKit user content manager to a handler, passing
 * messages on only when the controller's sender check answers true. Each registration keeps a heap
 * Channel whose address is the signal's user data, so a channel must outlive its connection; the
 * destructor disconnects every signal before it drops the manager and the channels go with the
 * controller.
 */
#include "platform/user_content_controller.h"

#include "platform/script_value_jsc.h"

#include <webkit2/webkit2.h>

namespace platform {

struct UserContentController::Channel {
  UserContentController* controller = nullptr;
  std::shared_ptr<ScriptMessageHandler> handler;
  gulong signalId = 0;
};

UserContentController::UserContentController() : manager_(webkit_user_content_manager_new()) {}

UserContentController::~UserContentController() {
  for (auto& channel : channels_) g_signal_handler_disconnect(manager_, channel->signalId);
  g_object_unref(manager_);
}

bool UserContentController::addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler,
                                                    const std::string& name) {
  auto channel = std::make_unique<Channel>();
  channel->controller = this;
  channel->handler = std::move(handler);
  std::string signal = "script-message-received::" + name;
  // Connected before registering, so no message can slip past.
  channel->signalId = g_signal_connect(
      manager_, signal.c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* self = static_cast<Channel*>(data);
        const auto& check = self->controller->senderCheck_;
        if (!check || !check()) return;  // not from the page we serve
        ScriptValue body = scriptValueFromJSC(result ? webkit_javascript_result_get_js_value(result) : nullptr);
        self->handler->didReceiveScriptMessage(body);
      }),
      channel.get());
  // When WebKit refuses the name, which it does for a name already registered, the signal is
  // disconnected before the channel is freed on return, so no later message can reach freed
  // memory; the handler is dropped with the channel.
  if (!webkit_user_content_manager_register_script_message_handler(manager_, name.c_str())) {
    g_signal_handler_disconnect(manager_, channel->signalId);
    return false;
  }
  channels_.push_back(std::move(channel));
  return true;
}

}  // namespace platform
