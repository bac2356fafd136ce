#include "app/app_delegate.h"
#include "app/launch_args.h"
#include "platform/application.h"

int main(int argc, char** argv) {
  bool hidden = argumentsRequestHidden(argc, argv);
  platform::Application& application = platform::Application::shared();
  InkoraPrintAppDelegate delegate;
  delegate.setStartHidden(hidden);
  application.setDelegate(&delegate);
  return application.run(argc, argv);
}
