#include <unistd.h>

#include "app/app_delegate.h"
#include "app/launch_args.h"
#include "platform/application.h"
#include "printer/printer_service.h"

int main(int argc, char** argv) {
  bool hidden = argumentsRequestHidden(argc, argv);
  platform::Application& application = platform::Application::shared();
  InkoraPrintAppDelegate delegate;
  delegate.setStartHidden(hidden);
  application.setDelegate(&delegate);
  const int status = application.run(argc, argv);
  // A printing system that did not stop in time still uses what exit() would destroy.
  if (!printer_service_wait_ended(0)) _exit(status);
  return status;
}
