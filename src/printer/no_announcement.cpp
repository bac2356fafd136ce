// The system listens on the loopback addresses only, while 1.3.1 registers its DNS-SD services
// (system, queues, raw socket ports) through Avahi on every network interface, and Avahi never
// publishes on loopback: the user's print dialogs and every neighbour would list queues that
// cannot be reached. So nothing is announced. The framework registers only what has a DNS-SD name
// (at the run's start, on a name collision or host name change, and when a queue's or the system's
// location changes), so neither the system nor any queue keeps one.
#include "printer/no_announcement.h"

void unannounced_queue_cb(pappl_printer_t* printer, void* /*data*/) { papplPrinterSetDNSSDName(printer, nullptr); }

void withdraw_announcements(pappl_system_t* system) {
  papplSystemSetDNSSDName(system, nullptr);
  // The iteration holds the system's read lock only; the setter takes the queue's write lock.
  papplSystemIteratePrinters(system, unannounced_queue_cb, nullptr);
  papplLog(system, PAPPL_LOGLEVEL_INFO,
           "Not announced on the network (DNS-SD): the system and its queues listen on the loopback addresses "
           "only.");
}
