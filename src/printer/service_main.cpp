// Runs the printer service in the foreground (a host for tests and benchmarks).
#include "printer/printer_service.h"

int main() { return printer_service_main(); }
