/*
 * Keeps one JavaScriptCore context for the runner's whole life: setup runs first, and every later
 * run() or text() sees the globals that setup and earlier scripts defined.
 */
#include "support/page_runner.h"

#include <glib.h>
#include <jsc/jsc.h>

PageRunner::PageRunner(const std::string& setup) : context_(jsc_context_new()) { run(setup); }

PageRunner::~PageRunner() { g_object_unref(context_); }

bool PageRunner::run(const std::string& script) {
  // The value is dropped at once; only whether evaluation left an exception decides the result.
  g_object_unref(jsc_context_evaluate(context_, script.c_str(), static_cast<gssize>(script.size())));
  bool threw = jsc_context_get_exception(context_) != nullptr;
  jsc_context_clear_exception(context_);
  return !threw;
}

std::string PageRunner::text(const std::string& expression) {
  JSCValue* value = jsc_context_evaluate(context_, expression.c_str(), static_cast<gssize>(expression.size()));
  char* utf8 = jsc_value_to_string(value);
  std::string out = utf8 ? utf8 : "";
  g_free(utf8);
  g_object_unref(value);
  return out;
}
