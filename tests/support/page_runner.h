// A JavaScript engine holding a stand-in for the page: the expressions that
// native code evaluates in the page run here as they would there.
//
//   PageRunner page("var got; var window = {inkora: {_onUploadResult: function (s) { got = s; }}};");
//   EXPECT_TRUE(page.run(script));
//   std::string argument = page.text("got");
#pragma once

#include <string>

typedef struct _JSCContext JSCContext;

class PageRunner {
 public:
  // Runs `setup` first: it defines window.inkora and what the test reads back.
  explicit PageRunner(const std::string& setup);
  ~PageRunner();
  PageRunner(const PageRunner&) = delete;
  PageRunner& operator=(const PageRunner&) = delete;

  // Runs a script; false when it threw (the exception is cleared).
  bool run(const std::string& script);
  // The string conversion of an expression's value.
  std::string text(const std::string& expression);

 private:
  JSCContext* context_;
};
